#!/usr/bin/env bash
# Whole-program runs: the built trelvane at final times 10, 100, 1000 and
# 10000 s, each in a fresh folder on a memory-backed file system when there
# is one (/dev/shm), so that writing the result file measures the program and
# not a disk. The wall time is read around the run in nanoseconds; GNU time
# gives user and system time (10 ms resolution) and the peak resident memory.
# Each final time runs REPEAT times and the fastest run is kept.
#
# The table compares the peak memory with the logging buffers (8 bytes per
# step for each of the two logging points, 8,000 bytes for the 1000-row
# "tout") and gives the cost per step, so that linear growth can be read off.
#
# A second table times the program with its blocks on 1, 2, 4, 8 and all
# cores (TRELVANE_THREADS) against the bare loop as a process of its own
# (build/bench/trelvane_bare: the same arithmetic per step, writing as many
# bytes), at -tf 1000 and 10000, with the result files on tmpfs and on the
# disk (TMPDIR, else /tmp), next to the physical limits: one write() of the
# file's bytes, and the first touch of as much fresh memory as the logging
# buffers hold (build/bench/trelvane_limits). Its runs go round-robin over
# the bare loop and the thread counts, each keeping its fastest.
#
# Usage: bench/run_process.sh [BUILD_DIR] [REPEAT]   (defaults: build, 3)
# Prints Markdown on standard output.
set -euo pipefail

build_dir=${1:-build}
repeat=${2:-3}
program=$(cd "$build_dir" && pwd)/trelvane
[ -x "$program" ] || { echo "no program at $program: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 1; }

bare=$(cd "$build_dir" && pwd)/bench/trelvane_bare
limits=$(cd "$build_dir" && pwd)/bench/trelvane_limits

if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
scratch=$(mktemp -d "$base/trelvane_runs.XXXXXX")
disk_scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelvane_runs.XXXXXX")
trap 'rm -rf "$scratch" "$disk_scratch"' EXIT

cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
echo "Measured on: ${cpu:-unknown processor}, $(nproc --all) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB memory; result files on $(df --output=fstype "$scratch" | tail -n 1) ($base); fastest of $repeat runs each."
echo
echo "| -tf | steps | wall (s) | user (s) | sys (s) | peak RSS (MiB) | logging buffers (MiB) | RSS - buffers (MiB) | wall per step (ns) | CPU per step (ns) |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"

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

declare -A per_step rss_over
for tf in 10 100 1000 10000; do
  steps=$(awk -v tf="$tf" 'BEGIN { printf "%d", tf / 0.0002 + 1 + 0.5 }')
  best=$(best_run "$scratch" "" "$program" -tf "$tf") || exit 1
  read -r wall user sys rss_kib <<<"$best"
  row=$(awk -v tf="$tf" -v n="$steps" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss_kib" 'BEGIN {
    mib = 1048576; buffers = 16 * n + 8000; rss = r * 1024
    printf "| %s | %d | %.3f | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f | %.1f |", tf, n, w, u, s,
           rss / mib, buffers / mib, (rss - buffers) / mib, w / n * 1e9, (u + s) / n * 1e9 }')
  echo "$row"
  per_step[$tf]=$(awk -v n="$steps" -v w="$wall" 'BEGIN { printf "%.3f", w / n * 1e9 }')
  rss_over[$tf]=$(awk -v n="$steps" -v r="$rss_kib" 'BEGIN { printf "%.1f", (r * 1024 - 16 * n - 8000) / 1048576 }')
done

echo
awk -v a="${per_step[1000]}" -v b="${per_step[10000]}" 'BEGIN {
  printf "Cost per step at -tf 10000 / at -tf 1000 = %.3f (target: within 10 %%).\n", b / a }'
echo "Peak RSS above the logging buffers: ${rss_over[1000]} MiB at -tf 1000, ${rss_over[10000]} MiB at -tf 10000 (target: at most 8 MiB)."

[ -x "$bare" ] && [ -x "$limits" ] || { echo "no $bare or $limits: build first" >&2; exit 1; }


echo
echo "Blocks and threads against the bare loop as a process (fastest of $repeat; $(nproc) cores for auto):"
echo
echo "| -tf | files on | run | wall (s) | / bare loop | peak RSS (MiB) |"
echo "|---:|---|---|---:|---:|---:|"
for tf in 1000 10000; do
  steps=$(awk -v tf="$tf" 'BEGIN { printf "%d", tf / 0.0002 + 1 + 0.5 }')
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
    buffers=$((16 * steps + 8000))
    first_touch=$(for ((i = 0; i < repeat; i++)); do "$limits" touch "$buffers"; done | sort -n | head -n 1)
    awk -v tf="$tf" -v fs="$fs" -v w="$one_write" -v t="$first_touch" -v n="$bytes" -v m="$buffers" -v b="$bare_wall" 'BEGIN {
      printf "| %s | %s | limit: one write() of %d bytes | %.3f | %.2f | |\n", tf, fs, n, w, w / b
      printf "| %s | %s | limit: first touch of %d bytes | %.3f | %.2f | |\n", tf, fs, m, t, t / b }'
  done
done
