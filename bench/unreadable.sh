#!/bin/sh
# bench/unreadable.sh [DIR] -- reading by key past records that cannot be
# read: a file of N customer records (default 200000, written in random id
# order by tessu -load) is cut to 90 % of its data, and `tessu -rebuild -a
# -a -k 0` and `tessu -extract -x` (every record of key 0) are timed on the
# intact file and on the cut one. The cut file's runs should take a few
# times the intact file's at most (each unreadable record costs one failed
# read); exits 1 when one takes more than LIMIT seconds (default 10).
#
# Environment: N, BUILD (<repo>/build), LIMIT, TESSU_BEFORE (another tessu
# program to time as well, say the build before a change).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-unreadable-bench}
BUILD=${BUILD:-$ROOT/build}
N=${N:-200000}
LIMIT=${LIMIT:-10}
for f in "$BUILD/tessu" "$BUILD/make_cust_file"; do
    [ -x "$f" ] || { echo "missing $f: build first (cmake --build build)" >&2; exit 2; }
done
mkdir -p "$DIR"
cd "$DIR"
rm -f cust.* cut.* run.* T??????*
# 120-byte records: id (10), name (30), city (20), filler; ids in a fixed
# pseudo-random order.
awk -v n="$N" 'BEGIN {
    for (i = 0; i < n; i++) id[i] = i
    s = 42
    for (i = n - 1; i > 0; i--) { s = (s * 1103515245 + 12345) % 2147483648; j = s % (i + 1); t = id[i]; id[i] = id[j]; id[j] = t }
    for (i = 0; i < n; i++) {
        r = sprintf("%010dNAME%026dCITY%016d", id[i], (id[i] * 7) % 100000, id[i] % 20)
        while (length(r) < 120) r = r "x"
        printf "%s", r
    }
}' >cust.seq
"$BUILD/make_cust_file" cust.dat 2 4
"$BUILD/tessu" -load cust.seq cust.dat >/dev/null 2>&1
cp cust.dat cut.dat
cp cust.tix cut.tix
size=$(wc -c <cut.dat)
truncate -s $((size * 9 / 10)) cut.dat

FAIL=0
# timed LABEL CMD... : wall seconds of the command (its output discarded)
timed() {
    label=$1; shift
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    secs=$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.2f", ns / 1e9 }')
    printf '%-34s %8s s\n' "$label" "$secs"
    if [ "$(awk -v s="$secs" -v l="$LIMIT" 'BEGIN { print (s > l) }')" = 1 ]; then FAIL=1; fi
}
each() {
    tessu=$1 tag=$2
    for f in cust cut; do
        rm -f run.dat run.tix T??????*
        cp $f.dat run.dat
        cp $f.tix run.tix
        timed "$tag rebuild -k 0, $f" "$tessu" -rebuild -a -a -k 0 run.dat
        timed "$tag extract -x, $f" sh -c "printf '1\n\n$N\n' | '$tessu' -extract -x $f.dat"
    done
}
echo "# reading by key past unreadable records, $N records, data cut to 90 %, $(date -u '+%Y-%m-%d %H:%M UTC')"
[ -z "${TESSU_BEFORE:-}" ] || each "$TESSU_BEFORE" before
each "$BUILD/tessu" this
rm -f run.* T??????*
exit $FAIL
