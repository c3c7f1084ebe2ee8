#!/usr/bin/env bash
# zvkdump on large files, side by side with reading them: the tree
# (`zvkdump FILE`) and the picture (`zvkdump --svg OUT.svg FILE...`) of
#   - one run's file of 800 MB (trelvane -tf 10000), as the program wrote it
#     and as a copy of it (see below);
#   - an ensemble file of 1000 realisations at -tf 10 (800 MB: 1000 columns
#     of 50001 rows, trelvane -run 1-1000 -tf 10 -o ensemble.zvk);
#   - the picture of the same 1000 runs' files given at once (-o
#     runs/run_%d.zvk, renumbered to four digits so that runs/* is in order);
# each beside `cat FILE... > /dev/null`, the time it takes to read the
# same bytes from the page cache. The files are made once in a scratch
# folder (TMPDIR, else /tmp) and read once before the timing, so every
# command reads from memory. Each command runs REPEAT times, round-robin
# with the others so that a machine's load falls on all of them alike, and
# the median wall time (date +%s%N around the process) and the largest peak
# resident memory (GNU time) are kept. ZVKDUMP_BEFORE=PATH adds the same
# rows for another zvkdump, such as a build of an earlier version.
#
# What it showed (AMD EPYC, 15 processors shared with other work, load
# about 1; medians of 7; "before" is zvkdump 1.2.0, whose tree summed in
# index order in two passes and whose picture read blocks of 8 MB that
# other threads then read back; its one-thread rows by the same commands):
#
#   file                      command   before             after              cat
#   one run, -tf 10000,       tree      0.083 s, 34 MiB    0.033 s, 11 MiB    0.046 s
#   800 MB, as written        picture   0.092 s, 20 MiB    0.052 s, 16 MiB
#   the same bytes, copied    tree      0.084 s, 34 MiB    0.032 s, 11 MiB    0.034 s
#                             picture   0.096 s, 20 MiB    0.052 s, 16 MiB
#   ensemble, 1000 x 50001,   tree      0.088 s, 32 MiB    0.032 s, 9 MiB     0.042 s
#   800 MB                    picture   0.128 s, 29 MiB    0.066 s, 22 MiB
#     on one thread           tree      0.490 s, 33 MiB    0.318 s, 4 MiB
#                             picture   0.842 s, 28 MiB    0.419 s, 14 MiB
#   1000 runs' files, 800 MB  picture   0.182 s, 54 MiB    0.127 s, 47 MiB    0.099 s
#     (each further file kept by its values' places: 0.113 s, 24 MiB; cat 0.098 s)
#
# Every row is within twice cat's time, the tree within cat's. The memory
# does not grow with the file or with the realisations of one file;
# several files took about 26 KB each for their structures besides, and
# now, each further file kept by its values' places only, about 2 KB.
#
# The program writes its result file in small pieces at offsets, and the
# page cache then holds it in small pages, which take cat longer to read
# than the same bytes copied (`cp`): the two rows of the single run show
# both. Both views read each value once, in pieces of at most 512 KB that
# the thread which read a piece computes while it is in its cache: the
# tree's sums are exact (zvkdump_stats.h), so any thread may take any
# piece; the picture's figures are fixed combinations of fixed groups of
# rows and realisations (zvkdump_analysis.h). On one thread (perf) the
# picture of the ensemble spends 20% of its time in the histogram (a count
# per value), 19% splitting the groups into the clusters and the rest, 18%
# reading (the kernel's copy), 12% on the rows' moments across the
# realisations, 9% on the groups' moments, 7% on the co-moments of the 64
# sampled realisations and 6% on the spectrum's 2048 transforms.
#
# Usage: bench/zvkdump_bench.sh [BUILD_DIR] [REPEAT]   (defaults: build, 5)
# Needs GNU time; about 3.5 GB of room in the scratch folder. Prints Markdown.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
repeat=${2:-5}
program=$build_dir/trelvane
zvkdump=$build_dir/zvkdump
for tool in "$program" "$zvkdump"; do
  [ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 1; }
before=${ZVKDUMP_BEFORE:-}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zvkdump_bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

echo "Making the files in $scratch ..." >&2
"$program" -q -tf 10000 -o run.zvk
cp run.zvk copy.zvk
"$program" -q -run 1-1000 -tf 10 -o ensemble.zvk
mkdir runs
"$program" -q -run 1-1000 -tf 10 -o runs/run_%d.zvk
# Numbered to four digits, so that runs/* gives them in run order.
for k in $(seq 1 999); do
  mv "runs/run_$k.zvk" "runs/run_$(printf %04d "$k").zvk"
done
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
if [ -n "$before" ]; then
  row "1000 runs: picture, before" "sh -c 'exec $before --svg out.svg runs/*'"
fi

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
