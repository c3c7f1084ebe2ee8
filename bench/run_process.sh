#!/usr/bin/env bash
# Whole-program runs: the built trelvane at final times 10, 100, 1000 and
# 10000 s, each in a fresh folder on a memory-backed file system when there
# is one (/dev/shm), so that writing the result file measures the program and
# not a disk. The wall time is read around the run in nanoseconds; GNU time
# gives user and system time (10 ms resolution) and the peak resident memory.
# Each final time runs REPEAT times and the fastest run is kept.
#
# The first table gives the peak memory (the rows stream into the result
# file, so it must not grow with the run: at most 32 MiB at every final
# time) and the cost per step, so that linear growth can be read off. The
# longest run the file can hold, -tf 53687 (a 4.3 GB file), is run once on
# 1 and on 8 threads for its peak memory, when the file system has room.
#
# A second table times the program with its blocks on 1, 2, 4, 8 and all
# cores (TRELVANE_THREADS) against the bare loop as a process of its own
# (build/bench/trelvane_bare: the same arithmetic per step, writing as many
# bytes), at -tf 1000 and 10000, with the result files on tmpfs and on the
# disk (TMPDIR, else /tmp), next to the physical limits: one write() of the
# file's bytes, and the first touch of as much fresh memory as the logged
# values take (build/bench/trelvane_limits). Its runs go round-robin over
# the bare loop and the thread counts, each keeping its fastest.
#
# A third table runs -tf 20000 (a 1.6 GB file) into a file system that can
# hold only 200 MB: a 200 MB tmpfs mounted for it when the script may mount
# one (root), else a 200 MB file-size limit. The run must fail with its
# message after writing what the file system could hold, in a fraction of
# a full run's time.
#
# Three more tables put the threads where users run them. A busy machine:
# on P processors, P - 1 processes that keep a processor busy each
# (build/bench/trelvane_limits busy), and -tf 2000 on one thread, auto, 2
# and 8 threads beside them, the same bytes each time. P is every processor
# of the machine, or those of BENCH_CPUS (a taskset list such as 0-3), so
# that a shared machine can be spared most of the load: the busy processes
# and the runs are then all bound to those processors, a machine of P
# processors of its own. Restricted processors: -tf 1000 under taskset -c 0
# and taskset -c 0-3, auto and 2 ... 64 threads against one thread. Endless
# runs: the steps per second of -tf inf, stopped by SIGINT after ENDLESS_SECONDS
# (default 3) and counted from the last time the file holds, on 1, 2, 4, 8
# threads and auto.
#
# Usage: bench/run_process.sh [BUILD_DIR] [REPEAT]   (defaults: build, 3)
#        BENCH_TABLES="busy restricted endless" bench/run_process.sh ...   (only those tables)
# Prints Markdown on standard output.
set -euo pipefail

build_dir=${1:-build}
repeat=${2:-3}
program=$(cd "$build_dir" && pwd)/trelvane
[ -x "$program" ] || { echo "no program at $program: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 1; }

bare=$(cd "$build_dir" && pwd)/bench/trelvane_bare
limits=$(cd "$build_dir" && pwd)/bench/trelvane_limits
zvkdump=$(cd "$build_dir" && pwd)/zvkdump
tables=${BENCH_TABLES:-"memory bare full busy restricted endless"}
wants() { case " $tables " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
scratch=$(mktemp -d "$base/trelvane_runs.XXXXXX")
disk_scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelvane_runs.XXXXXX")
full_mount=""
busy_pids=""
cleanup() {
  if [ -n "$busy_pids" ]; then kill $busy_pids 2>/dev/null || true; fi
  if [ -n "$full_mount" ]; then umount "$full_mount" 2>/dev/null || true; rmdir "$full_mount" 2>/dev/null || true; fi
  rm -rf "$scratch" "$disk_scratch"
}
trap cleanup EXIT

cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
echo "Measured on: ${cpu:-unknown processor}, $(nproc --all) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB memory; result files on $(df --output=fstype "$scratch" | tail -n 1) ($base); fastest of $repeat runs each; load average $(cut -d ' ' -f 1-3 /proc/loadavg)."

# One run of a command in a fresh folder under $1, with the environment
# entries in $2 (space-separated NAME=VALUE, may be empty); prints "wall
# user sys rss_kib". The run must leave a result file (trelvane.zvk) in its
# folder; the function fails otherwise.
one_run() {
  local where=$1 envs=$2; shift 2
  local run_dir start_ns end_ns user sys rss_kib wall
  run_dir=$(mktemp -d "$where/run.XXXXXX")
  start_ns=$(date +%s%N)
  # shellcheck disable=SC2086
  (cd "$run_dir" && env $envs /usr/bin/time -f "%U %S %M" -o "$run_dir/time.txt" "$@" >/dev/null)
  end_ns=$(date +%s%N)
  [ -s "$run_dir/trelvane.zvk" ] || { echo "$* left no result file" >&2; rm -rf "$run_dir"; return 1; }
  read -r user sys rss_kib <"$run_dir/time.txt"
  wall=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
  rm -rf "$run_dir"
  echo "$wall $user $sys $rss_kib"
}

# 0 when the run "wall ..." in $1 is faster than the one in $2 (or $2 is empty).
faster() { [ -z "$2" ] || awk -v a="${1%% *}" -v b="${2%% *}" 'BEGIN { exit !(a < b) }'; }

# Fastest of REPEAT runs of one command (arguments as for one_run).
best_run() {
  local best="" run i
  for ((i = 0; i < repeat; i++)); do
    run=$(one_run "$@") || return 1
    if faster "$run" "$best"; then best=$run; fi
  done
  echo "$best"
}

steps_of() { awk -v tf="$1" 'BEGIN { printf "%d", tf / 0.0002 + 1 + 0.5 }'; }

# One row of the first table from a run "wall user sys rss_kib" ($4).
memory_row() {
  local tf=$1 threads=$2 run=$3 steps
  steps=$(steps_of "$tf")
  read -r wall user sys rss_kib <<<"$run"
  awk -v tf="$tf" -v th="$threads" -v n="$steps" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss_kib" 'BEGIN {
    mib = 1048576; values = 16 * n + 8000
    printf "| %s | %d | %s | %.3f | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f |\n", tf, n, th, w, u, s,
           r * 1024 / mib, values / mib, w / n * 1e9, (u + s) / n * 1e9 }'
}

declare -A per_step
peak_kib=0
if wants memory; then
echo
echo "| -tf | steps | threads | wall (s) | user (s) | sys (s) | peak RSS (MiB) | logged values (MiB) | wall per step (ns) | CPU per step (ns) |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for tf in 10 100 1000 10000; do
  best=$(best_run "$scratch" "" "$program" -tf "$tf") || exit 1
  memory_row "$tf" 1 "$best"
  read -r wall _ _ rss_kib <<<"$best"
  per_step[$tf]=$(awk -v n="$(steps_of "$tf")" -v w="$wall" 'BEGIN { printf "%.3f", w / n * 1e9 }')
  [ "$rss_kib" -gt "$peak_kib" ] && peak_kib=$rss_kib
done
best=$(best_run "$scratch" "TRELVANE_THREADS=8" "$program" -tf 10000) || exit 1
memory_row 10000 8 "$best"
read -r _ _ _ rss_kib <<<"$best"
[ "$rss_kib" -gt "$peak_kib" ] && peak_kib=$rss_kib
# -tf 53687 writes a 4.3 GB file: only where the file system has room for it.
if [ "$(df --output=avail -k "$scratch" | tail -n 1)" -gt 4500000 ]; then
  for threads in 1 8; do
    run=$(one_run "$scratch" "TRELVANE_THREADS=$threads" "$program" -tf 53687) || exit 1
    memory_row 53687 "$threads" "$run"
    read -r _ _ _ rss_kib <<<"$run"
    [ "$rss_kib" -gt "$peak_kib" ] && peak_kib=$rss_kib
  done
else
  echo "| 53687 | | | (left out: $scratch has no room for the 4.3 GB file) | | | | | | |"
fi

echo
awk -v a="${per_step[1000]}" -v b="${per_step[10000]}" 'BEGIN {
  printf "Cost per step at -tf 10000 / at -tf 1000 = %.3f (target: within 10 %%).\n", b / a }'
awk -v r="$peak_kib" 'BEGIN { printf "Largest peak RSS of these runs: %.1f MiB (target: at most 32 MiB).\n", r / 1024 }'
fi

[ -x "$bare" ] && [ -x "$limits" ] || { echo "no $bare or $limits: build first" >&2; exit 1; }

if wants bare; then
echo
echo "Blocks and threads against the bare loop as a process (fastest of $repeat; $(nproc) cores for auto):"
echo
echo "| -tf | files on | run | wall (s) | / bare loop | peak RSS (MiB) |"
echo "|---:|---|---|---:|---:|---:|"
for tf in 1000 10000; do
  steps=$(steps_of "$tf")
  for where in "$scratch" "$disk_scratch"; do
    fs=$(df --output=fstype "$where" | tail -n 1)
    # The result file's size, for the bare loop and the write limit.
    size_dir=$(mktemp -d "$where/size.XXXXXX")
    (cd "$size_dir" && "$program" -tf "$tf" >/dev/null)
    bytes=$(stat -c %s "$size_dir/trelvane.zvk")
    rm -rf "$size_dir"
    # The runs go round-robin, the bare loop and every thread count in turn,
    # so that a slow spell of a shared machine falls on all of them alike;
    # each keeps its fastest.
    labels=("bare loop" "trelvane" "TRELVANE_THREADS=1" "TRELVANE_THREADS=2" "TRELVANE_THREADS=4"
            "TRELVANE_THREADS=8" "TRELVANE_THREADS=auto")
    best=()
    for ((i = 0; i < repeat; i++)); do
      for k in "${!labels[@]}"; do
        if [ "$k" -eq 0 ]; then
          run=$(one_run "$where" "" "$bare" "$tf" "$bytes" trelvane.zvk) || exit 1
        else
          envs=""
          [ "$k" -ge 2 ] && envs=${labels[$k]}
          run=$(one_run "$where" "$envs" "$program" -tf "$tf") || exit 1
        fi
        if faster "$run" "${best[$k]:-}"; then best[$k]=$run; fi
      done
    done
    read -r bare_wall _ _ _ <<<"${best[0]}"
    for k in "${!labels[@]}"; do
      read -r wall _ _ rss <<<"${best[$k]}"
      awk -v tf="$tf" -v fs="$fs" -v l="${labels[$k]}" -v w="$wall" -v b="$bare_wall" -v r="$rss" 'BEGIN {
        printf "| %s | %s | %s | %.3f | %.2f | %.1f |\n", tf, fs, l, w, w / b, r / 1024 }'
    done
    one_write=$(for ((i = 0; i < repeat; i++)); do "$limits" write "$bytes" "$where/limit.bin"; done | sort -n | head -n 1)
    values=$((16 * steps + 8000))
    first_touch=$(for ((i = 0; i < repeat; i++)); do "$limits" touch "$values"; done | sort -n | head -n 1)
    awk -v tf="$tf" -v fs="$fs" -v w="$one_write" -v t="$first_touch" -v n="$bytes" -v m="$values" -v b="$bare_wall" 'BEGIN {
      printf "| %s | %s | limit: one write() of %d bytes | %.3f | %.2f | |\n", tf, fs, n, w, w / b
      printf "| %s | %s | limit: first touch of %d bytes | %.3f | %.2f | |\n", tf, fs, m, t, t / b }'
  done
done
fi

# ---- A file system that fills up ----------------------------------------------

# One run of -tf 20000 in $1 with the shell's file-size limit $2 (blocks of
# 1 KiB, or "unlimited") and the environment entries $3; prints "wall
# exit_status files_left_behind standard_error" (standard error is kept
# outside the full file system, where it can still be written).
filling_run() {
  local where=$1 fsize=$2 envs=$3 run_dir err_file start_ns end_ns status err wall left
  run_dir=$(mktemp -d "$where/full.XXXXXX")
  err_file=$(mktemp "$scratch/err.XXXXXX")
  status=0
  start_ns=$(date +%s%N)
  # shellcheck disable=SC2086
  (cd "$run_dir" && ulimit -f "$fsize" && exec env $envs "$program" -tf 20000 >/dev/null 2>"$err_file") || status=$?
  end_ns=$(date +%s%N)
  err=$(head -c 200 "$err_file" | tr '\n' ' ')
  left=$(find "$run_dir" -name '*.tmp' -o -name trelvane.zvk | wc -l)
  wall=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  rm -rf "$run_dir" "$err_file"
  echo "$wall $status $left $err"
}

if wants full; then
echo
if d=$(mktemp -d "${TMPDIR:-/tmp}/trelvane_full.XXXXXX") && mount -t tmpfs -o size=200m trelvane-bench "$d" 2>/dev/null; then
  full_mount=$d
  full_where=$d
  full_fsize=unlimited
  full_what="a 200 MB tmpfs"
else
  rmdir "$d" 2>/dev/null || true
  full_where=$scratch
  full_fsize=204800
  full_what="a 200 MB file-size limit (no tmpfs could be mounted)"
fi
echo "-tf 20000 (a 1.6 GB file) into $full_what, against a full run on $base:"
echo
echo "| threads | full run (s) | failing run (s) | failing / full | exit status | files left | standard error |"
echo "|---:|---:|---:|---:|---:|---:|---|"
for threads in 1 8; do
  full=$(best_run "$scratch" "TRELVANE_THREADS=$threads" "$program" -tf 20000) || exit 1
  read -r full_wall _ _ _ <<<"$full"
  read -r wall status left err <<<"$(filling_run "$full_where" "$full_fsize" "TRELVANE_THREADS=$threads")"
  awk -v th="$threads" -v f="$full_wall" -v w="$wall" -v s="$status" -v l="$left" -v e="$err" 'BEGIN {
    printf "| %s | %.3f | %.3f | %.2f | %s | %s | %s |\n", th, f, w, w / f, s, l, e }'
done
fi

# ---- Busy and restricted machines, endless runs ----------------------------------

# Runs "$@" bound to the processors $1 (a taskset list; "" for no binding).
bound() {
  local cpus=$1; shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# The fastest of REPEAT runs of -tf $3 with TRELVANE_THREADS=$2 ("" unset)
# bound to the processors $1; prints "wall user sys rss_kib".
bound_best() {
  local cpus=$1 threads=$2 tf=$3 envs=""
  [ -n "$threads" ] && envs="TRELVANE_THREADS=$threads"
  if [ -n "$cpus" ]; then
    best_run "$scratch" "$envs" taskset -c "$cpus" "$program" -tf "$tf"
  else
    best_run "$scratch" "$envs" "$program" -tf "$tf"
  fi
}

# "same" when -tf $3 on TRELVANE_THREADS=$2 bound to $1 writes the bytes of one thread.
same_bytes() {
  local cpus=$1 threads=$2 tf=$3 a b verdict
  a=$(mktemp -d "$scratch/same.XXXXXX")
  b=$(mktemp -d "$scratch/same.XXXXXX")
  (cd "$a" && bound "$cpus" "$program" -tf "$tf" >/dev/null)
  (cd "$b" && TRELVANE_THREADS=$threads bound "$cpus" "$program" -tf "$tf" >/dev/null)
  if cmp -s "$a/trelvane.zvk" "$b/trelvane.zvk"; then verdict=same; else verdict=DIFFERENT; fi
  rm -rf "$a" "$b"
  echo "$verdict"
}

# The processors of a taskset list, counted.
count_cpus() { taskset -c "$1" nproc 2>/dev/null || echo 0; }

if wants busy; then
  busy_cpus=${BENCH_CPUS:-}
  if [ -n "$busy_cpus" ]; then processors=$(count_cpus "$busy_cpus"); else processors=$(nproc); fi
  # Started directly (taskset runs the program in its own process), so that
  # $! is the busy process itself and killing it ends it.
  for ((i = 1; i < processors; i++)); do
    if [ -n "$busy_cpus" ]; then taskset -c "$busy_cpus" "$limits" busy & else "$limits" busy & fi
    busy_pids="$busy_pids $!"
  done
  sleep 1
  echo
  echo "A busy machine: $((processors - 1)) processes keeping a processor busy each on ${busy_cpus:-all} $processors processors${busy_cpus:+ (taskset -c $busy_cpus)}, -tf 2000 beside them (fastest of $repeat; load average $(cut -d ' ' -f 1-3 /proc/loadavg)):"
  echo
  echo "| run | wall (s) | user (s) | sys (s) | / one thread | bytes |"
  echo "|---|---:|---:|---:|---:|---|"
  one=$(bound_best "$busy_cpus" "" 2000) || exit 1
  read -r one_wall _ _ _ <<<"$one"
  for threads in "" auto 2 8; do
    if [ -z "$threads" ]; then run=$one; same="-"; else
      run=$(bound_best "$busy_cpus" "$threads" 2000) || exit 1
      same=$(same_bytes "$busy_cpus" "$threads" 2000)
    fi
    read -r wall user sys _ <<<"$run"
    awk -v l="${threads:-one thread}" -v w="$wall" -v u="$user" -v s="$sys" -v o="$one_wall" -v b="$same" 'BEGIN {
      printf "| %s | %.3f | %.2f | %.2f | %.2f | %s |\n", (l == "one thread" ? l : "TRELVANE_THREADS=" l), w, u, s, w / o, b }'
  done
  kill $busy_pids 2>/dev/null || true
  wait $busy_pids 2>/dev/null || true
  busy_pids=""
fi

if wants restricted; then
  echo
  echo "Restricted processors: -tf 1000 under taskset, against one thread under the same (fastest of $repeat):"
  echo
  echo "| taskset -c | run | wall (s) | / one thread |"
  echo "|---|---|---:|---:|"
  for cpus in 0 0-3; do
    [ "$(count_cpus "$cpus")" -ge 1 ] || continue
    [ "$cpus" = 0-3 ] && [ "$(count_cpus "$cpus")" -lt 4 ] && continue
    one=$(bound_best "$cpus" "" 1000) || exit 1
    read -r one_wall _ _ _ <<<"$one"
    for threads in "" auto 2 4 8 64; do
      if [ -z "$threads" ]; then run=$one; else run=$(bound_best "$cpus" "$threads" 1000) || exit 1; fi
      read -r wall _ _ _ <<<"$run"
      awk -v c="$cpus" -v l="${threads:-one thread}" -v w="$wall" -v o="$one_wall" 'BEGIN {
        printf "| %s | %s | %.3f | %.2f |\n", c, (l == "one thread" ? l : "TRELVANE_THREADS=" l), w, w / o }'
    done
  done
fi

if wants endless; then
  seconds=${ENDLESS_SECONDS:-3}
  [ -x "$zvkdump" ] || { echo "no $zvkdump: build first" >&2; exit 1; }
  # Steps per second of one endless run on TRELVANE_THREADS=$1 ("" unset):
  # stopped by SIGINT after $seconds s, its steps read from the last time
  # "tout" holds (step k at k x 0.0002 s).
  endless_rate() {
    local run_dir last
    run_dir=$(mktemp -d "$scratch/endless.XXXXXX")
    (cd "$run_dir" && if [ -n "$1" ]; then export TRELVANE_THREADS=$1; fi;
     timeout -s INT "$seconds" "$program" -tf inf >/dev/null 2>&1 || true)
    last=$("$zvkdump" --csv tout "$run_dir/trelvane.zvk" | tail -n 1)
    rm -rf "$run_dir"
    awk -v l="$last" -v s="$seconds" 'BEGIN { printf "%.0f", (l / 0.0002 + 1) / s }'
  }
  echo
  echo "Endless runs (-tf inf), steps per second over $seconds s, the most of $repeat (load average $(cut -d ' ' -f 1-3 /proc/loadavg)):"
  echo
  echo "| run | steps per second | ns per step | / one thread |"
  echo "|---|---:|---:|---:|"
  declare -A rate
  labels=("" 2 4 8 auto)
  for ((i = 0; i < repeat; i++)); do
    for threads in "${labels[@]}"; do
      r=$(endless_rate "$threads")
      key=${threads:-one}
      if [ -z "${rate[$key]:-}" ] || [ "$r" -gt "${rate[$key]}" ]; then rate[$key]=$r; fi
    done
  done
  for threads in "${labels[@]}"; do
    key=${threads:-one}
    awk -v l="${threads:-one thread}" -v r="${rate[$key]}" -v o="${rate[one]}" 'BEGIN {
      printf "| %s | %.3g | %.1f | %.2f |\n", (l == "one thread" ? l : "TRELVANE_THREADS=" l), r, 1e9 / r, r / o }'
  done
fi
