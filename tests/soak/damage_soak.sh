#!/usr/bin/env bash
# Damage soak: damages random bytes of sound indexed files, then runs the
# commands an administrator would run on them.
#
#   tests/soak/damage_soak.sh [rounds] [tessu] [seed]   (default 100, build/tessu, 1)
#
# Each round makes a file of one of nine shapes (versions 2, 3 and 4; fixed,
# compressed or scrambled records of varying length; a unique key and a key
# with duplicates), loads a third of the records (an older copy of the file
# is kept), the rest, rewrites some records with other lengths, damages it
# in one of four ways and runs check -f, unload, rebuild -a -a (walking the
# data records) and, on a second copy, rebuild -a -a -k 0. The damage:
#   bytes  1 to 16 random bytes of its data and index files overwritten
#          with random values;
#   old    blocks put back from the older copy: 1 to 8 blocks from the
#          first block on (the header among them) or from a random block,
#          or (version 4) the whole data file while the index is current;
#   cut    the data file (version 4: a data segment file) cut at a random
#          offset, mostly in the middle of a data node or a record;
#   zero   1 byte to 64 KiB zeroed at a random offset past the header.
# Then:
#   - every command must end by itself within its time limit and not by a
#     signal;
#   - a file that check -f passes must unload in full, and so must a file
#     that rebuild replaced, which must also pass check -f;
#   - a file that check -f passes must take three new records (load) and
#     pass check -f again: what a writer would meet, check must fail;
#   - a rebuild by key that reports a clean pass (status 0) must hold every
#     record that the unload of the damaged file read, less at most the two
#     that the record count lets pass unreported.
#   - the walking rebuild brings back every intact record: each live record
#     of the file before the damage (or of the older copy whose blocks were
#     put back) whose header and stored bytes, with the links and type bytes
#     read across, are in the damaged file as they were written
#     (intact_records, built beside tessu); none is lost and none is refused
#     as written twice (rounds of scrambled records, which unload refuses,
#     are not compared). A record whose header the damage left and whose
#     key it changed comes back as its header says and may displace the
#     intact record of that key: counted apart.
# The summary gives the rounds per damage and statuses, and the intact
# records, those lost and those duplicated.
# A failing round leaves its damaged files in $SOAK_KEEP (default
# /tmp/damage-soak-faults) and fails the soak.
set -uo pipefail
rounds=${1:-100}
root=$(realpath "$(dirname "$0")/../..")
tessu=$(realpath "${2:-$root/build/tessu}")
intact=$(dirname "$tessu")/intact_records
[ -x "$intact" ] || { echo "damage soak: $intact is missing (build it beside tessu)"; exit 1; }
RANDOM=${3:-1}
keep=${SOAK_KEEP:-/tmp/damage-soak-faults}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export Q_MESSAGE=/nonexistent

# Records: an 8-digit id (key 0, unique), a city (key 1, 6 bytes at 9,
# duplicates) and a tail of varying length, 16 to 80 bytes in all.
records=${SOAK_RECORDS:-1500}
for ((i = 0; i < records; ++i)); do
  printf '%08d CITY%02d %s\n' $(( (i * 7919) % records )) $((i % 23)) \
    "$(printf '%*s' $((i % 65)) '' | tr ' ' "$(printf \\$(printf %03o $((97 + i % 26))))")"
done > source.txt
# Every seventh record rewritten with another length (moved records leave
# deleted ones behind).
for ((i = 0; i < records; i += 7)); do
  printf '%08d CITY%02d %s\n' $i $((i % 23)) "$(printf '%*s' $((60 - i % 50)) '' | tr ' ' R)"
done > rewrites.txt

shapes=("1,1,1,0,0" "1,1,1,70,0" "1,1,1,0,1")
damages=(bytes old cut zero tail)
declare -A rounds_of
intact_total=0 lost_total=0 duplicated_total=0 displaced_total=0 compared=0
fail=0
declare -A outcome

# run NAME LIMIT command...: runs it with no input, output in NAME.out and
# its status in status[NAME]; a hang or a signal is a fault.
declare -A status
run() {
  local name=$1 limit=$2
  shift 2
  timeout "$limit" "$@" </dev/null >"$name.out" 2>&1
  status[$name]=$?
  if [ ${status[$name]} -ge 124 ] && [ ${status[$name]} -ne 255 ]; then
    echo "round $round ($shape v$version): $name ended with status ${status[$name]} (hang or signal)"
    bad=1
  fi
}

count() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }

# unload refuses a file of scrambled records (status 255, nothing written):
# for the scrambled shape that refusal counts as an unload of no records.
refused_scrambled() { [ "${shape##*,}" = 1 ] && grep -q 'encrypted, unload not allowed' "$1"; }

for ((round = 1; round <= rounds; ++round)); do
  rm -rf r && mkdir r && cd r
  version=$((2 + RANDOM % 3))
  shape=${shapes[$((RANDOM % 3))]}
  printf 'F,%s;80,16,2;1,0,8,0,1,1,6,9\n' "$shape" > list
  "$tessu" -gen -$version list . >/dev/null || { echo "round $round: gen failed"; exit 1; }
  rm -rf ../older && mkdir ../older
  head -n $((records / 3)) ../source.txt > part1.txt
  tail -n +$((records / 3 + 1)) ../source.txt > part2.txt
  "$tessu" -load -t part1.txt F >/dev/null 2>&1 || { echo "round $round: load failed"; exit 1; }
  cp F* ../older/
  "$tessu" -load -t part2.txt F >/dev/null 2>&1 || { echo "round $round: load failed"; exit 1; }
  "$tessu" -load -t -r ../rewrites.txt F >/dev/null 2>&1 || { echo "round $round: rewrite failed"; exit 1; }
  "$tessu" -check -f F >/dev/null 2>&1 || { echo "round $round: the file is not sound before the damage"; exit 1; }

  rm -rf ../sound && mkdir ../sound && cp F* ../sound/
  files=(F*)
  damage=${damages[$((RANDOM % ${#damages[@]}))]}
  # The data file the damage goes into (version 4: any data segment file).
  data=F
  if [ "$version" = 4 ]; then
    segs=(F F.d[0-9]*)
    [ -e "${segs[1]}" ] || segs=(F)
    data=${segs[$((RANDOM % ${#segs[@]}))]}
  fi
  dsize=$(stat -c %s "$data")
  case $damage in
  bytes)
    hits=$((1 + RANDOM % 16))
    for ((i = 0; i < hits; ++i)); do
      f=${files[$((RANDOM % ${#files[@]}))]}
      size=$(stat -c %s "$f")
      [ "$size" -gt 0 ] || continue
      at=$(( (RANDOM * 32768 + RANDOM) % size ))
      printf "\\x$(printf %02x $((RANDOM % 256)))" | dd of="$f" bs=1 seek="$at" conv=notrunc status=none
    done ;;
  old)
    if [ "$version" = 4 ] && [ $((RANDOM % 2)) = 0 ]; then
      cp ../older/F F   # the data file (and header) from before, the index current
    else
      osize=$(stat -c %s ../older/F)
      n=$((1 + RANDOM % 8))
      first=0
      [ $((RANDOM % 2)) = 0 ] && [ $((osize / 512)) -gt $n ] && first=$((RANDOM % (osize / 512 - n)))
      dd if=../older/F of=F bs=512 skip=$first seek=$first count=$n conv=notrunc status=none
    fi ;;
  cut)
    if [ "$dsize" -gt 1024 ]; then
      truncate -s $((512 + (RANDOM * 32768 + RANDOM) % (dsize - 512))) "$data"
    fi ;;
  tail)
    # One byte that is not zero near the end of the data file, where the
    # space for new records often lies.
    at=$(( dsize > 2048 ? dsize - 1 - RANDOM % 2048 : dsize - 1 ))
    printf "\\x$(printf %02x $((1 + RANDOM % 255)))" | dd of="$data" bs=1 seek="$at" conv=notrunc status=none ;;
  zero)
    n=$((1 + (RANDOM * 32768 + RANDOM) % 65536))
    if [ "$dsize" -gt 1024 ]; then
      at=$((512 + (RANDOM * 32768 + RANDOM) % (dsize - 512)))
      head -c "$n" /dev/zero | dd of="$data" bs=1M seek="$at" oflag=seek_bytes conv=notrunc status=none
    fi ;;
  esac
  mkdir damaged bykey
  cp F* damaged/
  cp F* bykey/

  bad=0
  run check 20 "$tessu" -check -f F
  run unload 20 "$tessu" -unload -t F unloaded.txt
  refused_scrambled unload.out && status[unload]=0
  run rebuild 60 "$tessu" -rebuild -a -a F
  cd bykey
  run rebuild_k 60 "$tessu" -rebuild -a -a -k 0 F
  cd ..
  for dir in . bykey; do
    if grep -q "Renaming temporary file" "$dir"/rebuild*.out; then
      cd "$dir"
      run after 20 "$tessu" -check -f F
      if [ ${status[after]} -ne 0 ]; then
        echo "round $round ($shape v$version): the file rebuilt in $dir fails check: $(head -3 after.out)"
        bad=1
      fi
      run rebuilt 20 "$tessu" -unload -t F rebuilt.txt
      refused_scrambled rebuilt.out && status[rebuilt]=0
      # Status 2 with "will not load back from text lines": every record was
      # read, one holds a byte that a text line cannot (the damage put it in
      # a record whose header it left).
      if [ ${status[rebuilt]} -eq 2 ] && grep -q "will not load back from text lines" rebuilt.out; then
        status[rebuilt]=0
      fi
      if [ ${status[rebuilt]} -ne 0 ]; then
        echo "round $round ($shape v$version): the file rebuilt in $dir cannot be unloaded"
        bad=1
      fi
      cd - >/dev/null
    fi
  done
  if [ ${status[check]} -eq 0 ] && [ ${status[unload]} -ne 0 ]; then
    echo "round $round ($shape v$version): check passes a file that unload cannot read: $(head -2 unload.out)"
    bad=1
  fi
  # What a writer would meet, check must have failed: a damaged file that
  # check -f passes takes new records and passes again.
  if [ ${status[check]} -eq 0 ]; then
    mkdir writer && cp damaged/F* writer/ && cd writer
    printf '9000000%d CITY99 written after the check\n' 1 2 3 > more.txt
    run more 20 "$tessu" -load -t more.txt F
    run again 20 "$tessu" -check -f F
    if [ ${status[more]} -ne 0 ] || [ ${status[again]} -ne 0 ]; then
      echo "round $round ($shape v$version, $damage): check passes a file that a writer breaks: $(tail -2 more.out | tr '\n' ' ') $(head -2 again.out | tr '\n' ' ')"
      bad=1
    fi
    cd ..
  fi
  if [ ${status[unload]} -eq 0 ] && [ ${status[rebuild_k]} -eq 0 ] &&
     [ "$(count bykey/rebuilt.txt)" -lt $(( $(count unloaded.txt) - 2 )) ]; then
    echo "round $round ($shape v$version): rebuild by key kept $(count bykey/rebuilt.txt) of $(count unloaded.txt) readable records"
    bad=1
  fi
  # Every intact record back from the walking rebuild, once.
  if grep -q "Renaming temporary file" rebuild.out && [ "${shape##*,}" != 1 ]; then
    if [ "$damage" = old ]; then "$intact" damaged/F ../sound/F ../older/F; else "$intact" damaged/F ../sound/F; fi |
      sort > intact.txt
    sort rebuilt.txt > back.txt
    want=$(count intact.txt)
    # Lost: a key none of whose intact versions came back.
    cut -c1-8 intact.txt | sort -u > want_keys.txt
    comm -12 intact.txt back.txt | cut -c1-8 | sort -u > back_keys.txt
    comm -23 want_keys.txt back_keys.txt > lost_keys.txt
    # A record whose header the damage left and whose key bytes it changed
    # comes back as its header says (nothing in the format tells) and may
    # take the key of an intact record, which is then refused: displaced,
    # counted apart from the records lost.
    cut -c1-8 back.txt | sort -u > all_back_keys.txt
    displaced=$(comm -12 lost_keys.txt all_back_keys.txt | wc -l)
    lost=$(( $(count lost_keys.txt) - displaced ))
    # Two intact versions of one record (the older copy's and the current
    # one) cannot both come back under a unique key: one refusal each.
    versions=$(cut -c1-8 intact.txt | uniq -d | wc -l)
    refused=$(grep -c "^Output record" rebuild.out || true)
    # A record whose key bytes a damaged byte changed into another record's
    # key is refused too (one per byte overwritten); any other refusal is a
    # record that came back twice.
    allowed=$(( versions + displaced ))
    [ "$damage" = bytes ] && allowed=$(( allowed + hits ))
    duplicated=$(( refused > allowed ? refused - allowed : 0 ))
    intact_total=$((intact_total + want)) lost_total=$((lost_total + lost))
    displaced_total=$((displaced_total + displaced))
    duplicated_total=$((duplicated_total + duplicated)) compared=$((compared + 1))
    if [ "$lost" -gt 0 ] || [ "$duplicated" -gt 0 ]; then
      echo "round $round ($shape v$version, $damage): $lost of $want intact records lost, $duplicated duplicated: $(head -5 lost_keys.txt | tr '\n' ' ')"
      bad=1
    fi
  fi
  rounds_of[$damage]=$(( ${rounds_of[$damage]:-0} + 1 ))
  key="$damage: check ${status[check]} unload ${status[unload]} rebuild ${status[rebuild]} rebuild -k 0 ${status[rebuild_k]}"
  outcome[$key]=$(( ${outcome[$key]:-0} + 1 ))
  if [ $bad -ne 0 ]; then
    fail=1
    mkdir -p "$keep/round$round"
    cp damaged/* "$keep/round$round/"
    mkdir -p "$keep/round$round/sound" "$keep/round$round/older"
    cp ../sound/* "$keep/round$round/sound/"
    cp ../older/* "$keep/round$round/older/"
    cp list "$keep/round$round/"
  fi
  cd ..
done
echo "damage soak: $rounds rounds ($(for d in "${damages[@]}"; do printf '%s %s ' "$d" "${rounds_of[$d]:-0}"; done| sed 's/ $//')); statuses (rounds):"
for key in "${!outcome[@]}"; do echo "  $key: ${outcome[$key]}"; done | sort
echo "damage soak: $compared rebuilds compared with the model: $intact_total intact records, $lost_total lost, $duplicated_total duplicated, $displaced_total displaced by a damaged record of the same key"
if [ $fail -ne 0 ]; then echo "damage soak: FAILED (damaged files in $keep)"; exit 1; fi
echo "damage soak: passed"
