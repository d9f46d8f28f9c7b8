#!/bin/sh
# bench/cobol_stmt.sh [N] [DIR] -- the statements COBOL programs run one at a
# time, with GnuCOBOL's own indexed files and with Tessel files through the
# file handler, on the same records in the same run.
#
# shared/bench/cobol/stmt-idx.cob (unchanged) and load-idx.cob are compiled
# with plain cobc and with tessel-cobc, both with KEYSET (default 1: the
# prime key only; 3 adds the city key with duplicates and the name key,
# where GnuCOBOL's duplicate numbering is quadratic in the duplicates). Each
# loads the same N records (gen-seq, seed 42); then, in this order, on the
# same file: READ of K random ids of those records, START + up to 100 READ
# NEXT at each of them, the READ NEXT loop that sums a field (SUM), READ +
# REWRITE of each of them, and WRITE of K new records (gen-seq, seed 4242)
# into the file opened I-O. Prints the wall and CPU time of each and the
# ratio GnuCOBOL / Tessel (above 1: Tessel is faster). Each program's line
# (statements, records found) must be the same both ways.
#
# Environment: K=20000, KEYSET=1, BUILD=<repo>/build,
# COBOL_DIR=<repo>/../shared/bench/cobol.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
N=${1:-200000}
DIR=${2:-/tmp/tessel-cobol-stmt}
K=${K:-20000}
KEYSET=${KEYSET:-1}
BUILD=${BUILD:-$ROOT/build}
COBOL_DIR=${COBOL_DIR:-$ROOT/../shared/bench/cobol}
if [ ! -d "$COBOL_DIR" ]; then   # a git worktree: look beside the main checkout
    common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    [ -z "$common" ] || COBOL_DIR=$(dirname "$common")/../shared/bench/cobol
fi
[ -d "$COBOL_DIR" ] || { echo "no COBOL programs at $COBOL_DIR (set COBOL_DIR)" >&2; exit 2; }
for f in "$BUILD/tessel-cobc" /usr/bin/time; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done

mkdir -p "$DIR/bin" "$DIR/log" "$DIR/data"
B=$DIR/bin
D=$DIR/data
cobc -x -free -O2 -I "$COBOL_DIR" -o "$B/gen-seq" "$COBOL_DIR/gen-seq.cob"
for p in load-idx stmt-idx; do
    cobc -x -free -O2 -I "$COBOL_DIR" -D KEYSET="$KEYSET" -o "$B/gc-$p" "$COBOL_DIR/$p.cob"
    "$BUILD/tessel-cobc" -x -free -O2 -I "$COBOL_DIR" -D KEYSET="$KEYSET" -o "$B/ts-$p" "$COBOL_DIR/$p.cob"
done
rm -rf "$D" && mkdir -p "$D"
"$B/gen-seq" "$N" 42 "$D/cust.dat" /dev/null /dev/null 2>"$DIR/log/gen-seq.err"
"$B/gen-seq" "$K" 4242 "$D/new.dat" /dev/null /dev/null 2>>"$DIR/log/gen-seq.err"
# K ids of the records, in an order of their own (every 7th record's id
# from a fixed point, wrapping round).
xxd -p -c 120 "$D/cust.dat" | cut -c1-20 | xxd -r -p | fold -w 10 |
    awk -v n="$N" -v k="$K" '{ id[NR - 1] = $0 } END { for (i = 0; i < k; ++i) print id[(i * 7919 + 13) % n] }' \
    >"$D/ids.txt"

# timed LABEL CMD... -- "label wall cpu" into $DIR/times.txt, the program's line into log/LABEL.out
timed() {
    label=$1; shift
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o "$DIR/log/$label.time" "$@" >"$DIR/log/$label.out" 2>"$DIR/log/$label.err" ||
        { echo "$label failed (see $DIR/log/$label.err)" >&2; exit 1; }
    t1=$(date +%s%N)
    awk -v l="$label" -v ns=$((t1 - t0)) '{ printf "%s %.3f %.2f\n", l, ns / 1e9, $1 + $2 }' \
        "$DIR/log/$label.time" >>"$DIR/times.txt"
}

: >"$DIR/times.txt"
for side in gc ts; do
    timed "$side-load" "$B/$side-load-idx" "$D/cust.dat" "$D/$side-cust"
done
for mode in READ START SUM REWRITE WRITE; do
    input=$D/ids.txt
    [ "$mode" = WRITE ] && input=$D/new.dat
    for side in gc ts; do
        timed "$side-$mode" "$B/$side-stmt-idx" "$mode" "$D/$side-cust" "$input"
    done
    if ! cmp -s "$DIR/log/gc-$mode.out" "$DIR/log/ts-$mode.out"; then
        echo "$mode: the two programs' lines differ:" >&2
        cat "$DIR/log/gc-$mode.out" "$DIR/log/ts-$mode.out" >&2
        exit 1
    fi
done

echo "# N=$N K=$K KEYSET=$KEYSET  $(date -u '+%Y-%m-%d %H:%M UTC')  load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %9s %7s %9s %7s %8s %8s  %s\n' step gc_wall gc_cpu ts_wall ts_cpu wall_x cpu_x line
for step in load READ START SUM REWRITE WRITE; do
    awk -v s="$step" -v line="$(cat "$DIR/log/ts-$step.out" 2>/dev/null)" '
        $1 == "gc-" s { gw = $2; gc = $3 } $1 == "ts-" s { tw = $2; tc = $3 }
        END { printf "%-8s %9.3f %7.2f %9.3f %7.2f %8.2f %8.2f  %s\n", s, gw, gc, tw, tc,
              (tw > 0 ? gw / tw : 0), (tc > 0 ? gc / tc : 0), line }' "$DIR/times.txt"
done
