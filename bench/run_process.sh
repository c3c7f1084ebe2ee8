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
# Usage: bench/run_process.sh [BUILD_DIR] [REPEAT]   (defaults: build, 3)
# Prints Markdown on standard output.
set -euo pipefail

build_dir=${1:-build}
repeat=${2:-3}
program=$(cd "$build_dir" && pwd)/trelvane
[ -x "$program" ] || { echo "no program at $program: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 1; }

if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
scratch=$(mktemp -d "$base/trelvane_runs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
echo "Measured on: ${cpu:-unknown processor}, $(nproc --all) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB memory; result files on $(df --output=fstype "$scratch" | tail -n 1) ($base); fastest of $repeat runs each."
echo
echo "| -tf | steps | wall (s) | user (s) | sys (s) | peak RSS (MiB) | logging buffers (MiB) | RSS - buffers (MiB) | wall per step (ns) | CPU per step (ns) |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"

declare -A per_step rss_over
for tf in 10 100 1000 10000; do
  steps=$(awk -v tf="$tf" 'BEGIN { printf "%d", tf / 0.0002 + 1 + 0.5 }')
  best=""
  for ((i = 0; i < repeat; i++)); do
    run_dir="$scratch/tf$tf.$i"
    mkdir "$run_dir"
    start_ns=$(date +%s%N)
    (cd "$run_dir" && /usr/bin/time -f "%U %S %M" -o "$run_dir/time.txt" "$program" -tf "$tf" >/dev/null)
    end_ns=$(date +%s%N)
    [ -s "$run_dir/trelvane.zvk" ] || { echo "-tf $tf left no result file" >&2; exit 1; }
    read -r user sys rss_kib <"$run_dir/time.txt"
    wall=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
    if [ -z "$best" ] || awk -v a="$wall" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best="$wall $user $sys $rss_kib"
    fi
    rm -rf "$run_dir"
  done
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
