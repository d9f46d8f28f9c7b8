#!/usr/bin/env bash
# Spool kill soak: rebuilds a file through a spool and kills the rebuild
# with SIGKILL at a random moment, many times, then runs again and looks at
# what is left.
#
#   tests/soak/spool_soak.sh [rounds] [tessu]      (default 40, build/tessu)
#
# Each round starts from the sound base file (a version-4 file of two data
# segments), runs "-rebuild -a -s SPOOL F" and kills it after a random delay
# within its usual run time. Then, every other round:
#   - the same command again; or
#   - "-rebuild -r -a -s SPOOL F": with the spool mark F.spooling present
#     it must fill the file; without it (killed in the first pass) it must
#     be refused with status 255 leaving F's bytes as they were, after which
#     the same command runs.
# The run after the kill must end with 0, leave no mark, and the unload of F
# must equal the unload of the base file. The summary gives the rounds, the
# kills, and how many kills came before the mark (first pass) and after.
set -euo pipefail
rounds=${1:-40}
root=$(realpath "$(dirname "$0")/../..")
tessu=$(realpath "${2:-$root/build/tessu}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export Q_MESSAGE=/nonexistent T_SEG_SIZE=74240

records=${SOAK_RECORDS:-2000}
for ((i = 0; i < records; i++)); do printf '%08d record-%08d-%060d\n' $i $i $i; done > base.txt
printf 'BASE,1,1,1,0,0;100,8,1;1,0,8,0\n' > list
"$tessu" -gen list . >/dev/null
"$tessu" -load -t base.txt BASE >/dev/null
"$tessu" -unload -t BASE base.out >/dev/null

copy_base() {
  rm -f F F.* SPOOL
  for f in BASE BASE.*; do [ -e "$f" ] && cp "$f" "F${f#BASE}"; done
  return 0
}

copy_base
start=$(date +%s%N)
"$tessu" -rebuild -a -s SPOOL F >/dev/null 2>&1
duration=$(( ($(date +%s%N) - start) / 1000000 + 1 ))

fail=0 kills=0 first=0 second=0
for ((round = 1; round <= rounds; round++)); do
  copy_base
  "$tessu" -rebuild -a -s SPOOL F >/dev/null 2>&1 &
  pid=$!
  delay=$((RANDOM % duration))
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  killed=0
  if kill -9 $pid 2>/dev/null; then killed=1; kills=$((kills + 1)); fi
  wait $pid 2>/dev/null || true
  if [ $killed -eq 1 ]; then
    if [ -e F.spooling ]; then second=$((second + 1)); else first=$((first + 1)); fi
  fi
  round_fail=0
  if ((round % 2 == 0)); then
    if [ -e F.spooling ]; then
      timeout 60 "$tessu" -rebuild -r -a -s SPOOL F >run.err 2>&1 || { echo "round $round: -r failed: $(cat run.err)"; round_fail=1; }
    else
      before=$(cat F F.* 2>/dev/null | md5sum)
      status=0
      timeout 60 "$tessu" -rebuild -r -a -s SPOOL F >run.err 2>&1 || status=$?
      if [ $status -ne 255 ] || [ "$(cat F F.* 2>/dev/null | md5sum)" != "$before" ]; then
        echo "round $round: -r without a mark: status $status: $(cat run.err)"; round_fail=1
      fi
      timeout 60 "$tessu" -rebuild -a -s SPOOL F >run.err 2>&1 || { echo "round $round: rerun failed: $(cat run.err)"; round_fail=1; }
    fi
  else
    timeout 60 "$tessu" -rebuild -a -s SPOOL F >run.err 2>&1 || { echo "round $round: rerun failed: $(cat run.err)"; round_fail=1; }
  fi
  if [ -e F.spooling ]; then echo "round $round: mark left behind"; round_fail=1; fi
  if ! timeout 60 "$tessu" -unload -t F out.txt >/dev/null 2>unload.err || ! cmp -s out.txt base.out; then
    echo "round $round: records differ from the base: $(cat unload.err)"; round_fail=1
  fi
  [ $round_fail -eq 0 ] || fail=1
done

echo "spool soak: $rounds rounds, $kills rebuilds killed ($first before the mark, $second after), $records records"
[ $fail -eq 0 ] && echo "spool soak: passed" || echo "spool soak: FAILED"
exit $fail
