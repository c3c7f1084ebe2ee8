#!/usr/bin/env python3
"""The Monte Carlo ensemble of trelvane's model as a numpy user writes it.

The pulse train (period 2 samples, width 1, amplitude 1), its copy delayed by
50 samples and its copy through the 101-tap filter (scipy's lfilter) do not
depend on the random gains, so they are computed once in each process of the
pool. Each run then draws its two gains with numpy's generator, seeded by the
run number, and forms the weighted sum y = w1 x delayed + filtered x w2. The
runs are cut into chunks, a chunk a task of a multiprocessing pool of one
process per processor.

Without --files the runs stay in memory: each task reduces its runs to their
mean power, which the parent adds up. With --files DIR each run goes into a
.npy file of its own, DIR/run_K.npy, a 2 x samples array of y and w2.

The filter's taps are read from a file of trelvane's (its trelvaneRun
record), so that the script filters with the program's own taps:
    trelvane -tf 0 -run 1 -o taps.zvk
    bench/ensemble_numpy.py --taps taps.zvk --runs 1000 --files out/
"""
import argparse
import multiprocessing as mp
import os
import sys

import numpy as np
import scipy.io
import scipy.signal

STEP = 0.0002  # seconds a step
DELAY = 50     # samples of the delay line


def init(steps, taps):
    global DELAYED, FILTERED
    pulse = (np.arange(steps) % 2 == 0).astype(float)
    DELAYED = np.concatenate([np.zeros(DELAY), pulse])[:steps]
    FILTERED = scipy.signal.lfilter(taps, [1.0], pulse)


def run_chunk(task):
    first, last, out_dir = task
    gain = np.sqrt(0.5)
    power = 0.0
    for k in range(first, last + 1):
        rng = np.random.default_rng(k)
        w1 = gain * rng.standard_normal(DELAYED.size)
        w2 = gain * rng.standard_normal(DELAYED.size)
        y = w1 * DELAYED + FILTERED * w2
        if out_dir is None:
            power += float(np.dot(y, y)) / y.size
        else:
            np.save(os.path.join(out_dir, f"run_{k}.npy"), np.stack([y, w2]))
    return last - first + 1, power


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--taps", required=True,
                        help="a trelvane file with trelvaneRun (trelvane -tf 0 -run 1 -o FILE)")
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--tf", type=float, default=10.0, help="final time in seconds")
    parser.add_argument("--procs", type=int, default=os.cpu_count())
    parser.add_argument("--chunk", type=int, default=0,
                        help="runs a task (default: the runs over 4 tasks a process)")
    parser.add_argument("--files", metavar="DIR", help="one .npy file a run in DIR")
    args = parser.parse_args()
    taps = scipy.io.loadmat(args.taps, simplify_cells=True)["trelvaneRun"]["filterNum"]
    steps = int(np.floor(args.tf / STEP + 1e-9)) + 1
    chunk = args.chunk or max(1, args.runs // (4 * args.procs))
    tasks = [(a, min(a + chunk - 1, args.runs), args.files)
             for a in range(1, args.runs + 1, chunk)]
    with mp.Pool(args.procs, initializer=init, initargs=(steps, taps)) as pool:
        results = list(pool.imap_unordered(run_chunk, tasks))
    if sum(r[0] for r in results) != args.runs:
        return 1
    print(f"{args.runs} runs, mean power {sum(r[1] for r in results) / args.runs:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
