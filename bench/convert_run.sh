#!/bin/sh
# bench/convert_run.sh [DIR] -- time tessu -convert of a C-ISAM pair against
# tessu -load of the same records from a fixed-length sequential file.
#
#   1. make_cisam_pair writes N customer records (120 bytes, three keys: id,
#      city with duplicates, name + id) as DIR/cust.idx + DIR/cust.dat and as
#      the fixed-length file DIR/cust.seq, in the same scrambled id order;
#   2. an empty pair converted gives the load's target with exactly the
#      parameters convert uses (one block per node, no compression);
#   3. tessu -load cust.seq into it, and tessu -convert -a cust, each with
#      wall time and peak RSS (GNU time);
#   4. both results are unloaded and must be byte-identical.
#
# Environment: N=1000000 records; BUILD=<repo>/build.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-convert-bench}
N=${N:-1000000}
BUILD=${BUILD:-$ROOT/build}
TESSU=$BUILD/tessu
MAKE_PAIR=$BUILD/make_cisam_pair
for f in "$TESSU" "$MAKE_PAIR"; do
    [ -x "$f" ] || { echo "missing $f: build first (cmake --build build)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (GNU time)" >&2; exit 2; }

mkdir -p "$DIR"
rm -f "$DIR"/cust* "$DIR"/empty* "$DIR"/loaded* "$DIR"/*.unload
RES="$DIR/results.txt"
: >"$RES"
say() { printf '%s\n' "$*" | tee -a "$RES"; }

# run_timed LABEL CMD... -- prints "label wall_s records/s cpu_s maxRSS_MB"
# (cpu = user + system time: on a busy shared machine the steadier figure)
run_timed() {
    label=$1; shift
    sync
    t0=$(date +%s%N)
    /usr/bin/time -v -o "$DIR/$label.time" "$@" >"$DIR/$label.out" 2>"$DIR/$label.err" ||
        { say "$label FAILED (see $DIR/$label.err)"; exit 1; }
    t1=$(date +%s%N)
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$DIR/$label.time")
    cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$DIR/$label.time")
    awk -v l="$label" -v n="$N" -v ns=$((t1 - t0)) -v rss="$rss" -v cpu="$cpu" \
        'BEGIN { s = ns / 1e9; printf "%-16s %9.3f s %10.0f rec/s  cpu %7.2f s %7.1f MB\n", l, s, n / s, cpu, rss / 1024 }' |
        tee -a "$RES"
    echo $((t1 - t0)) >"$DIR/$label.ns"
    echo "$cpu" >"$DIR/$label.cpu"
}

say "# convert vs load, N=$N  $(date -u '+%Y-%m-%d %H:%M UTC')  $(nproc) cpus"
"$MAKE_PAIR" "$DIR/cust" "$N"
"$MAKE_PAIR" "$DIR/empty" 0
"$TESSU" -convert -a "$DIR/empty" >/dev/null
mv "$DIR/empty.tes" "$DIR/loaded.tes"
[ ! -f "$DIR/empty.tix" ] || mv "$DIR/empty.tix" "$DIR/loaded.tix"

run_timed load "$TESSU" -load "$DIR/cust.seq" "$DIR/loaded.tes"
run_timed convert "$TESSU" -convert -a "$DIR/cust"
tail -1 "$DIR/convert.out" | tee -a "$RES"

"$TESSU" -unload "$DIR/loaded.tes" "$DIR/loaded.unload" >/dev/null
"$TESSU" -unload "$DIR/cust.tes" "$DIR/cust.unload" >/dev/null
if cmp -s "$DIR/loaded.unload" "$DIR/cust.unload"; then
    say "check ok:   converted file unloads byte-identical to the loaded one"
else
    say "check FAIL: converted and loaded files differ"; exit 1
fi
awk -v c="$(cat "$DIR/convert.ns")" -v l="$(cat "$DIR/load.ns")" \
    -v cc="$(cat "$DIR/convert.cpu")" -v lc="$(cat "$DIR/load.cpu")" \
    'BEGIN { printf "ratio convert / load, wall time (target <= 1.2): %.2f; cpu time: %.2f\n", c / l, cc / lc }' |
    tee -a "$RES"
rm -f "$DIR"/cust.* "$DIR"/loaded.* "$DIR"/empty.* "$DIR"/*.unload
