// Command line of zvkdump, kept apart from main so that tests can run the
// whole program in-process with their own output streams.
//
//   zvkdump FILE                      the tree of every variable
//   zvkdump --csv PATH [--column K] FILE
//                                     one numeric array (or a column) as CSV on out
//   zvkdump --svg OUT.svg FILE...     a picture of every logged signal, of one
//                                     run or of an ensemble (several files of one
//                                     shape are one ensemble)
//   zvkdump --help                    usage on out
//   zvkdump --version                 the version on out
//
// Returns the exit status: 0 on success, 1 after a one-line message on err
// (a faulty file or output), 2 for a faulty command line (one line saying
// what is wrong, then the usage, on err).
#ifndef ZVKDUMP_CLI_H
#define ZVKDUMP_CLI_H

#include <cstdio>

int zd_Run(int argc, char** argv, FILE* out, FILE* err);

#endif
