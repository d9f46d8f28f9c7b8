#!/bin/sh
# bench/floors.sh [DIR] -- unload and check -f against what the machine does
# with the same bytes, in the same run.
#
# For each N in SIZES (default "1000000"), on the benchmark's customer
# records (120 bytes, three keys, written in random key order; made as
# bench/run.sh makes them, kept in DIR/nN between runs):
#   floor-cat-data    cat of the data segment into another file
#   unload            tessu -unload of the file into a fixed file
#   floor-cat-all     cat of the data and index segments to /dev/null
#   check-f           tessu -check -f of the file
# each ROUNDS times (default 3) one after the other, the fastest wall time
# of each kept, with its user and system time and peak RSS (GNU time). The
# ratios are the step's wall time over its floor's: the targets are at most
# 3 for the unload, at most 6 for check -f. With OLD=<another tessu binary>
# the same steps of that binary run in the same rounds (a build before a
# change against the build after it), and the unloads of both are compared
# byte for byte.
#
# Environment:
#   SIZES="1000000"            record counts (10000000 needs about 4 GB of disk)
#   ROUNDS=3                   rounds of every step
#   BUILD=<repo>/build         where tessu and make_cust_file were built
#   OLD=                       a second tessu binary to time beside it
#   COBOL_DIR=<repo>/../shared/bench/cobol   the record generator
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-floors}
SIZES=${SIZES:-"1000000"}
ROUNDS=${ROUNDS:-3}
BUILD=${BUILD:-$ROOT/build}
OLD=${OLD:-}
COBOL_DIR=${COBOL_DIR:-$ROOT/../shared/bench/cobol}
TESSU=$BUILD/tessu
MAKE_FILE=$BUILD/make_cust_file

if [ ! -d "$COBOL_DIR" ]; then   # a git worktree: look beside the main checkout
    common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    [ -z "$common" ] || COBOL_DIR=$(dirname "$common")/../shared/bench/cobol
fi
for f in "$TESSU" "$MAKE_FILE" /usr/bin/time; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done
[ -z "$OLD" ] || [ -x "$OLD" ] || { echo "missing $OLD" >&2; exit 2; }

mkdir -p "$DIR"
RES="$DIR/floors.txt"
: >"$RES"
say() { printf '%s\n' "$*" | tee -a "$RES"; }

# timed LABEL CMD... -- appends "label wall user sys rss_MB" to $D/raw.txt
timed() {
    label=$1; shift
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S %M' -o "$D/$label.time" "$@" >"$D/$label.out" 2>"$D/$label.err" ||
        { echo "$label failed (see $D/$label.err)" >&2; exit 1; }
    t1=$(date +%s%N)
    awk -v l="$label" -v ns=$((t1 - t0)) '{ printf "%s %.3f %s %s %.1f\n", l, ns / 1e9, $1, $2, $3 / 1024 }' \
        "$D/$label.time" >>"$D/raw.txt"
}

say "# unload and check -f against their floors  $(date -u '+%Y-%m-%d %H:%M UTC')  $(nproc) cpus"
for N in $SIZES; do
    D="$DIR/n$N"
    mkdir -p "$D"
    if [ ! -f "$D/cust.dat" ]; then
        cobc -x -free -O2 -I "$COBOL_DIR" -o "$D/gen-seq" "$COBOL_DIR/gen-seq.cob"
        "$D/gen-seq" "$N" "${SEED:-42}" "$D/cust.dat" /dev/null /dev/null 2>"$D/gen-seq.err"
    fi
    if [ ! -f "$D/t-cust" ] || [ "$D/t-cust" -ot "$D/cust.dat" ]; then
        rm -f "$D"/t-cust*
        "$MAKE_FILE" "$D/t-cust" 2
        "$TESSU" -load "$D/cust.dat" "$D/t-cust" >"$D/load.log" 2>&1
    fi
    index=$(ls "$D"/t-cust.tix* 2>/dev/null | tr '\n' ' ')
    : >"$D/raw.txt"
    say ""
    say "## N=$N  load average $(cut -d' ' -f1-3 /proc/loadavg)"
    r=1
    while [ "$r" -le "$ROUNDS" ]; do
        timed floor-cat-data sh -c "cat '$D/t-cust' > '$D/cat.out'"
        rm -f "$D/cat.out"
        timed unload "$TESSU" -unload "$D/t-cust" "$D/unload.dat"
        [ -z "$OLD" ] || timed old-unload "$OLD" -unload "$D/t-cust" "$D/old-unload.dat"
        if [ -n "$OLD" ] && ! cmp -s "$D/unload.dat" "$D/old-unload.dat"; then
            say "the unloads of the two builds differ"; exit 1
        fi
        rm -f "$D/old-unload.dat"
        timed floor-cat-all sh -c "cat '$D/t-cust' $index > /dev/null"
        timed check-f "$TESSU" -check -f "$D/t-cust"
        [ -z "$OLD" ] || timed old-check-f "$OLD" -check -f "$D/t-cust"
        r=$((r + 1))
    done
    rm -f "$D/unload.dat"
    # The fastest round of each step, then the ratios against the floors.
    sort -k1,1 -k2,2n "$D/raw.txt" | awk '!seen[$1]++' >"$D/best.txt"
    say "step              wall_s  user_s   sys_s  peak_MB  against floor"
    for step in floor-cat-data unload old-unload floor-cat-all check-f old-check-f; do
        line=$(awk -v s=$step '$1 == s' "$D/best.txt")
        [ -n "$line" ] || continue
        case $step in
            *unload) floor=floor-cat-data; target="(target <= 3)" ;;
            *check-f) floor=floor-cat-all; target="(target <= 6)" ;;
            *) floor=""; target="" ;;
        esac
        ratio=""
        if [ -n "$floor" ]; then
            ratio=$(awk -v s=$step -v f=$floor '$1 == s { a = $2 } $1 == f { b = $2 }
                    END { if (b > 0) printf "%.1f x %s", a / b, f }' "$D/best.txt")
        fi
        echo "$line" | awk -v r="$ratio" -v t="$target" '{ printf "%-16s %7.3f %7.2f %7.2f %8.1f  %s %s\n", $1, $2, $3, $4, $5, r, t }' |
            tee -a "$RES"
    done
done
