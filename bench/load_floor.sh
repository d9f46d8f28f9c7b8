#!/bin/sh
# bench/load_floor.sh [DIR] -- load against dd writing as many bytes, rebuild
# against load, and the peak RSS of every command, in the same run.
#
# For each N in SIZES (default "1000000"), on the benchmark's customer
# records (120 bytes, three keys, written in random key order; made as
# bench/run.sh makes them, kept in DIR/nN between runs), each round:
#   floor-dd      dd of as many bytes as the loaded file's data and index
#                 segments into a new file (page cache, no sync)
#   load          tessu -load of the records into an empty file
#   rebuild       tessu -rebuild -a of a copy of the loaded file
#   (old-load, old-rebuild: the same with the binary OLD, when given; its
#   files must equal the new build's byte for byte)
# ROUNDS times (default 3), the fastest wall time of each kept, with its user
# and system time and peak RSS (GNU time). Targets: load at most 4 x
# floor-dd, rebuild at most 1.2 x load. Then once each, for the peak RSS of
# every command on the loaded file (target below 64 MiB): unload, check,
# check -f, check -a, info, size, backup. With CPUS=0,1 every step runs
# under taskset -c 0,1 (a two-core machine of the same kind).
#
# Environment:
#   SIZES="1000000"            record counts (10000000 needs about 10 GB of disk)
#   ROUNDS=3                   rounds of the timed steps
#   BUILD=<repo>/build         where tessu and make_cust_file were built
#   OLD=                       a second tessu binary to time beside it
#   CPUS=                      a CPU list for taskset
#   COBOL_DIR=<repo>/../shared/bench/cobol   the record generator
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-load-floor}
SIZES=${SIZES:-"1000000"}
ROUNDS=${ROUNDS:-3}
BUILD=${BUILD:-$ROOT/build}
OLD=${OLD:-}
CPUS=${CPUS:-}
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
PIN=""
TAG=${CPUS:+-cpus$CPUS}   # the rounds of a pinned run are kept apart
[ -z "$CPUS" ] || PIN="taskset -c $CPUS"

mkdir -p "$DIR"
RES="$DIR/load-floor$TAG.txt"
: >"$RES"
say() { printf '%s\n' "$*" | tee -a "$RES"; }

# timed LABEL CMD... -- appends "label wall user sys rss_MB" to $D/raw$TAG.txt
timed() {
    label=$1; shift
    sync
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S %M' -o "$D/$label.time" $PIN "$@" >"$D/$label.out" 2>"$D/$label.err" ||
        { echo "$label failed (see $D/$label.err)" >&2; exit 1; }
    t1=$(date +%s%N)
    awk -v l="$label" -v ns=$((t1 - t0)) '{ printf "%s %.3f %s %s %.1f\n", l, ns / 1e9, $1, $2, $3 / 1024 }' \
        "$D/$label.time" >>"$D/raw$TAG.txt"
}

# load_and_rebuild PREFIX BINARY -- one round of load and rebuild with BINARY,
# leaving the loaded file as $D/PREFIX-cust
load_and_rebuild() {
    p=$1; bin=$2
    rm -f "$D/$p"-cust* "$D/$p"-rcust*
    "$MAKE_FILE" "$D/$p-cust" 2
    timed "$p-load" "$bin" -load "$D/cust.dat" "$D/$p-cust"
    for s in "" .tix; do cp "$D/$p-cust$s" "$D/$p-rcust$s"; done
    timed "$p-rebuild" "$bin" -rebuild -a "$D/$p-rcust"
}

say "# load and rebuild against their floors  $(date -u '+%Y-%m-%d %H:%M UTC')  $(nproc) cpus${CPUS:+  taskset -c $CPUS}"
for N in $SIZES; do
    D="$DIR/n$N"
    mkdir -p "$D"
    if [ ! -f "$D/cust.dat" ]; then
        cobc -x -free -O2 -I "$COBOL_DIR" -o "$D/gen-seq" "$COBOL_DIR/gen-seq.cob"
        "$D/gen-seq" "$N" "${SEED:-42}" "$D/cust.dat" /dev/null /dev/null 2>"$D/gen-seq.err"
    fi
    : >"$D/raw$TAG.txt"
    say ""
    say "## N=$N  load average $(cut -d' ' -f1-3 /proc/loadavg)"
    r=1
    while [ "$r" -le "$ROUNDS" ]; do
        load_and_rebuild n "$TESSU"
        bytes=$(cat "$D"/n-cust "$D"/n-cust.tix* | wc -c)
        rm -f "$D/floor.out"
        timed floor-dd dd if=/dev/zero of="$D/floor.out" bs=1M count="$bytes" iflag=count_bytes
        rm -f "$D/floor.out"
        if [ -n "$OLD" ]; then
            load_and_rebuild o "$OLD"
            for s in cust cust.tix rcust rcust.tix; do
                cmp -s "$D/n-$s" "$D/o-$s" || { say "the two builds' $s differ"; exit 1; }
            done
        fi
        r=$((r + 1))
    done
    say "loaded file: $bytes bytes (data and index)${OLD:+; both builds' files equal (cmp)}"
    say "load average after the rounds: $(cut -d' ' -f1-3 /proc/loadavg)"
    # Every other command once on the loaded file, for its peak RSS.
    timed unload "$TESSU" -unload "$D/n-cust" "$D/unload.dat"
    rm -f "$D/unload.dat"
    timed check "$TESSU" -check "$D/n-cust"
    timed check-f "$TESSU" -check -f "$D/n-cust"
    timed check-a "$TESSU" -check -a "$D/n-cust"
    timed info "$TESSU" -info "$D/n-cust"
    timed size "$TESSU" -size "$D/n-cust"
    rm -f "$D"/b-cust*
    timed backup "$TESSU" -backup "$D/n-cust" "$D/b-cust"
    rm -f "$D"/b-cust* "$D"/n-rcust* "$D"/o-*
    # The fastest round of each step, then the ratios against the floors.
    sort -k1,1 -k2,2n "$D/raw$TAG.txt" | awk '!seen[$1]++' >"$D/best$TAG.txt"
    say "step              wall_s  user_s   sys_s  peak_MB  against"
    for step in floor-dd n-load o-load n-rebuild o-rebuild unload check check-f check-a info size backup; do
        line=$(awk -v s=$step '$1 == s' "$D/best$TAG.txt")
        [ -n "$line" ] || continue
        case $step in
            ?-load) floor=floor-dd; target="(target <= 4)" ;;
            ?-rebuild) floor=${step%%-*}-load; target="(target <= 1.2)" ;;
            *) floor=""; target="" ;;
        esac
        ratio=""
        if [ -n "$floor" ]; then
            ratio=$(awk -v s=$step -v f=$floor '$1 == s { a = $2 } $1 == f { b = $2 }
                    END { if (b > 0) printf "%.2f x %s", a / b, f }' "$D/best$TAG.txt")
        fi
        echo "$line" | awk -v r="$ratio" -v t="$target" '{ printf "%-16s %7.3f %7.2f %7.2f %8.1f  %s %s\n", $1, $2, $3, $4, $5, r, t }' |
            tee -a "$RES"
    done
done
