#!/bin/sh
# bench/foreign_convert_run.sh [DIR] -- time tessu -convert of an RM/COBOL-85
# file and of a Micro Focus file against tessu -load of the same records from
# a fixed-length sequential file.
#
#   1. make_foreign_files writes N customer records (120 bytes, three keys)
#      as DIR/cust.rm, DIR/cust.mf + DIR/cust.mf.idx and DIR/cust.seq, and
#      the empty load targets DIR/cust_rm_load and DIR/cust_mf_load made with
#      the parameters convert uses;
#   2. tessu -load cust.seq into each target, and tessu -convert -a of each
#      foreign file, with wall time, cpu time and peak RSS (GNU time);
#   3. each converted file unloads byte-identical to its loaded twin.
#
# Environment: N=1000000 records; BUILD=<repo>/build.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-foreign-bench}
N=${N:-1000000}
BUILD=${BUILD:-$ROOT/build}
TESSU=$BUILD/tessu
MAKE=$BUILD/make_foreign_files
for f in "$TESSU" "$MAKE"; do
    [ -x "$f" ] || { echo "missing $f: build first (cmake --build build)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (GNU time)" >&2; exit 2; }

mkdir -p "$DIR"
rm -f "$DIR"/cust* "$DIR"/*.unload
RES="$DIR/results.txt"
: >"$RES"
. "$(dirname "$0")/timing.sh"

ratio() {
    awk -v c="$(cat "$DIR/$1.ns")" -v l="$(cat "$DIR/$2.ns")" -v t="$1 / $2" \
        -v cc="$(cat "$DIR/$1.cpu")" -v lc="$(cat "$DIR/$2.cpu")" \
        'BEGIN { printf "ratio %s, wall time (target <= 1.2): %.2f; cpu time: %.2f\n", t, c / l, cc / lc }' |
        tee -a "$RES"
}

say "# foreign convert vs load, N=$N  $(date -u '+%Y-%m-%d %H:%M UTC')  $(nproc) cpus"
"$MAKE" "$DIR/cust" "$N"

for kind in rm mf; do
    run_timed "$kind-load" "$TESSU" -load "$DIR/cust.seq" "$DIR/cust_${kind}_load"
    run_timed "$kind-convert" "$TESSU" -convert -a "$DIR/cust.$kind"
    tail -1 "$DIR/$kind-convert.out" | tee -a "$RES"
    out="$DIR/cust.$kind"
    [ "$kind" = rm ] || out="$DIR/cust.$kind.tes"
    "$TESSU" -unload "$DIR/cust_${kind}_load" "$DIR/$kind-load.unload" >/dev/null
    "$TESSU" -unload "$out" "$DIR/$kind-convert.unload" >/dev/null
    if cmp -s "$DIR/$kind-load.unload" "$DIR/$kind-convert.unload"; then
        say "check ok:   $kind converted file unloads byte-identical to the loaded one"
    else
        say "check FAIL: $kind converted and loaded files differ"; exit 1
    fi
    ratio "$kind-convert" "$kind-load"
    rm -f "$DIR"/*.unload
done
rm -f "$DIR"/cust*
