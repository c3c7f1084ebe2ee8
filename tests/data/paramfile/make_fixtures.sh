#!/bin/sh
# Writes the parameter files of paramfile_test with the tools users save
# parameters with, so that the tests read what those tools really write.
# The files are committed; the tests need neither tool. Made with GNU
# Octave 7.3.0 and SciPy 1.10.1 (Debian 12 packages):
#   scipy_params.zvk             savemat of noise1Seed = 7 (a Python int:
#                                int64), gain2 = 0.5, delayLength =
#                                int32(12), pulseWidth = float32(2) and
#                                filterNum[k] = (k - 50) / 64, k = 0 ... 100
#                                (a 1-D array: saved 1 x 101)
#   scipy_params_compressed.zvk  the same, do_compression=True
#   octave_params.zvk            save -v6 of noise2Seed = 9, bias1 = -0.25,
#                                pulsePeriod = int32(3), pulseAmplitude =
#                                single(2.5) and filterNum(k) = (51 - k) / 128,
#                                k = 1 ... 101, a 101 x 1 column
#   octave_params_v7.zvk         the same, save -v7 (compressed)
# Each file's 116-byte header text (the tool's name, version and the date)
# is then set to a fixed text naming the tool, so that the files do not
# change with the day they are made; every other byte is the tool's.
# Run from anywhere: sh tests/data/paramfile/make_fixtures.sh
set -eu
cd "$(dirname "$0")"
# Octave 7 may print "error: ignoring const execution_exception& while
# preparing to exit" as it ends; the files are complete by then.
octave --no-gui --quiet --norc --eval "
  noise2Seed = 9;
  bias1 = -0.25;
  pulsePeriod = int32(3);
  pulseAmplitude = single(2.5);
  filterNum = ((50:-1:-50) / 128)';
  save('-v6', 'octave_params.zvk', 'noise2Seed', 'bias1', 'pulsePeriod', 'pulseAmplitude', 'filterNum');
  save('-v7', 'octave_params_v7.zvk', 'noise2Seed', 'bias1', 'pulsePeriod', 'pulseAmplitude', 'filterNum');
"
/usr/bin/python3 - <<'PYTHON'
import numpy as np
import scipy.io

params = {"noise1Seed": 7, "gain2": 0.5, "delayLength": np.int32(12),
          "pulseWidth": np.float32(2.0), "filterNum": (np.arange(101) - 50) / 64.0}
scipy.io.savemat("scipy_params.zvk", params)
scipy.io.savemat("scipy_params_compressed.zvk", params, do_compression=True)

for name, tool in [("octave_params.zvk", "GNU Octave 7.3.0"),
                   ("octave_params_v7.zvk", "GNU Octave 7.3.0"),
                   ("scipy_params.zvk", "SciPy 1.10.1"),
                   ("scipy_params_compressed.zvk", "SciPy 1.10.1")]:
    with open(name, "r+b") as f:
        f.write(("Level-5 parameter file of paramfile_test, written by " + tool).ljust(116).encode())
PYTHON
