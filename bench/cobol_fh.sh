#!/bin/sh
# bench/cobol_fh.sh [N] [DIR] -- the same COBOL programs with GnuCOBOL's own
# indexed files and with Tessel files through the file handler.
#
# The load and unload programs of shared/bench/cobol (load-idx.cob,
# unload-idx.cob, unchanged) are compiled twice: with plain cobc (GnuCOBOL's
# own indexed file handler) with the prime key only (KEYSET=1), and with
# tessel-cobc with all three keys (KEYSET=3: id, city with duplicates, name
# and id in two parts). Both load the same N records (gen-seq, seed 42) one
# WRITE at a time and unload them by READ NEXT in id order; each unload must
# equal the input sorted by id. Prints wall and CPU seconds, records per
# second and the ratios asked: Tessel three-key load against GnuCOBOL's
# prime-key-only load (>= 3), Tessel READ NEXT against GnuCOBOL's (>= 1.5).
# The Tessel file is then checked with tessu -check -f. A third program
# (bench/write_floor.cob) only writes N records as the unload does: its time,
# compiled both ways, is the part of the unload no handler can take away,
# and the script prints the best ratio that leaves and the ratio of what is
# left (READ NEXT itself).
#
# Environment: BUILD=<repo>/build, COBOL_DIR=<repo>/../shared/bench/cobol.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
N=${1:-200000}
DIR=${2:-/tmp/tessel-cobol-bench}
BUILD=${BUILD:-$ROOT/build}
COBOL_DIR=${COBOL_DIR:-$ROOT/../shared/bench/cobol}
if [ ! -d "$COBOL_DIR" ]; then   # a git worktree: look beside the main checkout
    common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    [ -z "$common" ] || COBOL_DIR=$(dirname "$common")/../shared/bench/cobol
fi
[ -d "$COBOL_DIR" ] || { echo "no COBOL programs at $COBOL_DIR (set COBOL_DIR)" >&2; exit 2; }
for f in "$BUILD/tessel-cobc" "$BUILD/tessu"; do
    [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (GNU time)" >&2; exit 2; }

mkdir -p "$DIR/bin" "$DIR/log"
B=$DIR/bin
cobc -x -free -O2 -I "$COBOL_DIR" -o "$B/gen-seq" "$COBOL_DIR/gen-seq.cob"
cobc -x -free -O2 -I "$COBOL_DIR" -D KEYSET=1 -o "$B/gc-load" "$COBOL_DIR/load-idx.cob"
cobc -x -free -O2 -I "$COBOL_DIR" -D KEYSET=1 -o "$B/gc-unload" "$COBOL_DIR/unload-idx.cob"
"$BUILD/tessel-cobc" -x -free -O2 -I "$COBOL_DIR" -D KEYSET=3 -o "$B/ts-load" "$COBOL_DIR/load-idx.cob"
"$BUILD/tessel-cobc" -x -free -O2 -I "$COBOL_DIR" -D KEYSET=3 -o "$B/ts-unload" "$COBOL_DIR/unload-idx.cob"
cobc -x -free -O2 -o "$B/gc-floor" "$ROOT/bench/write_floor.cob"
"$BUILD/tessel-cobc" -x -free -O2 -o "$B/ts-floor" "$ROOT/bench/write_floor.cob"

D=$DIR/data
mkdir -p "$D"
rm -f "$D"/*
"$B/gen-seq" "$N" 42 "$D/cust.dat" "$D/cust.txt" "$D/cust.tsv" 2>"$DIR/log/gen-seq.err"
xxd -p -c 120 "$D/cust.dat" | LC_ALL=C sort | xxd -r -p >"$D/expected.dat"

FAIL=0
# timed LABEL CMD... : prints "LABEL wall cpu"
timed() {
    label=$1; shift
    sync
    t0=$(date +%s%N)
    if ! /usr/bin/time -f '%U %S' -o "$DIR/log/$label.time" "$@" >"$DIR/log/$label.out" 2>"$DIR/log/$label.err"; then
        echo "$label FAILED (see $DIR/log/$label.err)" >&2; FAIL=1
    fi
    t1=$(date +%s%N)
    cpu=$(tail -1 "$DIR/log/$label.time" | awk '{print $1 + $2}')
    echo "$label $(( (t1 - t0) / 1000000 )) $cpu"
}

{
    timed gnucobol-load-key0 "$B/gc-load" "$D/cust.dat" "$D/gc.idx"
    timed gnucobol-read-next "$B/gc-unload" "$D/gc.idx" "$D/gc.out"
    timed tessel-load-3keys "$B/ts-load" "$D/cust.dat" "$D/ts.idx"
    timed tessel-read-next "$B/ts-unload" "$D/ts.idx" "$D/ts.out"
    timed gnucobol-write-floor "$B/gc-floor" "$D/floor.out" "$N"
    timed tessel-write-floor "$B/ts-floor" "$D/floor.out" "$N"
} >"$DIR/times.txt"
cmp -s "$D/gc.out" "$D/expected.dat" || { echo "GnuCOBOL unload differs from the sorted input" >&2; FAIL=1; }
cmp -s "$D/ts.out" "$D/expected.dat" || { echo "Tessel unload differs from the sorted input" >&2; FAIL=1; }
"$BUILD/tessu" -check -f "$D/ts.idx" >"$DIR/log/check.out" 2>&1 || { echo "tessu -check -f failed" >&2; FAIL=1; }

awk -v n="$N" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
    { wall[$1] = $2 / 1000; cpu[$1] = $3; order[NR] = $1 }
    END {
        printf "N = %d, load average %s\n", n, load
        printf "%-22s %8s %8s %12s\n", "step", "wall_s", "cpu_s", "records/s"
        for (i = 1; i <= NR; i++) {
            s = order[i]
            printf "%-22s %8.3f %8.2f %12.0f\n", s, wall[s], cpu[s], (wall[s] > 0 ? n / wall[s] : 0)
        }
        printf "Tessel 3-key load / GnuCOBOL key-0 load: %.2f x wall, %.2f x cpu (target >= 3)\n",
            wall["gnucobol-load-key0"] / wall["tessel-load-3keys"], cpu["gnucobol-load-key0"] / (cpu["tessel-load-3keys"] > 0 ? cpu["tessel-load-3keys"] : 0.01)
        printf "Tessel READ NEXT / GnuCOBOL READ NEXT:    %.2f x wall, %.2f x cpu (target >= 1.5)\n",
            wall["gnucobol-read-next"] / wall["tessel-read-next"], cpu["gnucobol-read-next"] / (cpu["tessel-read-next"] > 0 ? cpu["tessel-read-next"] : 0.01)
        # The unload program also writes each record it reads; write-floor
        # does only that. What is left of each unload is its READ NEXT.
        gf = wall["gnucobol-write-floor"]; tf = wall["tessel-write-floor"]
        gr = wall["gnucobol-read-next"] - gf; tr = wall["tessel-read-next"] - tf
        printf "the unload programs write-only floor: %.3f s (GnuCOBOL), %.3f s (Tessel handler);\n", gf, tf
        printf "  the best unload ratio any handler could reach: %.2f x\n", wall["gnucobol-read-next"] / tf
        if (gr > 0 && tr > 0)
            printf "  READ NEXT beyond the floor: GnuCOBOL %.3f s, Tessel %.3f s: %.2f x\n", gr, tr, gr / tr
    }' "$DIR/times.txt" | tee "$DIR/results.txt"
rm -f "$D"/*.idx* "$D"/*.tix "$D"/gc.out "$D"/ts.out "$D"/floor.out
exit $FAIL
