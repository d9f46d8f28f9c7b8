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
. "$(dirname "$0")/timing.sh"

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
