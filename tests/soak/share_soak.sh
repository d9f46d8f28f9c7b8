#!/usr/bin/env bash
# Sharing soak: four processes work on one shared indexed file at once.
#
#   tests/soak/share_soak.sh [seconds] [tessu]        (default 300, build/tessu)
#
#   1, 2  load -l batches of new records into two disjoint key ranges
#   3     load -l -r rewriting the base records, each round with a new value
#         (a load refused at open because check holds the file is tried again)
#   4     unload (each unload must give ascending, unique keys and only
#         records that were written) and check -f (sound, or refused while
#         writers have the file open)
#   5     rebuild -a, every other one through a spool (rebuild -a -s): each
#         one replaces the file (status 0) or is refused because a writer has
#         it open (status 1); a load that finds the file held by a rebuild is
#         refused at its open and tried again
# After the time is up and every process has finished its batch, check -f
# must find the file sound, and every record written must be present exactly
# once with its last written value: no record that a load acknowledged
# (status 0) may be lost to a rebuild that replaced the file beside it.
#
#   SOAK_VERSION=2|3|4   format version of the file (default 4)
#   SOAK_REBUILD=0       leaves the rebuilds out
set -euo pipefail
seconds=${1:-300}
root=$(realpath "$(dirname "$0")/../..")
tessu=$(realpath "${2:-$root/build/tessu}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export Q_MESSAGE=/nonexistent

base=${SOAK_BASE:-1000}
batch=${SOAK_BATCH:-200}
for ((i = 0; i < base; i++)); do printf '%08d base-0\n' $i; done > base.txt
version=${SOAK_VERSION:-4}
rebuilds=${SOAK_REBUILD:-1}
printf 'SHARED,1,1,1,0,0;40,8,1;1,0,8,0\n' > list
"$tessu" -gen "-$version" list . >/dev/null
"$tessu" -load -t base.txt SHARED >/dev/null
end=$(( $(date +%s) + seconds ))

# load_batch file letters output: loads file into SHARED; an open refused
# while check -f or a rebuild holds the file (deny write) is tried again
# after a pause.
load_batch() {
  while :; do
    "$tessu" -load "$2" "$1" SHARED >"$3" 2>&1 && return 0
    grep -q '^SHARED: File locked$' "$3" || return 1
    echo x >> refusals
    sleep 0.05
  done
}

loader() {  # loader range: batches of new keys range*10000000 + n
  local range=$1 n=0 round=0
  while [ "$(date +%s)" -lt $end ]; do
    for ((i = 0; i < batch; i++)); do printf '%08d new-%d\n' $((range * 10000000 + n + i)) $round; done > "batch$range.txt"
    if ! load_batch "batch$range.txt" -tl "load$range.out"; then
      echo "loader $range: load failed: $(cat "load$range.out")"; return 1
    fi
    cat "batch$range.txt" >> "written$range.txt"
    n=$((n + batch)); round=$((round + 1))
  done
}

rewriter() {  # rewrites every base key with value base-<round>, in a shuffled order
  local round=0
  while [ "$(date +%s)" -lt $end ]; do
    round=$((round + 1))
    sed "s/ base-0\$/ base-$round/" base.txt | shuf > rewrite.txt
    if ! load_batch rewrite.txt -tlr rewrite.out; then
      echo "rewriter: load -r failed: $(cat rewrite.out)"; return 1
    fi
    echo "$round" > rewritten_round
  done
}

reader() {
  local unloads=0 checks=0 refused=0
  while [ "$(date +%s)" -lt $end ]; do
    if ! "$tessu" -unload -t SHARED snap.txt >unload.out 2>&1; then
      # A rebuild keeps every other open out while it puts the new file's
      # pieces in place.
      if grep -q '^SHARED: File locked$' unload.out; then sleep 0.01; continue; fi
      echo "reader: unload failed: $(cat unload.out)"; return 1
    fi
    if ! sort -c -u -k1,1 snap.txt 2>/dev/null; then echo "reader: unload keys repeat or out of order"; return 1; fi
    if grep -v -E '^[0-9]{8} (base|new)-[0-9]+$' snap.txt | grep -q .; then
      echo "reader: unload gave a record that was never written"; return 1
    fi
    unloads=$((unloads + 1))
    status=0
    "$tessu" -check -f SHARED >check.out 2>&1 || status=$?
    case $status in
      0|2) checks=$((checks + 1)) ;;   # 2: writers have it open
      1) refused=$((refused + 1)) ;;    # locked by a writer
      *) echo "reader: check -f status $status: $(cat check.out)"; return 1 ;;
    esac
  done
  echo "$unloads $checks $refused" > reader_counts
}

rebuilder() {  # rebuilds the file, every other time through a spool
  local done=0 refused=0 n=0 status
  while [ "$(date +%s)" -lt $end ]; do
    n=$((n + 1))
    status=0
    if [ $((n % 2)) -eq 0 ]; then
      rm -f spool
      "$tessu" -rebuild -a -s spool SHARED >rebuild.out 2>&1 || status=$?
    else
      "$tessu" -rebuild -a SHARED >rebuild.out 2>&1 || status=$?
    fi
    case $status in
      0) done=$((done + 1)) ;;
      1) grep -q '^SHARED: File locked$' rebuild.out || { echo "rebuilder: status 1: $(cat rebuild.out)"; return 1; }
         refused=$((refused + 1)) ;;
      *) echo "rebuilder: rebuild status $status: $(cat rebuild.out)"; return 1 ;;
    esac
    sleep 0.0$((RANDOM % 10))
  done
  echo "$done $refused" > rebuild_counts
}

: > written1.txt; : > written2.txt; echo 0 > rewritten_round
loader 1 & p1=$!
loader 2 & p2=$!
rewriter & p3=$!
reader & p4=$!
pids="$p1 $p2 $p3 $p4"
if [ "$rebuilds" != 0 ]; then rebuilder & pids="$pids $!"; fi
fail=0
for p in $pids; do wait $p || fail=1; done

status=0
"$tessu" -check -f SHARED >check.out 2>&1 || status=$?
if [ $status -ne 0 ]; then echo "final check -f status $status: $(cat check.out)"; fail=1; fi
"$tessu" -unload -t SHARED final.txt >/dev/null
round=$(cat rewritten_round)
# Every record written, once, with its last value: the base keys carry the
# value of the last complete rewrite round (or a later, interrupted one: the
# rewriter stops only between rounds, so no round is left half done).
{ sed "s/ base-0\$/ base-$round/" base.txt; cat written1.txt written2.txt; } | sort > expected.txt
if ! cmp -s expected.txt final.txt; then
  echo "final records differ from those written: $(diff expected.txt final.txt | head -5)"; fail=1
fi
lost=$(comm -23 expected.txt final.txt | wc -l)
if [ -f reader_counts ]; then read -r unloads checks refused < reader_counts; fi   # none when the reader failed
if [ -f rebuild_counts ]; then read -r rebuilt rebuilds_refused < rebuild_counts; fi
refusals=$( { cat refusals 2>/dev/null || true; } | wc -l)   # no file: no load was refused
echo "sharing soak: ${seconds} s, version $version, $(wc -l < final.txt) records checked," \
     "$(($(wc -l < written1.txt) + $(wc -l < written2.txt))) loaded in batches of $batch, $round rewrite rounds of $base," \
     "${unloads:-0} concurrent unloads, ${checks:-0} checks passed, ${refused:-0} checks refused while in use," \
     "${rebuilt:-0} rebuilds replaced the file, ${rebuilds_refused:-0} refused while in use," \
     "$refusals loads refused while check or a rebuild held the file, $lost acknowledged records lost"
[ $fail -eq 0 ] && echo "sharing soak: passed" || echo "sharing soak: FAILED"
exit $fail
