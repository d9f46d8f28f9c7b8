#!/usr/bin/env bash
# Kill soak: runs load on a copy of a sound indexed file and kills it with
# SIGKILL at a random moment, many times, then looks at what is left.
#
#   tests/soak/kill_soak.sh [iterations] [tessu]      (default 200, build/tessu)
#
# Each round copies the base file (even keys, values "base"), picks a mode
# (exclusive bulk load, shared load -l, and both with -r, which rewrites the
# even keys and adds odd ones) and kills the load after a random delay
# within its usual run time. Then:
#   - check -f must end with 0, 2 (user count left raised: a writer did not
#     close) or 3 (broken, reported); anything else, or a run that does not
#     end, fails the soak;
#   - when check ends with 0 or 2, unload must give each key once, in
#     order, each record being a base or a source record;
#   - after a shared load (any status), and after any load whose file check
#     finds sound with no user left, unload must give exactly the base with
#     the first k source records applied for some k: nothing the load wrote
#     before its last surviving record is missing, and a file that was sound
#     before the load can still be read in full;
#   - after a shared load, check may end with 3 only with the user count
#     left raised and its findings followed by the advice to rebuild (the
#     record being written is missing from the index, a split was cut short,
#     the header's node counts lag), and the file must still unload as
#     above: a shared writer's block writes are ordered so that no kill
#     leaves a file that reads as broken.
# The summary gives the rounds, kills, and check outcomes per mode.
set -euo pipefail
rounds=${1:-200}
root=$(realpath "$(dirname "$0")/../..")
tessu=$(realpath "${2:-$root/build/tessu}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export Q_MESSAGE=/nonexistent

records=${SOAK_RECORDS:-3000}
# Base: even keys. Sources: new odd keys (plain), or rewrites of even keys
# mixed with new odd keys (-r), each in a shuffled order.
for ((i = 0; i < records; i += 2)); do printf '%08d base-%08d\n' $i $i; done > base.txt
for ((i = 1; i < records; i += 2)); do printf '%08d new-%08d\n' $i $i; done | shuf --random-source=<(yes) > plain.txt
{ cat plain.txt; for ((i = 0; i < records; i += 4)); do printf '%08d rewritten-%08d\n' $i $i; done; } |
  shuf --random-source=<(yes 1) > rewrite.txt

printf 'BASE,1,1,1,0,0;40,8,1;1,0,8,0\n' > list
"$tessu" -gen list . >/dev/null
"$tessu" -load -t base.txt BASE >/dev/null
"$tessu" -check -f BASE

# The usual run time of each mode, to spread the kills over it.
declare -A duration
modes=(-t -tl -tr -tlr)
for m in "${modes[@]}"; do
  cp BASE F; [ -f BASE.tix ] && cp BASE.tix F.tix
  src=plain.txt; [[ $m == *r ]] && src=rewrite.txt
  start=$(date +%s%N)
  "$tessu" -load "$m" "$src" F >/dev/null 2>&1
  duration[$m]=$(( ($(date +%s%N) - start) / 1000000 + 1 ))
done

fail=0
kills=0
declare -A outcome
verify() {  # verify mode src status: checks the unload of F
  local mode=$1 src=$2 status=$3
  if ! timeout 60 "$tessu" -unload -t F out.txt >/dev/null 2>unload.err; then
    echo "round $round ($mode): unload failed after check status $status: $(cat unload.err)"; return 1
  fi
  # Keys once each and ascending; every record a base or source record.
  if ! sort -c -u -k1,1 out.txt 2>/dev/null; then echo "round $round ($mode): keys repeat or out of order"; return 1; fi
  if [ -n "$(sort out.txt | comm -23 - <(sort base.txt "$src"))" ]; then
    echo "round $round ($mode): records that were never written"; return 1
  fi
  if [[ $mode == *l* ]] || [ "$status" = 0 ]; then
    # The base with a prefix of the source applied.
    awk -v out=out.txt 'BEGIN { while ((getline l < out) > 0) u[substr(l, 1, 8)] = l }
      FNR == NR { s[++n] = $0; next }
      { b[substr($0, 1, 8)] = $0 }
      END {
        k = 0
        while (k < n) { key = substr(s[k + 1], 1, 8); if (!(key in u) || u[key] != s[k + 1]) break; k++ }
        for (i = 1; i <= k; i++) b[substr(s[i], 1, 8)] = s[i]
        bad = 0
        for (key in u) if (!(key in b)) bad++
        for (key in b) if (!(key in u) || u[key] != b[key]) bad++
        exit bad > 0 }' "$src" base.txt || { echo "round $round ($mode): records lost"; return 1; }
  fi
  return 0
}

for ((round = 1; round <= rounds; round++)); do
  m=${modes[RANDOM % ${#modes[@]}]}
  src=plain.txt; [[ $m == *r ]] && src=rewrite.txt
  cp BASE F; rm -f F.tix; [ -f BASE.tix ] && cp BASE.tix F.tix
  "$tessu" -load "$m" "$src" F >/dev/null 2>&1 &
  pid=$!
  delay=$((RANDOM % duration[$m]))
  sleep "$(printf '0.%03d' $((delay > 999 ? 999 : delay)))"
  if kill -9 $pid 2>/dev/null; then kills=$((kills + 1)); fi
  wait $pid 2>/dev/null || true
  status=0
  timeout 60 "$tessu" -check -f F >check.out 2>&1 || status=$?
  outcome[$m:$status]=$(( ${outcome[$m:$status]:-0} + 1 ))
  round_fail=0
  if [ $status -ne 0 ] && [ $status -ne 2 ] && [ $status -ne 3 ]; then
    echo "round $round ($m): check ended with status $status: $(cat check.out)"; round_fail=1
  elif [ $status -ne 3 ]; then
    verify "$m" "$src" "$status" || round_fail=1
  elif [[ $m == *l* ]]; then
    # A shared load killed while it wrote a record: what the writer left
    # unfinished is reported, but every record it finished still reads.
    if ! grep -qx 'F: non-zero user count' check.out ||
       ! grep -qx 'F: the file needs a rebuild (tessu -rebuild F)' check.out; then
      echo "round $round ($m): check after a shared load: $(cat check.out)"; round_fail=1
    elif ! verify "$m" "$src" "$status"; then
      round_fail=1
    fi
  fi
  # SOAK_KEEP=dir keeps the files of every failed round there.
  [ $round_fail -eq 0 ] || fail=1
  if [ $round_fail -ne 0 ] && [ -n "${SOAK_KEEP:-}" ]; then
    mkdir -p "$SOAK_KEEP/$round"
    cp F* out.txt check.out "$src" base.txt "$SOAK_KEEP/$round/" 2>/dev/null || true
  fi
done

echo "kill soak: $rounds rounds, $kills loads killed, $records records per file"
for key in $(printf '%s\n' "${!outcome[@]}" | sort); do
  echo "  mode ${key%%:*} check status ${key##*:}: ${outcome[$key]}"
done
[ $fail -eq 0 ] && echo "kill soak: passed" || echo "kill soak: FAILED"
exit $fail
