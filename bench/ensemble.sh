#!/usr/bin/env bash
# A Monte Carlo ensemble of 1000 realisations at -tf 10, made side by side
# in one run on every core of the machine by:
#   - trelvane into one ensemble file (-run 1-1000 -j N -o ens.zvk);
#   - trelvane into a file per run (-run 1-1000 -j N -o run_%d.zvk);
#   - a process per run, N at a time (xargs -P N trelvane -run K -o run_K.zvk),
#     with the program of BEFORE= too when it is given (an older build);
#   - the numpy script a user writes instead (bench/ensemble_numpy.py: the
#     deterministic paths once, numpy's generator for the gains, chunks of
#     runs over a multiprocessing pool), in memory and with a .npy file per run;
# into a folder on tmpfs (/dev/shm) and a folder on the disk (TMPDIR, else
# /tmp). The commands go round-robin, REPEAT rounds, each in a fresh folder
# that is removed afterwards (the removal is not timed), and the median wall
# time of each is printed with its ratio to the numpy script's and its peak
# memory (GNU time). Then the ensemble file at 8 threads for its peak memory,
# and -tf 10000 on one thread against the bare loop (build/bench/trelvane_bare).
#
# Usage: bench/ensemble.sh [BUILD_DIR] [REPEAT]   (defaults: build, 5)
#        BEFORE=/path/to/older/trelvane bench/ensemble.sh build 5
# Needs GNU time, xargs and python3 with numpy and scipy (PYTHON= to choose one).
# Prints Markdown on standard output.
set -euo pipefail

build_dir=${1:-build}
repeat=${2:-5}
program=$(cd "$build_dir" && pwd)/trelvane
bare=$(cd "$build_dir" && pwd)/bench/trelvane_bare
numpy_script=$(cd "$(dirname "$0")" && pwd)/ensemble_numpy.py
python=${PYTHON:-python3}
before=${BEFORE:-}
runs=${RUNS:-1000}
threads=$(nproc)
[ -x "$program" ] || { echo "no program at $program: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 1; }
"$python" -c 'import numpy, scipy' 2>/dev/null || {
  echo "needs $python with numpy and scipy (PYTHON= names another)" >&2; exit 1; }

shm=$(mktemp -d /dev/shm/trelvane_ensemble.XXXXXX)
disk=$(mktemp -d "${TMPDIR:-/tmp}/trelvane_ensemble.XXXXXX")
cleanup() { rm -rf "$shm" "$disk"; }
trap cleanup EXIT
"$program" -tf 0 -run 1 -o "$shm/taps.zvk" > /dev/null
cp "$shm/taps.zvk" "$disk/taps.zvk"

cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
echo "Measured on: ${cpu:-unknown processor}, $threads cores; $runs realisations at -tf 10;" \
  "median of $repeat rounds; load average $(cut -d ' ' -f 1-3 /proc/loadavg)."

# The commands, each run in a fresh folder as its working folder; $taps is
# the taps file of the folder's file system.
labels=("trelvane, ensemble file" "trelvane, file per run" "xargs -P, a process per run")
commands=("$program -run 1-$runs -j $threads -o ens.zvk"
  "$program -run 1-$runs -j $threads -o run_%d.zvk"
  "sh -c 'seq 1 $runs | xargs -P $threads -I{} $program -run {} -o run_{}.zvk'")
if [ -n "$before" ]; then
  labels+=("xargs -P, the program before")
  commands+=("sh -c 'seq 1 $runs | xargs -P $threads -I{} $before -run {} -o run_{}.zvk'")
fi
labels+=("numpy, in memory" "numpy, a .npy file per run")
commands+=("$python $numpy_script --taps TAPS --runs $runs --procs $threads"
  "$python $numpy_script --taps TAPS --runs $runs --procs $threads --files .")

# One run of command $2 in a fresh folder under $1: "wall_seconds rss_kib".
one_run() {
  local where=$1 command=${2//TAPS/$1/taps.zvk} dir start end
  dir=$(mktemp -d "$where/run.XXXXXX")
  # What the command before left to write back is written now, untimed, so
  # that no command pays for another's (the numpy script syncs nothing).
  sync
  start=$(date +%s%N)
  (cd "$dir" && eval "/usr/bin/time -f %M -o time.txt $command" > /dev/null)
  end=$(date +%s%N)
  local rss
  rss=$(tail -n 1 "$dir/time.txt")
  rm -rf "$dir"
  awk -v a="$start" -v b="$end" -v r="$rss" 'BEGIN { printf "%.4f %s\n", (b - a) / 1e9, r }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for where in "$shm" "$disk"; do
  fs=$(df --output=fstype "$where" | tail -n 1)
  declare -A walls=() rsss=()
  for ((round = 0; round < repeat; round++)); do
    for k in "${!commands[@]}"; do
      read -r wall rss <<<"$(one_run "$where" "${commands[$k]}")"
      walls[$k]+="$wall "
      rsss[$k]="$rss"
    done
  done
  numpy_files=$((${#commands[@]} - 1))
  numpy_memory=$((${#commands[@]} - 2))
  files_median=$(tr ' ' '\n' <<<"${walls[$numpy_files]}" | grep . | median)
  memory_median=$(tr ' ' '\n' <<<"${walls[$numpy_memory]}" | grep . | median)
  echo
  echo "Files on $fs ($where):"
  echo
  echo "| command | wall (s), median | / numpy with files | / numpy in memory | peak RSS (MiB) |"
  echo "|---|---:|---:|---:|---:|"
  for k in "${!commands[@]}"; do
    m=$(tr ' ' '\n' <<<"${walls[$k]}" | grep . | median)
    awk -v l="${labels[$k]}" -v m="$m" -v f="$files_median" -v n="$memory_median" -v r="${rsss[$k]}" \
      'BEGIN { printf "| %s | %.3f | %.2f | %.2f | %.1f |\n", l, m, m / f, m / n, r / 1024 }'
  done
  unset walls rsss
done

echo
echo "Peak memory of the ensemble file on 8 threads (tmpfs):"
read -r wall rss <<<"$(one_run "$shm" "$program -run 1-$runs -j 8 -o ens.zvk")"
awk -v w="$wall" -v r="$rss" 'BEGIN { printf "%.3f s, %.1f MiB\n", w, r / 1024 }'

if [ -x "$bare" ]; then
  echo
  echo "-tf 10000 on one thread against the bare loop (tmpfs, median of $repeat):"
  t=() b=()
  bytes=$((2016 + 8 * 1000 + 16 * 50000001))  # the file of -tf 10000 (trelvane-file(5), LAYOUT)
  for ((round = 0; round < repeat; round++)); do
    read -r wall _ <<<"$(one_run "$shm" "$program -tf 10000")"
    t+=("$wall")
    read -r wall _ <<<"$(one_run "$shm" "$bare 10000 $bytes trelvane.zvk")"
    b+=("$wall")
  done
  tm=$(printf '%s\n' "${t[@]}" | median)
  bm=$(printf '%s\n' "${b[@]}" | median)
  awk -v t="$tm" -v b="$bm" 'BEGIN { printf "trelvane %.3f s, bare loop %.3f s: %.2f\n", t, b, t / b }'
fi
