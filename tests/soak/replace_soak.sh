#!/usr/bin/env bash
# Replacement kill soak: runs a command that puts a new file in the place of
# another (load -n, gen, rebuild -d into a work directory) and kills it with
# SIGKILL at a random moment within its usual run time, many times; then the
# same command again must end with 0 and leave the complete file.
#
#   tests/soak/replace_soak.sh [rounds] [tessu]      (default 60, build/tessu)
#
# Modes, in turn (versions 3 and 4 each):
#   load -n    F holds the base records; "-load -n -t new.txt F" empties it
#              and loads other records. After the kill F must still have
#              its description (or a replacement record must be there for
#              the next run to complete); the run again must leave exactly
#              the new records.
#   gen        "-gen list out": after the kill and the run again, out/F
#              must open with the description of the list.
#   rebuild -d "-rebuild -a -d work F": the run again must end with 0 and
#              leave work/F with every base record and F gone (a kill after
#              the job was done included: the run says it was done).
# When run as root, F is given to nobody:nogroup mode 0660 first and every
# file that replaced it must come back so. The summary gives the rounds, the
# kills and the failures per mode.
set -euo pipefail
rounds=${1:-60}
root=$(realpath "$(dirname "$0")/../..")
tessu=$(realpath "${2:-$root/build/tessu}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export Q_MESSAGE=/nonexistent T_SEG_SIZE=74240

records=${SOAK_RECORDS:-6000}
for ((i = 0; i < records; i += 2)); do printf '%08d base-%08d\n' $i $i; done > base.txt
for ((i = 1; i < records; i += 2)); do printf '%08d new-%08d\n' $i $i; done > new.txt
printf 'F,1,1,1,0,0;40,8,1;1,0,8,0;;soak\n' > list
owner=""
if [ "$(id -u)" = 0 ] && getent passwd nobody >/dev/null && getent group nogroup >/dev/null; then
  owner="nobody:nogroup 660"
fi

# BASEv: the base file of version v, with its unload.
for v in 3 4; do
  mkdir -p base$v
  "$tessu" -gen -$v list base$v >/dev/null
  "$tessu" -load -t base.txt base$v/F >/dev/null 2>&1
  "$tessu" -unload -t base$v/F base$v.out >/dev/null 2>&1
done
sort new.txt > new.sorted

setup() {   # version: a fresh F (and its segments) from the base file
  rm -rf F F.* work out T??????* F.replacing
  for f in base$1/F base$1/F.*; do [ -e "$f" ] && cp "$f" "./$(basename "$f")"; done
  if [ -n "$owner" ]; then for f in F F.tix; do [ -e "$f" ] && chown nobody:nogroup "$f" && chmod 660 "$f"; done; fi
  mkdir -p work out
  return 0
}

owner_ok() {   # files...: every file there is nobody:nogroup 660 (when root)
  [ -z "$owner" ] && return 0
  for f in "$@"; do
    [ -e "$f" ] || continue
    [ "$(stat -c '%U:%G %a' "$f")" = "$owner" ] || { echo "owner of $f: $(stat -c '%U:%G %a' "$f")"; return 1; }
  done
}

command_of() {   # mode version
  case $1 in
    load) echo "-load -n -t new.txt F" ;;
    gen) echo "-gen -$2 list out" ;;
    rebuild) echo "-rebuild -a -d work F" ;;
  esac
}

declare -A duration
for mode in load gen rebuild; do
  for v in 3 4; do
    setup $v
    start=$(date +%s%N)
    # shellcheck disable=SC2046
    "$tessu" $(command_of $mode $v) >/dev/null 2>&1 || true
    duration[$mode$v]=$(( ($(date +%s%N) - start) / 1000 + 1 ))   # microseconds
  done
done

declare -A kills fails runs
fail=0
for ((round = 1; round <= rounds; round++)); do
  mode=$(printf 'load\ngen\nrebuild\n' | sed -n "$(( (round - 1) % 3 + 1 ))p")
  v=$(( (round / 3) % 2 + 3 ))
  key=$mode$v
  runs[$key]=$(( ${runs[$key]:-0} + 1 ))
  setup $v
  # shellcheck disable=SC2046
  "$tessu" $(command_of $mode $v) >/dev/null 2>&1 &
  pid=$!
  delay=$(( RANDOM * 32768 + RANDOM ))
  delay=$(( delay % ${duration[$key]} ))
  sleep "$(printf '0.%06d' "$delay")"
  kill -9 "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  [ $status = 137 ] && kills[$key]=$(( ${kills[$key]:-0} + 1 ))
  bad=""
  if [ $mode = load ] && [ ! -e F.replacing ]; then
    # F keeps its description (a kill within the load itself may leave it
    # part-loaded and in use, as any load: the run again empties it).
    "$tessu" -info F >left.out 2>&1 || true
    grep -q soak left.out || bad="F lost its description after the kill"
  fi
  # shellcheck disable=SC2046
  if ! "$tessu" $(command_of $mode $v) >again.err 2>&1 </dev/null; then bad="${bad:+$bad; }run again failed: $(head -c 300 again.err)"; fi
  case $mode in
    load)
      "$tessu" -unload -t F after.out >/dev/null 2>&1 || true
      cmp -s after.out new.sorted || bad="${bad:+$bad; }F does not hold exactly the new records"
      owner_ok F F.tix || bad="${bad:+$bad; }owner not kept" ;;
    gen)
      "$tessu" -info out/F >info.out 2>&1 || bad="${bad:+$bad; }out/F does not open"
      grep -q soak info.out || bad="${bad:+$bad; }out/F has not the list's description" ;;
    rebuild)
      "$tessu" -unload -t work/F after.out >/dev/null 2>&1 || true
      cmp -s after.out base$v.out || bad="${bad:+$bad; }work/F does not hold every base record"
      [ ! -e F ] || bad="${bad:+$bad; }F still there"
      owner_ok work/F work/F.tix || bad="${bad:+$bad; }owner not kept" ;;
  esac
  if [ -n "$bad" ]; then
    fails[$key]=$(( ${fails[$key]:-0} + 1 ))
    fail=1
    echo "round $round ($mode, version $v, killed after ${delay}us): $bad"
  fi
done

for key in load3 load4 gen3 gen4 rebuild3 rebuild4; do
  echo "$key: rounds ${runs[$key]:-0}, kills ${kills[$key]:-0}, failures ${fails[$key]:-0}"
done
exit $fail
