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
#   5. tessu -check -f of the loaded file (every key against the records).
# Then one table of every step of every N: wall and CPU (user + system)
# time, records per second, peak RSS, and the ratio asked of tessu against
# its peer: load against GnuCOBOL's primary-key-only load (>= 5) and the
# SQLite import with two indexes (>= 10), unload against GnuCOBOL's READ NEXT
# of a primary-key-only file (>= 2), check -f time against the unload time
# (<= 0.5). The load average is printed with each N: the machine may be
# shared, and CPU time is then the steadier figure.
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

# run_timed FILE LABEL RECORDS CMD... -- one line "label wall_s records/s maxRSS_MB cpu_s"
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
    cpu=$(cpu_of "$DIR/$label.time")
    awk -v l="$label" -v n="$recs" -v ns=$((t1 - t0)) -v rss="${rss:-0}" -v cpu="$cpu" -v ok="$ok" \
        'BEGIN { s = ns / 1e9;
                 printf "%-30s %9.3f %12.0f %9.1f %8.2f%s\n", l, s, (s > 0 ? n / s : 0), rss / 1024, cpu, ok }' \
        | tee -a "$out" | tee -a "$RES"
}

# cpu_of TIMEFILE -- user + system seconds from a GNU time -v report ("" if absent)
cpu_of() {
    [ -f "$1" ] || { echo ""; return; }
    awk -F': ' '/User time \(seconds\)/ {u = $2} /System time \(seconds\)/ {s = $2}
                END { if (u != "" || s != "") printf "%.2f", u + s }' "$1"
}

# field FILE LABEL COLUMN -- a column of a step's line in a results file ("" if absent)
field() { awk -v l="$2" -v c="$3" '$1 == l && $3 ~ /^[0-9]+$/ { v = $c } END { print v }' "$1" 2>/dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?"; }

TABLE="$DIR/table.txt"
: >"$TABLE"
: >"$DIR/loadavg.txt"
# row N STEP RESULTS TIMEDIR [AGAINST WALL_RATIO CPU_RATIO TARGET] -- one line of the summary table
row() {
    n=$1; step=$2; res=$3; tdir=$4
    wall=$(field "$res" "$step" 2); rps=$(field "$res" "$step" 3); mb=$(field "$res" "$step" 4)
    [ -n "$wall" ] || return 0
    cpu=$(cpu_of "$tdir/$step.time")
    printf '%-8s %-16s %8s %7s %9s %7s  %-26s %6s %6s  %s\n' "$n" "$step" "$wall" "${cpu:--}" "$rps" "$mb" \
        "${5:-}" "${6:-}" "${7:-}" "${8:-}" >>"$TABLE"
}
# against TESSU_STEP PEER_STEP PEER_RESULTS PEER_TIMEDIR -- "wall_ratio cpu_ratio": tessu's
# records/s over the peer's, and the peer's CPU time over tessu's (above 1: tessu is ahead)
against() {
    tw=$(field "$T" "$1" 2); pw=$(field "$3" "$2" 2)
    tc=$(cpu_of "$DIR/$1.time"); pc=$(cpu_of "$4/$2.time")
    echo "$(ratio "$pw" "$tw") $(ratio "$pc" "$tc")"
}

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
    say "# load average before the tessu steps: $(loadavg)"
    run_timed "$T" tessu-load "$N" "$TESSU" -load "$data" "$D/t-cust"
    run_timed "$T" tessu-unload "$N" "$TESSU" -unload "$D/t-cust" "$D/t-unload.dat"
    run_timed "$T" tessu-check-f "$N" "$TESSU" -check -f "$D/t-cust"
    say "$(printf '%-30s %12s bytes' 'tessu file size' "$(cat "$D"/t-cust* 2>/dev/null | wc -c)")"

    xxd -p -c 120 "$data" | LC_ALL=C sort | xxd -r -p >"$D/expected.sorted.dat"
    if cmp -s "$D/expected.sorted.dat" "$D/t-unload.dat"; then
        say "check ok:   tessu unload == input sorted by id (cmp)"
    else
        say "check FAIL: tessu unload differs from the input sorted by id"; FAIL=1
    fi

    P="$D/results.txt"
    echo "$N: load average $(loadavg) after the steps" >>"$DIR/loadavg.txt"
    set -- $(against tessu-load bdb-k1-load "$P" "$D/log")
    row "$N" tessu-load "$T" "$DIR" "GnuCOBOL load, key 0 only" "$1" "$2" ">= 5"
    set -- $(against tessu-load sqlite-int-load "$P" "$D/log")
    row "$N" tessu-load "$T" "$DIR" "SQLite import, 2 indexes" "$1" "$2" ">= 10"
    set -- $(against tessu-unload bdb-k1-unload "$P" "$D/log")
    row "$N" tessu-unload "$T" "$DIR" "GnuCOBOL READ NEXT" "$1" "$2" ">= 2"
    row "$N" tessu-check-f "$T" "$DIR" "its time / unload time" \
        "$(ratio "$(field "$T" tessu-check-f 2)" "$(field "$T" tessu-unload 2)")" \
        "$(ratio "$(cpu_of "$DIR/tessu-check-f.time")" "$(cpu_of "$DIR/tessu-unload.time")")" "<= 0.5"
    for step in bdb-k1-load bdb-k1-unload bdb-k2-load bdb-k3-load sqlite-int-load; do
        row "$N" "$step" "$P" "$D/log"
    done
    rm -f "$D"/t-cust* "$D/t-unload.dat" "$D/expected.sorted.dat"
done
say ""
say "# one table: wall and CPU (user + system) seconds, records/s, peak RSS (MB; target < 64);"
say "# against a peer: its time over tessu's time, by wall clock and by CPU time (above 1: tessu"
say "# is faster); for check -f: its time over the unload's time (target at most 0.5)"
say "# load average per N: $(tr '\n' ';' <"$DIR/loadavg.txt" 2>/dev/null)"
say "$(printf '%-8s %-16s %8s %7s %9s %7s  %-26s %6s %6s  %s' N step wall_s cpu_s records/s peak_MB against wall cpu target)"
while IFS= read -r line; do say "$line"; done <"$TABLE"
say ""
say "# results in $RES"
exit $FAIL
