#!/bin/sh
# bench/rebuild-soak.sh [DIR] -- kills tessu -rebuild with SIGKILL at random
# moments, again and again, and checks after each kill that running the same
# command once more leaves a complete file with every record.
#
# The file holds N customer records with the three benchmark keys; rebuilds
# run with T_SEG_SIZE=74240, so from the first rebuild on the file is spread
# over several data and index segment files. Every ROUNDS round picks a
# random moment within the time of one full rebuild (before, during or after
# the renames), kills, reruns the command and compares the unload.
#
# Environment: N (20000), ROUNDS (200), BUILD (<repo>/build), SEED (1).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-rebuild-soak}
N=${N:-20000}
ROUNDS=${ROUNDS:-200}
BUILD=${BUILD:-$ROOT/build}
TESSU=$BUILD/tessu
export T_SEG_SIZE=74240

rm -rf "$DIR"
mkdir -p "$DIR"
cd "$DIR"
"$BUILD/make_cust_file" cust 1 4
awk -v n="$N" 'BEGIN { for (k = 0; k < n; ++k)
    printf "%010d%-30s%-20s%-60s\n", (k * 7919) % n, "NAME" k, "CITY" (k % 20), "X" }' >cust.txt
"$TESSU" -load -t cust.txt cust >/dev/null
"$TESSU" -rebuild -a -a cust 2>/dev/null
"$TESSU" -unload cust expected.seq >/dev/null

t0=$(date +%s%N)
"$TESSU" -rebuild -a -a cust 2>/dev/null
full_ns=$(( $(date +%s%N) - t0 ))

lost=0
round=1
while [ "$round" -le "$ROUNDS" ]; do
    delay=$(awk -v s="${SEED:-1}" -v r="$round" -v ns="$full_ns" \
        'BEGIN { srand(s * 100003 + r); printf "%.6f", rand() * ns / 1e9 }')
    "$TESSU" -rebuild -a -a cust 2>/dev/null &
    pid=$!
    sleep "$delay"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if ! "$TESSU" -rebuild -a -a cust 2>rerun.err; then
        echo "round $round (kill after ${delay}s): rerun failed:"; cat rerun.err
        lost=1
    fi
    "$TESSU" -unload cust got.seq >/dev/null 2>&1 || true
    if ! cmp -s expected.seq got.seq; then
        echo "round $round (kill after ${delay}s): records differ"
        lost=1
    fi
    rm -f T??????*
    round=$((round + 1))
done
if [ "$lost" -eq 0 ]; then
    echo "$ROUNDS kills, every rerun complete with all $N records"
fi
exit $lost
