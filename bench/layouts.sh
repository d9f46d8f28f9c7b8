#!/usr/bin/env bash
# Times unload and load by fields (a copybook) against the raw unload and
# load of the same records in the same run: the customer records of
# ../shared/bench/cobol (gen-seq), described by its custrec.cpy.
#
#   bench/layouts.sh [DIR]        (N=1000000 by default; BUILD=<repo>/build)
#
# Steps, each timed by wall clock with its peak RSS (GNU time):
#   raw load of the fixed file, raw unload, unload -c to CSV, unload -c to
#   JSON Lines, load -c of the CSV into a new file; the file loaded from CSV
#   must unload to the same bytes as the raw one. Prints the ratios
#   CSV unload / raw unload, JSON unload / raw unload and CSV load / raw load.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
D=${1:-/tmp/tessu-layouts-bench}
N=${N:-1000000}
BUILD=${BUILD:-$root/build}
# The peers' folder beside the repository (or beside its worktree's parent).
COBOL_DIR=${COBOL_DIR:-$root/../shared/bench/cobol}
[ -d "$COBOL_DIR" ] || COBOL_DIR=$root/../../shared/bench/cobol
TESSU=$BUILD/tessu
mkdir -p "$D/bin"
if [ ! -f "$D/cust.dat" ] || [ "$(stat -c %s "$D/cust.dat")" -ne $((N * 120)) ]; then
  cobc -x -free -O2 -I "$COBOL_DIR" -o "$D/bin/gen-seq" "$COBOL_DIR/gen-seq.cob"
  "$D/bin/gen-seq" "$N" 42 "$D/cust.dat" "$D/cust.txt" "$D/cust.tsv" 2>/dev/null >/dev/null
fi
cp "$COBOL_DIR/custrec.cpy" "$D/custrec.cpy"

declare -A wall rss
timed() {   # name command...
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$D/time.$name" "$@" >"$D/out.$name" 2>"$D/err.$name" || {
    echo "$name failed:" >&2
    tail -5 "$D/err.$name" >&2
    exit 1
  }
  read -r wall[$name] rss[$name] <"$D/time.$name"
}
for f in t-raw t-csv; do rm -f "$D/$f" "$D/$f.tix" "$D/$f.dat"; "$BUILD/make_cust_file" "$D/$f"; done
timed raw-load "$TESSU" -load "$D/cust.dat" "$D/t-raw"
timed raw-unload "$TESSU" -unload "$D/t-raw" "$D/raw.seq"
timed csv-unload "$TESSU" -unload -c "$D/custrec.cpy" "$D/t-raw" "$D/cust.csv"
timed json-unload "$TESSU" -unload -c "$D/custrec.cpy" "$D/t-raw" "$D/cust.jsonl"
timed csv-load "$TESSU" -load -c "$D/custrec.cpy" "$D/cust.csv" "$D/t-csv"
"$TESSU" -unload "$D/t-csv" "$D/csv.seq" >/dev/null 2>&1
cmp "$D/raw.seq" "$D/csv.seq" || { echo "the file loaded from CSV differs" >&2; exit 1; }

printf '%-12s %9s %10s\n' step wall-s peak-KiB
for s in raw-load raw-unload csv-unload json-unload csv-load; do
  printf '%-12s %9s %10s\n' "$s" "${wall[$s]}" "${rss[$s]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "csv unload / raw unload:  $(ratio "${wall[csv-unload]}" "${wall[raw-unload]}")  (at most 2.5)"
echo "json unload / raw unload: $(ratio "${wall[json-unload]}" "${wall[raw-unload]}")"
echo "csv load / raw load:      $(ratio "${wall[csv-load]}" "${wall[raw-load]}")  (at most 2.5)"
