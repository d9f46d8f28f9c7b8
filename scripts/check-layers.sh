#!/bin/bash
# Checks that every file under a source tree includes only its own layer or
# the layers below it:
#
#   cobol                   (the GnuCOBOL file handler: includes only its own
#                            folder, engine/indexed_file.h with the two
#                            headers it includes, and support)
#   sql                     (the SQLite module: as cobol, and layout)
#   cli
#   commands, convert
#   engine/file             (the public file operations)
#   engine/verify           (the check of every key against the records)
#   engine/tree             (the B-trees of the keys)
#   engine/records          (the data records and their space)
#   engine/format           (header, header bracket, segment files, engine state)
#   engine/indexed_file.h   (the public engine operations; includes only below)
#   engine/storage
#   layout                  (copybook record layouts and the field codec:
#                            includes only its own folder and support)
#   platform, support
#
#   check-layers.sh [SRC]      (default: src/ beside this script's folder)
#
# An include "a/b.h" names a file below SRC; an include without a folder names
# a file in the including file's own folder. Prints one line per include that
# points upward (or a file in a folder missing from the table above) and exits
# with 1 when there is any; exits with 0 and prints nothing otherwise.
set -euo pipefail

src=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}
[ -d "$src" ] || { echo "check-layers.sh: $src: not a folder" >&2; exit 2; }

# Sets lvl to the level of a path below SRC; empty when it lies in no layer.
level() {
  case "$1" in
    cobol/* | sql/*) lvl=11 ;;
    cli/*) lvl=10 ;;
    commands/* | convert/*) lvl=9 ;;
    engine/file/*) lvl=8 ;;
    engine/verify/*) lvl=7 ;;
    engine/tree/*) lvl=6 ;;
    engine/records/*) lvl=5 ;;
    engine/format/*) lvl=4 ;;
    engine/indexed_file.h) lvl=3 ;;
    engine/storage/* | layout/*) lvl=2 ;;
    platform/* | support/*) lvl=1 ;;
    *) lvl="" ;;
  esac
}

bad=0
while IFS= read -r -d '' path; do
  file=${path#"$src"/}
  level "$file"
  own=$lvl
  if [ -z "$own" ]; then
    echo "$file: lies in no layer"
    bad=1
    continue
  fi
  n=0
  while IFS= read -r line; do
    n=$((n + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    [[ $target == */* ]] || target=${file%/*}/$target
    level "$target"
    theirs=$lvl
    if [ -z "$theirs" ] || [ "$theirs" -gt "$own" ]; then
      echo "$file:$n: includes \"${BASH_REMATCH[1]}\", a layer above its own"
      bad=1
    elif [[ $file == layout/* ]] && [[ $target != layout/* && $target != support/* ]]; then
      echo "$file:$n: includes \"${BASH_REMATCH[1]}\", outside layout and support"
      bad=1
    elif [ "$own" = 11 ] && [[ $target == cobol/* || $target == sql/* ]] && [[ ${target%%/*} != "${file%%/*}" ]]; then
      echo "$file:$n: includes \"${BASH_REMATCH[1]}\", another program's room"
      bad=1
    elif [ "$own" = 11 ]; then
      case "$target" in
        cobol/* | sql/* | support/* | engine/indexed_file.h | engine/storage/errors.h | engine/storage/fcb.h) ;;
        layout/*)
          if [[ $file != sql/* ]]; then
            echo "$file:$n: includes \"${BASH_REMATCH[1]}\", past the engine's public header"
            bad=1
          fi
          ;;
        *)
          echo "$file:$n: includes \"${BASH_REMATCH[1]}\", past the engine's public header"
          bad=1
          ;;
      esac
    fi
  done <"$path"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

exit $bad
