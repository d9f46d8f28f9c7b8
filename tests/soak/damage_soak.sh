#!/usr/bin/env bash
# Damage soak: damages random bytes of sound indexed files, then runs the
# commands an administrator would run on them.
#
#   tests/soak/damage_soak.sh [rounds] [tessu] [seed]   (default 100, build/tessu, 1)
#
# Each round makes a file of one of nine shapes (versions 2, 3 and 4; fixed,
# compressed or scrambled records of varying length; a unique key and a key
# with duplicates), loads it, rewrites some records with other lengths,
# overwrites 1 to 16 random bytes of its data and index files with random
# values, and runs check -f, unload, rebuild -a -a (walking the data
# records) and, on a second copy, rebuild -a -a -k 0. Then:
#   - every command must end by itself within its time limit and not by a
#     signal;
#   - a file that check -f passes must unload in full, and so must a file
#     that rebuild replaced, which must also pass check -f;
#   - a rebuild by key that reports a clean pass (status 0) must hold every
#     record that the unload of the damaged file read, less at most the two
#     that the record count lets pass unreported.
# A failing round leaves its damaged files in $SOAK_KEEP (default
# /tmp/damage-soak-faults) and fails the soak.
set -uo pipefail
rounds=${1:-100}
root=$(realpath "$(dirname "$0")/../..")
tessu=$(realpath "${2:-$root/build/tessu}")
RANDOM=${3:-1}
keep=${SOAK_KEEP:-/tmp/damage-soak-faults}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export Q_MESSAGE=/nonexistent

# Records: an 8-digit id (key 0, unique), a city (key 1, 6 bytes at 9,
# duplicates) and a tail of varying length, 16 to 80 bytes in all.
records=${SOAK_RECORDS:-1500}
for ((i = 0; i < records; ++i)); do
  printf '%08d CITY%02d %s\n' $(( (i * 7919) % records )) $((i % 23)) \
    "$(printf '%*s' $((i % 65)) '' | tr ' ' "$(printf \\$(printf %03o $((97 + i % 26))))")"
done > source.txt
# Every seventh record rewritten with another length (moved records leave
# deleted ones behind).
for ((i = 0; i < records; i += 7)); do
  printf '%08d CITY%02d %s\n' $i $((i % 23)) "$(printf '%*s' $((60 - i % 50)) '' | tr ' ' R)"
done > rewrites.txt

shapes=("1,1,1,0,0" "1,1,1,70,0" "1,1,1,0,1")
fail=0
declare -A outcome

# run NAME LIMIT command...: runs it with no input, output in NAME.out and
# its status in status[NAME]; a hang or a signal is a fault.
declare -A status
run() {
  local name=$1 limit=$2
  shift 2
  timeout "$limit" "$@" </dev/null >"$name.out" 2>&1
  status[$name]=$?
  if [ ${status[$name]} -ge 124 ] && [ ${status[$name]} -ne 255 ]; then
    echo "round $round ($shape v$version): $name ended with status ${status[$name]} (hang or signal)"
    bad=1
  fi
}

count() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }

# unload refuses a file of scrambled records (status 255, nothing written):
# for the scrambled shape that refusal counts as an unload of no records.
refused_scrambled() { [ "${shape##*,}" = 1 ] && grep -q 'encrypted, unload not allowed' "$1"; }

for ((round = 1; round <= rounds; ++round)); do
  rm -rf r && mkdir r && cd r
  version=$((2 + RANDOM % 3))
  shape=${shapes[$((RANDOM % 3))]}
  printf 'F,%s;80,16,2;1,0,8,0,1,1,6,9\n' "$shape" > list
  "$tessu" -gen -$version list . >/dev/null || { echo "round $round: gen failed"; exit 1; }
  "$tessu" -load -t ../source.txt F >/dev/null 2>&1 || { echo "round $round: load failed"; exit 1; }
  "$tessu" -load -t -r ../rewrites.txt F >/dev/null 2>&1 || { echo "round $round: rewrite failed"; exit 1; }
  "$tessu" -check -f F >/dev/null 2>&1 || { echo "round $round: the file is not sound before the damage"; exit 1; }

  files=(F*)
  hits=$((1 + RANDOM % 16))
  for ((i = 0; i < hits; ++i)); do
    f=${files[$((RANDOM % ${#files[@]}))]}
    size=$(stat -c %s "$f")
    [ "$size" -gt 0 ] || continue
    at=$(( (RANDOM * 32768 + RANDOM) % size ))
    printf "\\x$(printf %02x $((RANDOM % 256)))" | dd of="$f" bs=1 seek="$at" conv=notrunc status=none
  done
  mkdir damaged bykey
  cp F* damaged/
  cp F* bykey/

  bad=0
  run check 20 "$tessu" -check -f F
  run unload 20 "$tessu" -unload -t F unloaded.txt
  refused_scrambled unload.out && status[unload]=0
  run rebuild 60 "$tessu" -rebuild -a -a F
  cd bykey
  run rebuild_k 60 "$tessu" -rebuild -a -a -k 0 F
  cd ..
  for dir in . bykey; do
    if grep -q "Renaming temporary file" "$dir"/rebuild*.out; then
      cd "$dir"
      run after 20 "$tessu" -check -f F
      if [ ${status[after]} -ne 0 ]; then
        echo "round $round ($shape v$version): the file rebuilt in $dir fails check: $(head -3 after.out)"
        bad=1
      fi
      run rebuilt 20 "$tessu" -unload -t F rebuilt.txt
      refused_scrambled rebuilt.out && status[rebuilt]=0
      if [ ${status[rebuilt]} -ne 0 ]; then
        echo "round $round ($shape v$version): the file rebuilt in $dir cannot be unloaded"
        bad=1
      fi
      cd - >/dev/null
    fi
  done
  if [ ${status[check]} -eq 0 ] && [ ${status[unload]} -ne 0 ]; then
    echo "round $round ($shape v$version): check passes a file that unload cannot read: $(head -2 unload.out)"
    bad=1
  fi
  if [ ${status[unload]} -eq 0 ] && [ ${status[rebuild_k]} -eq 0 ] &&
     [ "$(count bykey/rebuilt.txt)" -lt $(( $(count unloaded.txt) - 2 )) ]; then
    echo "round $round ($shape v$version): rebuild by key kept $(count bykey/rebuilt.txt) of $(count unloaded.txt) readable records"
    bad=1
  fi
  key="check ${status[check]} unload ${status[unload]} rebuild ${status[rebuild]} rebuild -k 0 ${status[rebuild_k]}"
  outcome[$key]=$(( ${outcome[$key]:-0} + 1 ))
  if [ $bad -ne 0 ]; then
    fail=1
    mkdir -p "$keep/round$round"
    cp damaged/* "$keep/round$round/"
    cp list "$keep/round$round/"
  fi
  cd ..
done
echo "damage soak: $rounds rounds; statuses (rounds):"
for key in "${!outcome[@]}"; do echo "  $key: ${outcome[$key]}"; done | sort
if [ $fail -ne 0 ]; then echo "damage soak: FAILED (damaged files in $keep)"; exit 1; fi
echo "damage soak: passed"
