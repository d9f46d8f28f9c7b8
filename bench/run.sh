#!/bin/sh
# bench/run.sh [DIR] -- time tessu's load and unload against the COBOL shop's
# tools on the same customer records.
#
# For each N in SIZES (default "20000 100000 1000000"):
#   1. the COBOL peer driver (shared/bench/cobol/run.sh) builds its programs,
#      generates N 120-byte records in random id order into DIR/nN/data and
#      times GnuCOBOL INDEXED load/unload and the SQLite import;
#   2. make_cust_file makes an empty tessu file with the same three keys
#      (id 10@0 unique; city 20@40 duplicates; name+id 30@10,10@0 unique);
#   3. tessu -load of the fixed file and tessu -unload back to a fixed file,
#      each with wall time and peak RSS (GNU time);
#   4. the unload must equal the input sorted by id (cmp).
# Then a summary with the ratios asked of tessu: load against the SQLite
# import with two indexes, load against GnuCOBOL's three-key load (at the
# size where that one runs), unload against GnuCOBOL's primary-key unload,
# and peak RSS.
#
# Environment:
#   SIZES="20000 100000 1000000"  record counts
#   BUILD=<repo>/build            where tessu and make_cust_file were built
#   COBOL_DIR=<repo>/../shared/bench/cobol   the peer programs
#   FULLKEY_MAX=20000             largest N for GnuCOBOL's three-key load
#                                 (it is quadratic in duplicates)
#   BPN=2                         blocks per node of the tessu file (1 or 2)
#   PEERS=0                       skip the COBOL/SQLite runs (tessu only;
#                                 needs cobc for the data generator all the same)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-bench}
SIZES=${SIZES:-"20000 100000 1000000"}
BUILD=${BUILD:-$ROOT/build}
COBOL_DIR=${COBOL_DIR:-$ROOT/../shared/bench/cobol}
FULLKEY_MAX=${FULLKEY_MAX:-20000}
BPN=${BPN:-2}
PEERS=${PEERS:-1}
TESSU=$BUILD/tessu
MAKE_FILE=$BUILD/make_cust_file

if [ ! -d "$COBOL_DIR" ]; then   # a git worktree: look beside the main checkout
    common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    [ -z "$common" ] || COBOL_DIR=$(dirname "$common")/../shared/bench/cobol
fi
[ -d "$COBOL_DIR" ] || { echo "no COBOL peer programs at $COBOL_DIR (set COBOL_DIR)" >&2; exit 2; }
for f in "$TESSU" "$MAKE_FILE"; do
    [ -x "$f" ] || { echo "missing $f: build first (cmake --build build)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (GNU time)" >&2; exit 2; }

mkdir -p "$DIR"
RES="$DIR/results.txt"
FAIL=0
: >"$RES"
say() { printf '%s\n' "$*" | tee -a "$RES"; }

# run_timed FILE LABEL RECORDS CMD... -- one line "label wall_s records/s maxRSS_MB"
run_timed() {
    out=$1; label=$2; recs=$3; shift 3
    sync
    t0=$(date +%s%N)
    if /usr/bin/time -v -o "$DIR/$label.time" "$@" >"$DIR/$label.out" 2>"$DIR/$label.err"; then
        ok=""
    else
        ok="  FAILED (see $DIR/$label.err)"; FAIL=1
    fi
    t1=$(date +%s%N)
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$DIR/$label.time")
    awk -v l="$label" -v n="$recs" -v ns=$((t1 - t0)) -v rss="${rss:-0}" -v ok="$ok" \
        'BEGIN { s = ns / 1e9;
                 printf "%-30s %9.3f %12.0f %9.1f%s\n", l, s, (s > 0 ? n / s : 0), rss / 1024, ok }' \
        | tee -a "$out" | tee -a "$RES"
}

# rate FILE LABEL -- records/s of a step in a results file ("" if absent)
rate() { awk -v l="$2" '$1 == l && $3 ~ /^[0-9]+$/ { print $3 }' "$1" 2>/dev/null | tail -1; }
rss_of() { awk -v l="$2" '$1 == l { print $4 }' "$1" 2>/dev/null | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }

say "# tessu load/unload benchmark  $(date -u '+%Y-%m-%d %H:%M UTC')  $(nproc) cpus  $(uname -sr)"
say "# tessu file: blocks per node $BPN; sizes: $SIZES"

for N in $SIZES; do
    D="$DIR/n$N"
    mkdir -p "$D"
    say ""
    say "## N=$N"
    if [ "$PEERS" = 1 ]; then
        FULLKEY_MAX=$FULLKEY_MAX KEEP=0 sh "$COBOL_DIR/run.sh" "$N" "$D" >"$D/peers.log" 2>&1 || {
            say "peer run reported a failure (see $D/peers.log)"; FAIL=1; }
        awk '$1 ~ /^(floor|bdb|sqlite)-/ && $3 ~ /^[0-9]+$/' "$D/results.txt" | tee -a "$RES"
    else
        # data only: the peer driver's generator, without its timings
        mkdir -p "$D/bin" "$D/data"
        cobc -x -free -O2 -I "$COBOL_DIR" -o "$D/bin/gen-seq" "$COBOL_DIR/gen-seq.cob"
        "$D/bin/gen-seq" "$N" "${SEED:-42}" "$D/data/cust.dat" "$D/data/cust.txt" "$D/data/cust.tsv" \
            2>"$D/gen-seq.err"
        : >"$D/results.txt"
    fi
    data="$D/data/cust.dat"
    [ -f "$data" ] || { say "no generated data for N=$N"; FAIL=1; continue; }

    T="$D/tessu.txt"
    : >"$T"
    rm -f "$D"/t-cust*
    "$MAKE_FILE" "$D/t-cust" "$BPN"
    run_timed "$T" tessu-load "$N" "$TESSU" -load "$data" "$D/t-cust"
    run_timed "$T" tessu-unload "$N" "$TESSU" -unload "$D/t-cust" "$D/t-unload.dat"
    say "$(printf '%-30s %12s bytes' 'tessu file size' "$(cat "$D"/t-cust* 2>/dev/null | wc -c)")"

    xxd -p -c 120 "$data" | LC_ALL=C sort | xxd -r -p >"$D/expected.sorted.dat"
    if cmp -s "$D/expected.sorted.dat" "$D/t-unload.dat"; then
        say "check ok:   tessu unload == input sorted by id (cmp)"
    else
        say "check FAIL: tessu unload differs from the input sorted by id"; FAIL=1
    fi

    P="$D/results.txt"
    load=$(rate "$T" tessu-load)
    unload=$(rate "$T" tessu-unload)
    say "ratio load / sqlite-int-load (target >= 1):      $(ratio "$load" "$(rate "$P" sqlite-int-load)")"
    say "ratio load / bdb-k3-load (target >= 20 at 20k):  $(ratio "$load" "$(rate "$P" bdb-k3-load)")"
    say "ratio unload / bdb-k1-unload (target >= 0.5):    $(ratio "$unload" "$(rate "$P" bdb-k1-unload)")"
    say "peak RSS MB load / unload (target < 64 at 1M):   $(rss_of "$T" tessu-load) / $(rss_of "$T" tessu-unload)"
    rm -f "$D"/t-cust* "$D/t-unload.dat" "$D/expected.sorted.dat"
done
say ""
say "# results in $RES"
exit $FAIL
