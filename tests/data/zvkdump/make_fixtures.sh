#!/bin/sh
# Writes the fixtures of zvkdump_test with the tools users load result files
# with, so that the tests read what those tools really write. The files are
# committed; the tests need neither tool. Made with GNU Octave 7.3.0 and
# SciPy 1.10.1 (Debian 12 packages):
#   octave_char2x2.zvk            save -v6 of ['ab';'cd']: the array element
#                                 claims 52 bytes and holds 48
#   octave_char2x2_then_y.zvk     the same matrix, then a double y = 5
#   octave_struct_char2x2.zvk     a structure whose field a is that matrix
#   octave_struct_two_char2x2.zvk a structure of two such matrices and a
#                                 double, then y (8 bytes claimed beyond)
#   octave_char2x2_v7.zvk         the matrix saved compressed (save -v7)
#   scipy_subnormal_bin.zvk       x = zeros(16), x[-1] = 8e-308: histogram
#                                 bins of subnormal width
#   scipy_many_cells.zvk          compressed: a, then cell arrays of 100000,
#                                 40000 and 40000 empty matrices, then z
#   scipy_damaged_cells.zvk       compressed: cell arrays bad and good of
#                                 40000 empty matrices each, then z; the
#                                 last cell of bad is then given the class
#                                 99, which no reader knows, and bad
#                                 deflated again (Python's zlib)
# Each file's 116-byte header text (the tool's name, version and the date)
# is then set to a fixed text naming the tool, so that the files do not
# change with the day they are made; every other byte is the tool's, but
# for the damage said above.
# Run from anywhere: sh tests/data/zvkdump/make_fixtures.sh
set -eu
cd "$(dirname "$0")"
# Octave 7 may print "error: ignoring const execution_exception& while
# preparing to exit" as it ends; the files are complete by then.
octave --no-gui --quiet --norc --eval "
  x = ['ab'; 'cd'];
  save('-v6', 'octave_char2x2.zvk', 'x');
  y = 5;
  save('-v6', 'octave_char2x2_then_y.zvk', 'x', 'y');
  s.a = x;
  s.b = y;
  save('-v6', 'octave_struct_char2x2.zvk', 's');
  t.a = x;
  t.b = ['ef'; 'gh'];
  t.c = 1;
  save('-v6', 'octave_struct_two_char2x2.zvk', 't', 'y');
  save('-v7', 'octave_char2x2_v7.zvk', 'x');
"
/usr/bin/python3 - <<'PYTHON'
import struct
import zlib

import numpy as np
import scipy.io

x = np.zeros(16)
x[-1] = 8e-308
scipy.io.savemat("scipy_subnormal_bin.zvk", {"x": x})

def empty_cells(n):
    cells = np.empty((1, n), dtype=object)
    for i in range(n):
        cells[0, i] = np.zeros((0, 0))
    return cells

scipy.io.savemat("scipy_many_cells.zvk",
                 {"a": np.array([[1.0, 2.0, 3.0]]), "big": empty_cells(100000),
                  "c1": empty_cells(40000), "c2": empty_cells(40000), "z": np.array([[5.0]])},
                 do_compression=True)

# The first variable's inflated array ends with its last cell, whose flags
# word is 40 bytes before the end.
scipy.io.savemat("scipy_damaged_cells.zvk",
                 {"bad": empty_cells(40000), "good": empty_cells(40000), "z": np.array([[5.0]])},
                 do_compression=True)
with open("scipy_damaged_cells.zvk", "rb") as f:
    data = f.read()
size = struct.unpack("<I", data[132:136])[0]
inflated = bytearray(zlib.decompress(data[136:136 + size]))
inflated[-40] = 99
packed = zlib.compress(bytes(inflated), 9)
with open("scipy_damaged_cells.zvk", "wb") as f:
    f.write(data[:128] + struct.pack("<II", 15, len(packed)) + packed + data[136 + size:])

for name, tool in [("octave_char2x2.zvk", "GNU Octave 7.3.0"),
                   ("octave_char2x2_then_y.zvk", "GNU Octave 7.3.0"),
                   ("octave_struct_char2x2.zvk", "GNU Octave 7.3.0"),
                   ("octave_struct_two_char2x2.zvk", "GNU Octave 7.3.0"),
                   ("octave_char2x2_v7.zvk", "GNU Octave 7.3.0"),
                   ("scipy_subnormal_bin.zvk", "SciPy 1.10.1"),
                   ("scipy_many_cells.zvk", "SciPy 1.10.1"),
                   ("scipy_damaged_cells.zvk", "SciPy 1.10.1")]:
    with open(name, "r+b") as f:
        f.write(("Level-5 test file of zvkdump, written by " + tool).ljust(116).encode())
PYTHON
