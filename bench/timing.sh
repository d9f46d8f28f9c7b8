# Shared by the benchmark scripts: sourced after DIR, N and RES are set.
#
# say TEXT...              prints a line and appends it to $RES
# run_timed LABEL CMD...   runs CMD under GNU time and prints
#                          "label wall_s records/s cpu_s maxRSS_MB"
#                          (cpu = user + system time: on a busy shared
#                          machine the steadier figure); keeps the
#                          nanoseconds in $DIR/LABEL.ns, the CPU seconds in
#                          $DIR/LABEL.cpu
say() { printf '%s\n' "$*" | tee -a "$RES"; }

run_timed() {
    label=$1; shift
    sync
    t0=$(date +%s%N)
    /usr/bin/time -v -o "$DIR/$label.time" "$@" >"$DIR/$label.out" 2>"$DIR/$label.err" ||
        { say "$label FAILED (see $DIR/$label.err)"; exit 1; }
    t1=$(date +%s%N)
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$DIR/$label.time")
    cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$DIR/$label.time")
    awk -v l="$label" -v n="$N" -v ns=$((t1 - t0)) -v rss="$rss" -v cpu="$cpu" \
        'BEGIN { s = ns / 1e9; printf "%-16s %9.3f s %10.0f rec/s  cpu %7.2f s %7.1f MB\n", l, s, n / s, cpu, rss / 1024 }' |
        tee -a "$RES"
    echo $((t1 - t0)) >"$DIR/$label.ns"
    echo "$cpu" >"$DIR/$label.cpu"
}
