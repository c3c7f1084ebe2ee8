#!/usr/bin/env bash
# What looking for logged values that are not finite costs a whole run: the
# test build (tests/trelvane_faultable) at -tf 10000 on one thread, with the
# look off as a run whose parameters keep its values finite has it (every
# parameter within +-1e60, the default ones among them) and on as any other
# run has it (TRELVANE_LOOK_FOR_NON_FINITE=1), the same binary both ways so
# that nothing but the look differs; the result files on /dev/shm when
# there is one. With a second build folder, the program of each is timed
# too (default runs, which look at nothing), their ratio the cost of
# everything else a change brought.
#
# Usage: bench/nonfinite_cost.sh [BUILD_DIR] [OTHER_BUILD_DIR]   (needs hyperfine)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
faultable=$build_dir/tests/trelvane_faultable
[ -x "$faultable" ] || { echo "no test build at $faultable: build the tests first" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "needs hyperfine" >&2; exit 1; }

if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
scratch=$(mktemp -d "$base/trelvane_nonfinite.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

hyperfine --warmup 2 --runs 21 \
  -n "look off" "TRELVANE_LOOK_FOR_NON_FINITE=0 $faultable -tf 10000 -o off.zvk" \
  -n "look on" "TRELVANE_LOOK_FOR_NON_FINITE=1 $faultable -tf 10000 -o on.zvk"

if [ $# -ge 2 ]; then
  other=$(cd "$2" && pwd)/trelvane
  hyperfine --warmup 2 --runs 21 \
    -n "$build_dir" "$build_dir/trelvane -tf 10000 -o this.zvk" \
    -n "$other" "$other -tf 10000 -o other.zvk"
fi
