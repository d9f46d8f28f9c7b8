#!/bin/sh
# bench/rebuild.sh [DIR] -- time tessu -rebuild against loading the same
# customer records into an empty file.
#
# For each N in SIZES (default "1000000"):
#   1. the peer driver's generator (gen-seq.cob) writes N 120-byte customer
#      records in random id order;
#   2. make_cust_file makes an empty file with the three benchmark keys and
#      tessu -load fills it (the reference time);
#   3. a copy of the loaded file is rebuilt twice: the default rebuild, which
#      walks the data records, and -k 0, which reads by the primary key;
#   4. each rebuilt file must unload byte for byte like the loaded one.
# Each step is timed by wall clock with its peak RSS (GNU time). Targets:
# default rebuild at most 1.0 x load, -k 0 at most 1.5 x default, peak RSS
# below 64 MiB.
#
# Environment: SIZES, BUILD (<repo>/build), COBOL_DIR (the peer programs),
# BPN (blocks per node, default 2), SEED (42).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-rebuild-bench}
SIZES=${SIZES:-"1000000"}
BUILD=${BUILD:-$ROOT/build}
COBOL_DIR=${COBOL_DIR:-$ROOT/../shared/bench/cobol}
BPN=${BPN:-2}
TESSU=$BUILD/tessu
MAKE_FILE=$BUILD/make_cust_file

if [ ! -d "$COBOL_DIR" ]; then   # a git worktree: look beside the main checkout
    common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    [ -z "$common" ] || COBOL_DIR=$(dirname "$common")/../shared/bench/cobol
fi
[ -d "$COBOL_DIR" ] || { echo "no generator at $COBOL_DIR (set COBOL_DIR)" >&2; exit 2; }
for f in "$TESSU" "$MAKE_FILE"; do
    [ -x "$f" ] || { echo "missing $f: build first (cmake --build build)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (GNU time)" >&2; exit 2; }

mkdir -p "$DIR"
RES="$DIR/results.txt"
FAIL=0
: >"$RES"
say() { printf '%s\n' "$*" | tee -a "$RES"; }

# run_timed LABEL CMD... -- prints "label seconds maxRSS_MB"
run_timed() {
    label=$1; shift
    sync
    t0=$(date +%s%N)
    if /usr/bin/time -v -o "$DIR/$label.time" "$@" >"$DIR/$label.out" 2>"$DIR/$label.err"; then
        ok=""
    else
        ok="  FAILED (see $DIR/$label.err)"; FAIL=1
    fi
    t1=$(date +%s%N)
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$DIR/$label.time")
    awk -v l="$label" -v ns=$((t1 - t0)) -v rss="${rss:-0}" -v ok="$ok" \
        'BEGIN { printf "%-22s %9.3f s %9.1f MB%s\n", l, ns / 1e9, rss / 1024, ok }' | tee -a "$RES"
}
seconds() { awk -v l="$1" '$1 == l { print $2 }' "$RES" | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }

say "# tessu rebuild benchmark  $(date -u '+%Y-%m-%d %H:%M UTC')  $(nproc) cpus  blocks per node $BPN"
for N in $SIZES; do
    D="$DIR/n$N"
    mkdir -p "$D"
    if [ ! -f "$D/cust.dat" ]; then
        cobc -x -free -O2 -I "$COBOL_DIR" -o "$D/gen-seq" "$COBOL_DIR/gen-seq.cob"
        "$D/gen-seq" "$N" "${SEED:-42}" "$D/cust.dat" "$D/cust.txt" "$D/cust.tsv" 2>"$D/gen-seq.err"
        rm -f "$D/cust.txt" "$D/cust.tsv"
    fi
    say "## N=$N"
    rm -f "$D"/t-cust* "$D"/r-cust* "$D"/T??????*
    "$MAKE_FILE" "$D/t-cust" "$BPN"
    run_timed "load-$N" "$TESSU" -load "$D/cust.dat" "$D/t-cust"
    "$TESSU" -unload "$D/t-cust" "$D/loaded.seq" >/dev/null

    for mode in default k0; do
        rm -f "$D"/r-cust*
        cp "$D/t-cust" "$D/r-cust"
        cp "$D/t-cust.tix" "$D/r-cust.tix"
        if [ "$mode" = default ]; then
            run_timed "rebuild-$N" "$TESSU" -rebuild -a "$D/r-cust"
        else
            run_timed "rebuild-k0-$N" "$TESSU" -rebuild -a -k 0 "$D/r-cust"
        fi
        "$TESSU" -unload "$D/r-cust" "$D/rebuilt.seq" >/dev/null
        if cmp -s "$D/loaded.seq" "$D/rebuilt.seq"; then
            say "  $mode: unload identical to the loaded file"
        else
            say "  $mode: unload DIFFERS"; FAIL=1
        fi
    done
    load=$(seconds "load-$N"); def=$(seconds "rebuild-$N"); k0=$(seconds "rebuild-k0-$N")
    say "  rebuild / load      $(ratio "$def" "$load")   (target <= 1.0)"
    say "  rebuild -k 0 / rebuild  $(ratio "$k0" "$def")   (target <= 1.5)"
    rm -f "$D"/r-cust* "$D/rebuilt.seq"
done
exit $FAIL
