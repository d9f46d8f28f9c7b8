#!/usr/bin/env bash
# Full-device and file-size-limit soak: runs the writing commands, and a
# COBOL writer when tessel-cobc is built, on a small tmpfs of a random size
# (when it can be mounted: root) or under a random `ulimit -f`, then looks at
# what is left and runs the same job again with room.
#
#   tests/soak/limits_soak.sh [rounds] [build dir]      (default 100, build)
#
# Each round picks a job (bulk load into an empty file of version 2, 3 or
# 4, the last with small segments half the time; shared load -l; load -r; rebuild; unload; COBOL OPEN OUTPUT; COBOL
# OPEN I-O after some records; OPEN OUTPUT half the time with a small key
# watch, so that its trees are built early and later WRITEs insert) and a
# limit, then:
#   - the job must not be killed (status 153: SIGXFSZ) and a failure must
#     name its reason ("Disk full", "File too large", "No space left");
#   - check -f of the file must end with 0 (sound, user count 0), and no
#     temporary file or partial copy may be left;
#   - the file must hold exactly what the job said: the records a load's
#     line of counts calls written, the records a COBOL program had
#     acknowledged, or, after rebuild and unload, every record as before;
#   - run again with room, the job must complete with every record once.
# The summary gives the rounds per job and limit, the failures met and the
# records lost (acknowledged or counted records missing from the file).
set -euo pipefail
rounds=${1:-100}
root=$(realpath "$(dirname "$0")/../..")
build=$(realpath "${2:-$root/build}")
tessu=$build/tessu
work=$(mktemp -d)
mnt=$work/dev
mkdir -p "$mnt"
mounted=0
cleanup() {
  if [ $mounted = 1 ]; then umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export Q_MESSAGE=/nonexistent
if mount -t tmpfs -o size=4m tessu-soak "$mnt" 2>/dev/null; then mounted=1; else
  echo "limits soak: no tmpfs can be mounted here (not root?): file-size limits only"
fi

records=${SOAK_RECORDS:-20000}
src=$work/src.txt
awk -v n="$records" 'BEGIN { for (i = 1; i <= n; i++) printf "%08d%-10d%042d\n", i, i % 977, i }' > "$src"
printf 'F,1,1,1,0,0;60,0,2;1,0,8,0,1,1,10,8;;\n' > "$work/list"

filler=
if [ -x "$build/tessel-cobc" ] && command -v cobc >/dev/null; then
  if "$build/tessel-cobc" -x -free -o "$work/filler" "$root/tests/cobol/programs/filler.cob" >/dev/null 2>&1; then
    filler=$work/filler
  fi
fi
jobs=(load2 load3 load4 shared loadr rebuild unload)
[ -n "$filler" ] && jobs+=(cobol_output cobol_io)

fail=0
lost=0
declare -A tried met
note() { echo "round $round ($job, $limit): $*"; fail=1; }

# The records of F in key order (unload -t), or nothing when it fails.
unload_f() { "$tessu" -unload -t "$1/F" "$work/u.txt" >/dev/null 2>&1 && cat "$work/u.txt" || true; }
ids_f() { "$tessu" -unload -t "$1/fill.dat" "$work/u.txt" >/dev/null 2>&1 && cut -c1-8 "$work/u.txt" || true; }

for ((round = 1; round <= rounds; round++)); do
  job=${jobs[RANDOM % ${#jobs[@]}]}
  if [ $mounted = 1 ] && [ $((RANDOM % 2)) = 0 ]; then
    kind=device; size=$(( (RANDOM % 2800 + 200) * 1024 )); limit="tmpfs $((size / 1024)) KiB"
    rm -rf "${mnt:?}"/*
    mount -o remount,size=$size "$mnt"
    dir=$mnt
  else
    kind=ulimit; kib=$((RANDOM % 1500 + 40)); limit="ulimit -f $kib"
    dir=$work/plain; rm -rf "$dir"; mkdir -p "$dir"
  fi
  tried[$job]=$(( ${tried[$job]:-0} + 1 ))
  # The file before the job: empty, or holding every record (made with room).
  prep=$work/prep; rm -rf "$prep"; mkdir -p "$prep"
  case $job in
    load2|load3) (cd "$prep" && "$tessu" -gen -"${job#load}" "$work/list" . >/dev/null) ;;
    load4) # half of them with small segments: the trees and the records spread over segment files
           seg=; [ $((RANDOM % 2)) = 0 ] && seg=74240
           (cd "$prep" && T_SEG_SIZE=${seg:-0} "$tessu" -gen -4 "$work/list" . >/dev/null) ;;
    shared|loadr) (cd "$prep" && "$tessu" -gen -$((RANDOM % 3 + 2)) "$work/list" . >/dev/null) ;;
    rebuild|unload) (cd "$prep" && "$tessu" -gen -$((RANDOM % 3 + 2)) "$work/list" . >/dev/null &&
                      "$tessu" -load -t "$src" F >/dev/null 2>&1) ;;
    cobol_output) ;;
    cobol_io) (cd "$prep" && FILL_VERSION=$((RANDOM % 3 + 2)) "$filler" output 1 100 >/dev/null) ;;
  esac
  if [ $kind = device ] && ! cp -a "$prep"/. "$dir"/ 2>/dev/null; then
    tried[$job]=$(( ${tried[$job]} - 1 )); continue   # the device cannot even hold the file
  fi
  [ $kind = ulimit ] && cp -a "$prep"/. "$dir"/
  before=$(ls "$dir" | sort | tr '\n' ' ')
  run() {  # run the job's command in dir under the round's limit
    local cmd=("$@")
    if [ $kind = ulimit ]; then (cd "$dir" && ulimit -f "$kib" && exec "${cmd[@]}"); else (cd "$dir" && exec "${cmd[@]}"); fi
  }
  status=0
  case $job in
    load*|shared) opts=-t; [ $job = shared ] && opts=-tl; [ $job = loadr ] && opts=-tr
                  run "$tessu" -load $opts "$src" F >"$work/out" 2>"$work/err" || status=$? ;;
    rebuild) run "$tessu" -rebuild -a F >"$work/out" 2>"$work/err" || status=$? ;;
    unload) run "$tessu" -unload -t F out.txt >"$work/out" 2>"$work/err" || status=$? ;;
    cobol_output) # half of them with a small watch: the trees are built early and later WRITEs insert
                  watch=; [ $((RANDOM % 2)) = 0 ] && watch=4096
                  TESSELFH_WATCH_BYTES=${watch:-16777216} run "$filler" output 1 "$records" >"$work/out" 2>"$work/err" ||
                    status=$? ;;
    cobol_io) run "$filler" io 101 $((records - 100)) >"$work/out" 2>"$work/err" || status=$? ;;
  esac
  if [ $status -gt 128 ] && [ $status -lt 192 ]; then note "killed (status $status)"; fi
  failed=0
  case $job in
    cobol_*) grep -q '^write .* 24$' "$work/out" && failed=1 ;;
    *) [ $status != 0 ] && failed=1 ;;
  esac
  if [ $failed = 1 ]; then
    met[$job]=$(( ${met[$job]:-0} + 1 ))
    if ! grep -qE 'Disk full|File too large|No space left' "$work/err" && [[ $job != cobol_* ]]; then
      note "no reason given: $(tail -3 "$work/err")"
    fi
    grep -q 'Inappropriate ioctl' "$work/err" && note "stale reason: $(grep Inappropriate "$work/err")"
  fi
  [[ $job == cobol_* ]] && ! grep -q '^close 00$' "$work/out" && note "CLOSE: $(cat "$work/out" "$work/err")"
  name=F; [[ $job == cobol_* ]] && name=fill.dat
  check=0; "$tessu" -check -f "$dir/$name" >"$work/check" 2>&1 || check=$?
  [ $check = 0 ] || note "check -f ended with $check: $(head -3 "$work/check")"
  # Segment files the job added to F hold its records; anything else is left over.
  after=$(ls "$dir" | grep -v '^out.txt$' | grep -vE '^F\.(d|t)[0-9a-f]+$' | sort | tr '\n' ' ')
  [ "$job" = cobol_output ] && before=$after   # the program made the file
  [ "$after" = "$(echo "$before" | tr ' ' '\n' | grep -v '^out.txt$' | grep -v '^$' | tr '\n' ' ')" ] ||
    note "files left: before [$before], after [$after]"
  [ $job = unload ] && [ $status != 0 ] && [ -e "$dir/out.txt" ] && note "a partial unload was left"
  # What the file must hold now.
  case $job in
    load*|shared)
      written=$(sed -n 's/.* from .*, \([0-9]*\) written to .*/\1/p' "$work/err" | tail -1)
      want=$(head -n "${written:-0}" "$src" | md5sum)
      have=$(unload_f "$dir" | md5sum)
      if [ "$want" != "$have" ]; then
        got=$(unload_f "$dir" | head -n "${written:-0}" | comm -12 - <(head -n "${written:-0}" "$src") | wc -l)
        lost=$((lost + ${written:-0} - got)); note "the file does not hold the ${written:-?} records counted"
      fi ;;
    rebuild|unload)
      if [ "$(unload_f "$dir" | md5sum)" != "$(md5sum < "$src")" ]; then
        got=$(unload_f "$dir" | comm -12 - "$src" | wc -l); lost=$((lost + records - got)); note "records changed"
      fi ;;
    cobol_*)
      ack=$(sed -n 's/^acknowledged 0*\([0-9]*\)$/\1/p' "$work/out"); ack=${ack:-0}
      first=1; total=$ack; [ $job = cobol_io ] && total=$((ack + 100))
      if [ "$(ids_f "$dir")" != "$(seq -f %08g 1 "$total")" ]; then
        got=$(ids_f "$dir" | comm -12 - <(seq -f %08g 1 "$total") | wc -l)
        lost=$((lost + total - got)); note "the file does not hold the $total records acknowledged"
      fi ;;
  esac
  # With room, the same job completes.
  [ $kind = device ] && mount -o remount,size=64m "$mnt"
  again=0
  case $job in
    load*|shared) (cd "$dir" && "$tessu" -load $opts "$src" F) >/dev/null 2>"$work/err2" || again=$? ;;
    rebuild) (cd "$dir" && "$tessu" -rebuild -a F) >/dev/null 2>"$work/err2" || again=$? ;;
    unload) (cd "$dir" && "$tessu" -unload -t F out.txt) >/dev/null 2>"$work/err2" || again=$? ;;
    cobol_output) (cd "$dir" && "$filler" output 1 "$records") >"$work/out2" 2>"$work/err2" || again=$? ;;
    cobol_io) (cd "$dir" && "$filler" io $((ack + 101)) $((records - ack - 100))) >"$work/out2" 2>"$work/err2" || again=$? ;;
  esac
  [ $again = 0 ] || note "run again: status $again: $(tail -2 "$work/err2")"
  if [[ $job == cobol_* ]]; then
    [ "$(ids_f "$dir")" = "$(seq -f %08g 1 "$records")" ] || note "run again: not every record: $(cat "$work/out2")"
  else
    [ "$(unload_f "$dir" | md5sum)" = "$(md5sum < "$src")" ] || note "run again: not every record once"
  fi
  "$tessu" -check -f "$dir/$name" >/dev/null 2>&1 || note "run again: check -f failed"
done

echo "limits soak: $rounds rounds, $records records per job"
for j in "${jobs[@]}"; do echo "  $j: ${tried[$j]:-0} runs, ${met[$j]:-0} met the limit"; done
echo "  records lost: $lost"
[ $fail -eq 0 ] && echo "limits soak: passed" || echo "limits soak: FAILED"
exit $fail
