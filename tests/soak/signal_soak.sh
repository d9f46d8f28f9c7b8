#!/usr/bin/env bash
# Signal soak: SIGTERM, SIGHUP and SIGINT at random moments to programs that
# change an indexed file, then the truth about what is left.
#
#   tests/soak/signal_soak.sh [rounds] [build-dir]     (default 60, build)
#
# Each round picks a writer and a signal:
#   - a COBOL program compiled with tessel-cobc (tests/cobol/programs/
#     sigwriter.cob) that WRITEs, REWRITEs and DELETEs in I-O mode, or fills a
#     file by OPEN OUTPUT, on a file with a unique, a duplicate and a second
#     unique key (skipped when the handler was not built);
#   - tessu -load of fixed-length records, exclusive (bulk) or shared (-l),
#     into a file of version 2, 3 or 4.
# The signal comes after a random delay once the writer is at work. Then:
#   - COBOL: the program must end (GnuCOBOL's handler closes the files);
#     check -a and check -f must end with 0, and so must check -f after
#     another program wrote 50 more records. A program still running 5 s
#     after the signal hangs in the run-time's own signal handler (it can
#     when the signal comes while the run-time allocates memory): it is
#     killed, counted, and its file must be reported by check -a (it is
#     marked in use, as after a crash).
#   - load: the status must be 1 (SIGINT) or the signal's (SIGTERM,
#     SIGHUP) unless the load was done first; its line of counts says how
#     many records were written; check -a and check -f must end with 0; the
#     unload must give exactly the first that many source records.
# A file that check calls sound while its last change is incomplete fails
# the soak. The summary gives the rounds, the signals that stopped a writer
# and the outcomes.
set -euo pipefail
rounds=${1:-60}
root=$(realpath "$(dirname "$0")/../..")
build=$(realpath "${2:-$root/build}")
tessu=$build/tessu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export Q_MESSAGE=/nonexistent
# The shell's own notes on the jobs the signals ended are not findings.
exec 2> >(grep -v --line-buffered -E ': line [0-9]+: +[0-9]+ (Hangup|Terminated|Killed)' >&2)

cobol=1
if [ ! -x "$build/tessel-cobc" ] || ! command -v cobc >/dev/null 2>&1; then
  echo "signal soak: no tessel-cobc in $build: the COBOL rounds are skipped"
  cobol=0
else
  "$build/tessel-cobc" -x -free -o sigwriter "$root/tests/cobol/programs/sigwriter.cob"
fi

# Load source: 2,000,000 fixed 8-byte records, a 4-byte big-endian number
# (the key) and "rec!", in key order.
python3 - <<'EOF'
import struct
with open("src.seq", "wb") as f:
    f.write(b"".join(struct.pack(">I", i) + b"rec!" for i in range(2000000)))
EOF

signals=(TERM HUP INT)
fail=0
stopped=0
stuck=0
done_first=0
told_sound_broken=0
declare -A outcome

# Starts a command in the background with SIGHUP, SIGINT and SIGTERM in
# their default state, as from a terminal, whatever this script inherited;
# sets pid. (A shell's background job ignores SIGINT, and a soak started
# under nohup, or by a runner that ignores SIGHUP, passes that on: the
# writer then rightly goes on, and bash cannot undo a disposition that was
# ignored when it started. env can.)
start() {
  rm -f w.out   # the last round's output must not pass for this one's
  env --default-signal=HUP,INT,TERM "$@" > w.out 2>&1 &
  pid=$!
}
if ! env --default-signal=HUP true 2>/dev/null; then
  echo "signal soak: env cannot reset signals (--default-signal, coreutils 8.31 or later)"; exit 1
fi

# Waits up to 5 s for pid; sets status (-1 while it still runs).
wait_for() {
  local i
  for ((i = 0; i < 500; ++i)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      set +e; wait "$pid" 2>/dev/null; status=$?; set -e
      return
    fi
    sleep 0.01
  done
  status=-1
}

check() {  # check args...: the status of tessu -check
  set +e; "$tessu" -check "$@" >c.out 2>&1; local s=$?; set -e
  echo $s
}

for ((round = 1; round <= rounds; ++round)); do
  sig=${signals[RANDOM % 3]}
  delay=$(printf '0.%03d' $((RANDOM % 120 + 2)))
  if [ $cobol = 1 ] && [ $((RANDOM % 2)) = 0 ]; then
    mode=$([ $((RANDOM % 2)) = 0 ] && echo io || echo fill)
    what="cobol-$mode"
    rm -f sig.dat sig.tix started
    [ $mode = io ] && ./sigwriter output 300 >/dev/null
    start ./sigwriter $mode 1000
    for ((i = 0; i < 6000; ++i)); do [ -f started ] && break; sleep 0.01; done
    sleep "$delay"
    kill -$sig $pid
    wait_for
    ((++stopped))
    if [ "$status" = -1 ]; then
      kill -KILL $pid; wait $pid 2>/dev/null || true
      ((++stuck))
      a=$(check -a sig.dat)
      if [ "$a" = 0 ]; then
        echo "round $round ($what $sig): killed in the run-time's handler, and check -a says sound"; fail=1
      fi
      outcome["$what stuck-marked"]=$((${outcome["$what stuck-marked"]:-0} + 1))
      continue
    fi
    if grep -q "^status " w.out; then echo "round $round ($what $sig): $(cat w.out)"; fail=1; continue; fi
    a=$(check -a sig.dat); f=$(check -f sig.dat)
    ./sigwriter more 90000000 >more.out 2>&1 || { echo "round $round ($what $sig): further writes: $(cat more.out)"; fail=1; }
    after=$(check -f sig.dat)
    if [ "$a" != 0 ] || [ "$f" != 0 ] || [ "$after" != 0 ]; then
      echo "round $round ($what $sig): check -a $a, check -f $f, after more writes $after: $(cat c.out)"
      [ "$a" = 0 ] && ((++told_sound_broken))
      fail=1
    fi
    outcome["$what whole"]=$((${outcome["$what whole"]:-0} + 1))
  else
    version=$((RANDOM % 3 + 2))
    opt=$([ $((RANDOM % 2)) = 0 ] && echo -b || echo -l)   # -b alone: fixed-length images, bulk
    what="load$opt-v$version"
    rm -f L L.tix
    printf 'L,1,1,1,0,0;8,8,1;1,0,4,0\n' > list
    L_VERSION=$version "$tessu" -gen list . >/dev/null
    start "$tessu" -load $opt src.seq L
    for ((i = 0; i < 6000; ++i)); do grep -qs Loading w.out && break; sleep 0.01; done
    sleep "$delay"
    kill -$sig $pid 2>/dev/null || true
    wait_for
    if [ "$status" = -1 ]; then
      echo "round $round ($what $sig): load did not end ($(grep -E '^(State|SigBlk|SigIgn|SigCgt):' /proc/$pid/status 2>/dev/null | tr -s '\t\n' '  '))"
      kill -KILL $pid; fail=1; continue
    fi
    written=$(sed -n 's/^load: [0-9]* records read from .*, \([0-9]*\) written to .*/\1/p' w.out | tail -1)
    if [ -z "$written" ]; then echo "round $round ($what $sig): no line of counts (status $status)"; fail=1; continue; fi
    if [ "$status" = 0 ] && [ "$written" = 2000000 ]; then
      ((++done_first)); outcome["$what done first"]=$((${outcome["$what done first"]:-0} + 1)); continue
    fi
    ((++stopped))
    case $sig in INT) want=1 ;; HUP) want=129 ;; TERM) want=143 ;; esac
    if [ "$status" != $want ]; then echo "round $round ($what $sig): status $status, not $want"; fail=1; fi
    a=$(check -a L); f=$(check -f L)
    "$tessu" -unload L back.seq >/dev/null 2>&1 || true
    if ! cmp -s back.seq <(head -c $((written * 8)) src.seq); then
      echo "round $round ($what $sig): the file does not hold exactly the first $written records"; fail=1
      [ "$a" = 0 ] && ((++told_sound_broken))
    fi
    if [ "$a" != 0 ] || [ "$f" != 0 ]; then
      echo "round $round ($what $sig): check -a $a, check -f $f: $(cat c.out)"; fail=1
    fi
    outcome["$what whole"]=$((${outcome["$what whole"]:-0} + 1))
  fi
done

echo "signal soak: $rounds rounds, $stopped writers stopped by a signal, $done_first loads done before it,"
echo "  $stuck COBOL programs hung in the run-time's own handler (killed; file marked in use),"
echo "  $told_sound_broken incomplete changes reported sound"
for k in "${!outcome[@]}"; do echo "  $k: ${outcome[$k]}"; done | sort
exit $fail
