#!/usr/bin/env bash
# zvkdump on large files, side by side with reading them: the tree
# (`zvkdump FILE`) and the picture (`zvkdump --svg OUT.svg FILE...`) of
#   - one run's file of 800 MB (trelvane -tf 10000), as the program wrote it
#     and as a copy of it (see below);
#   - an ensemble file of 1000 realisations at -tf 10 (800 MB: 1000 columns
#     of 50001 rows, built from the runs' files by
#     build/bench/trelvane_ensemble_file);
#   - the picture of those 1000 runs' files given at once;
# each beside `cat FILE... > /dev/null`, the time it takes to read the
# same bytes from the page cache. The files are made once in a scratch
# folder (TMPDIR, else /tmp) and read once before the timing, so every
# command reads from memory. Each command runs REPEAT times, round-robin
# with the others so that a machine's load falls on all of them alike, and
# the median wall time (date +%s%N around the process) and the largest peak
# resident memory (GNU time) are kept. ZVKDUMP_BEFORE=PATH adds the same
# rows for another zvkdump, such as a build of an earlier version.
#
# What it showed (AMD EPYC, 15 processors shared with other work, load 3 to
# 4; medians of 5; "before" is zvkdump as it was, reading the whole file):
#
#   file                      command   before              after              cat
#   one run, -tf 10000,       tree      1.65 s, 764 MiB     0.085 s, 35 MiB    0.049 s
#   800 MB, as written        picture   7.35 s, 1146 MiB    0.095 s, 21 MiB
#   the same bytes, copied    tree      1.62 s, 764 MiB     0.084 s, 35 MiB    0.040 s
#                             picture   7.29 s, 1146 MiB    0.097 s, 21 MiB
#   ensemble, 1000 x 50001,   tree      1.64 s, 765 MiB     0.088 s, 33 MiB    0.032 s
#   800 MB                    picture   1.63 s, 766 MiB (*) 0.128 s, 30 MiB
#     on one thread           tree                          0.403 s, 33 MiB
#                             picture                       0.784 s, 28 MiB
#   1000 runs' files, 800 MB  picture   (one file only)     0.177 s, 54 MiB    0.113 s
#
# (*) one panel of all the values as one signal. The memory does not grow
# with the file or with the realisations of one file; several files take
# about 26 KB each for their structures besides (1000 files: the 54 MiB).
#
# The program writes its result file in small pieces at offsets, and the
# page cache then holds it in small pages, which take cat about twice as
# long to read as the same bytes copied (`cp`): the two rows of the single
# run show both. The tree keeps the statistics it always printed, bit for
# bit: each mean and sum of squared deviations is the plain sum in index
# order, a chain of additions that no thread can cut, the second waiting for
# the first's mean (about 40 ms per 50 million values each on this machine),
# so the tree's time is bounded by those two chains, not by reading; every
# other figure is computed in fixed groups combined in a fixed order, on the
# threads the machine has.
#
# Usage: bench/zvkdump_bench.sh [BUILD_DIR] [REPEAT]   (defaults: build, 5)
# Needs GNU time; about 3.5 GB of room in the scratch folder. Prints Markdown.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
repeat=${2:-5}
program=$build_dir/trelvane
zvkdump=$build_dir/zvkdump
ensemble=$build_dir/bench/trelvane_ensemble_file
for tool in "$program" "$zvkdump" "$ensemble"; do
  [ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 1; }
before=${ZVKDUMP_BEFORE:-}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zvkdump_bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

echo "Making the files in $scratch ..." >&2
"$program" -tf 10000 -o run.zvk > /dev/null
cp run.zvk copy.zvk
mkdir runs
for k in $(seq 1 1000); do
  "$program" -run "$k" -tf 10 -o "runs/run_$(printf %04d "$k").zvk" > /dev/null
done
"$ensemble" ensemble.zvk runs/run_*.zvk
cat run.zvk copy.zvk ensemble.zvk runs/* > /dev/null

# One timed run of "$@": prints "seconds peak_kib".
one() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -o time.txt -f %M "$@" > /dev/null 2> /dev/null || true
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 ))e-6 $(tail -n 1 time.txt)"
}

# The rows: a label and a command line each.
labels=()
commands=()
row() { labels+=("$1"); commands+=("$2"); }
for f in run copy ensemble; do
  row "$f.zvk: cat" "cat $f.zvk"
  row "$f.zvk: tree" "$zvkdump $f.zvk"
  row "$f.zvk: picture" "$zvkdump --svg out.svg $f.zvk"
  if [ -n "$before" ]; then
    row "$f.zvk: tree, before" "$before $f.zvk"
    row "$f.zvk: picture, before" "$before --svg out.svg $f.zvk"
  fi
done
row "ensemble.zvk: tree, 1 thread" "env ZVKDUMP_THREADS=1 $zvkdump ensemble.zvk"
row "ensemble.zvk: picture, 1 thread" "env ZVKDUMP_THREADS=1 $zvkdump --svg out.svg ensemble.zvk"
row "1000 runs: cat" "sh -c 'exec cat runs/*'"
row "1000 runs: picture" "sh -c 'exec $zvkdump --svg out.svg runs/*'"

declare -A times
declare -A peaks
for r in $(seq 1 "$repeat"); do
  for i in "${!commands[@]}"; do
    read -r seconds kib < <(eval one ${commands[$i]})
    times[$i]="${times[$i]:-} $seconds"
    if [ "${kib:-0}" -gt "${peaks[$i]:-0}" ]; then peaks[$i]=$kib; fi
  done
done

median() {
  tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR] = $1} END {printf "%.3f", v[int((NR + 1) / 2)]}'
}

cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
echo "Measured on: ${cpu:-unknown processor}, $(nproc) processors usable;" \
  "median of $repeat runs; load average $(cut -d ' ' -f 1-3 /proc/loadavg)."
echo
echo "| what | wall (s) | peak memory (MiB) |"
echo "|---|---:|---:|"
for i in "${!commands[@]}"; do
  printf '| %s | %s | %d |\n' "${labels[$i]}" "$(echo "${times[$i]}" | median)" \
    $(( ${peaks[$i]:-0} / 1024 ))
done
