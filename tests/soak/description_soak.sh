#!/usr/bin/env bash
# Description soak: every byte of the key descriptions of a sound file
# changed, one at a time, to a few other values; then rebuild -a -a.
#
#   tests/soak/description_soak.sh [versions] [tessu]   (default "3 4", build/tessu)
#
# The file (per version) holds 2,000 records of the benchmark layout with
# three keys: a unique id, a city with duplicates and a unique key of two
# segments (name, then id; so not version 2). Each damaged copy is rebuilt with -a -a, and
# the outcome must be one of:
#   refused   status 255 and the file byte for byte as it was (the
#             description check, the open, or refused records stopped it);
#   rebuilt   the new file has the original description (info -k) and
#             unloads to every original record.
# Anything else -- a rebuilt file with another description, records lost,
# a crash -- is a fault. The summary counts the outcomes; exits 1 on any
# fault.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
VERSIONS=${1:-"3 4"}
TESSU=${2:-$ROOT/build/tessu}
MAKE_FILE=$(dirname "$TESSU")/make_cust_file
for f in "$TESSU" "$MAKE_FILE"; do
    [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 2; }
done
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"
awk 'BEGIN {
    s = 7
    for (i = 0; i < 2000; i++) {
        s = (s * 1103515245 + 12345) % 2147483648
        r = sprintf("%010dNAME%026dCITY%016d", (s % 900000) * 10 + i % 10, s % 1000, s % 20)
        while (length(r) < 120) r = r "x"
        printf "%s", r
    }
}' >cust.seq
refused=0 rebuilt=0 faults=0
for v in $VERSIONS; do
    rm -f sound.* work.* T??????*
    "$MAKE_FILE" sound.dat 1 "$v" || exit 2
    "$TESSU" -load cust.seq sound.dat >/dev/null 2>&1 || exit 2
    "$TESSU" -unload sound.dat sound.seq >/dev/null 2>&1
    sort_records() { fold -w 120 "$1" | sort; }
    sort_records sound.seq >sound.sorted
    "$TESSU" -info -k sound.dat 2>/dev/null | sed -n '/^Key/,$p' >sound.keys
    case $v in
        4) first=160; size=59; fields="7 8 9 11 12 13 14 15 16" ;;
        3) first=160; size=32; fields="5 6 7 9 10 11 13 14 15" ;;
        2) first=168; size=0; fields="" ;;
    esac
    offsets=""
    if [ "$v" = 2 ]; then
        # sizes (168 + 2k), offsets (198 + 2k), duplicates (228 + k), max record (162)
        for k in 0 1 2; do offsets="$offsets $((168 + 2 * k)) $((198 + 2 * k)) $((228 + k))"; done
        offsets="$offsets 162"
    else
        for k in 0 1 2; do for f in $fields; do offsets="$offsets $((first + size * k + f))"; done; done
    fi
    for at in $offsets; do
        old=$(od -An -tu1 -j "$at" -N1 sound.dat | tr -d ' ')
        for value in $(( (old + 1) % 256 )) $(( (old + 255) % 256 )) 0 255; do
            [ "$value" = "$old" ] && continue
            rm -f work.* T??????*
            cp sound.dat work.dat
            [ -f sound.tix ] && cp sound.tix work.tix
            printf "$(printf '\\%03o' "$value")" | dd of=work.dat bs=1 seek="$at" conv=notrunc 2>/dev/null
            cp work.dat damaged.dat
            timeout 60 "$TESSU" -rebuild -a -a work.dat >rebuild.out 2>&1
            status=$?
            if [ "$status" = 255 ] && cmp -s work.dat damaged.dat; then
                refused=$((refused + 1))
                continue
            fi
            "$TESSU" -info -k work.dat 2>/dev/null | sed -n '/^Key/,$p' >work.keys
            rm -f work.seq
            "$TESSU" -unload work.dat work.seq >/dev/null 2>&1
            if [ "$status" -le 2 ] && cmp -s work.keys sound.keys && [ -f work.seq ] &&
                sort_records work.seq | cmp -s - sound.sorted; then
                rebuilt=$((rebuilt + 1))
            else
                faults=$((faults + 1))
                echo "FAULT v$v byte $at $old -> $value: status $status; $(tail -2 rebuild.out | tr '\n' ' ')"
            fi
        done
    done
done
echo "description soak: $refused refused, $rebuilt rebuilt whole, $faults faults"
[ "$faults" = 0 ]
