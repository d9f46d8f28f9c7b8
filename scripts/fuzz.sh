#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UBSan) in
# build-fuzz and runs each for a fixed time, one after the other.
#
#   scripts/fuzz.sh [seconds per target] [target...]     (default 30, all)
#
# Each target starts from its seeds in fuzz/corpus/<target> plus what earlier
# runs found (build-fuzz/corpus/<target>); a crash, hang or leak leaves its
# input in build-fuzz/artifacts/<target>/ and makes the script fail. The
# lines "<target>: <executions> runs, <edges> edges" give the figures.
# FUZZ_NICE=10 lowers the priority; FUZZ_FLAGS adds libFuzzer flags;
# FUZZ_NO_BUILD=1 runs the targets as they were last built.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
seconds=${1:-30}
shift || true
build=$root/build-fuzz
JOBS=${JOBS:-$(nproc)}

if [ -z "${FUZZ_NO_BUILD:-}" ]; then   # set when another run already built the targets
  "$root/scripts/setup.sh" fuzz
  cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSU_FUZZ=ON -DTESSU_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$JOBS" >/dev/null
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/fuzz_*.cpp; do
    t=$(basename "$src" .cpp)
    targets+=("${t#fuzz_}")
  done
fi

failed=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  max_len=4096
  case $t in file_* | recovery | cisam | mf) max_len=16384 ;; esac
  log=$build/fuzz_$t.log
  status=0
  # -close_fd_mask=3: the commands' reports go nowhere, libFuzzer's and the
  # sanitizers' own reports still reach the log.
  nice -n "${FUZZ_NICE:-0}" "$build/fuzz_$t" "$corpus" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len=$max_len -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -print_funcs=0 \
    -artifact_prefix="$artifacts/" ${FUZZ_FLAGS:-} >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo 0)
  echo "$t: ${runs:-0} runs, ${edges:-0} edges, ${seconds} s"
  if [ $status -ne 0 ]; then
    failed=1
    echo "$t: FAILED (status $status), see $log and $artifacts" >&2
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 >&2 || true
  fi
done
exit $failed
