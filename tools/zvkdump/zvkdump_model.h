// What zvkdump knows of the program's own files, for the picture to speak
// of them as what they are.
//
// A file is the program's when it holds the two structures the program logs
// its signals in, RayleighPDFOutput and AWGN, with the block names the
// program gives them. Its signals then have names ("channel output y =
// w1·d + h·w2", "random gain w2") and the picture knows how long the delay
// line and the filter take to fill. Its account of its making, trelvaneRun,
// when the file holds one, says which version, run(s), seeds and final time
// made it and which parameters differ from their defaults (the table below
// holds the defaults; the 101 taps of the filter are known by a hash of
// their bytes); a file of the program without it was made with every
// default. The theoretical mean and standard deviation of the gain w2 follow
// from its parameters.
#ifndef ZVKDUMP_MODEL_H
#define ZVKDUMP_MODEL_H

#include <cstddef>

#include "zvkdump_reader.h"

enum ZdSignalKind { ZD_SIGNAL_OTHER = 0, ZD_SIGNAL_OUTPUT, ZD_SIGNAL_GAIN };

// True when the file is one of the program's (see above).
bool zd_IsProgramFile(const ZdFile* file);

// What the signal at `path` of the file is.
ZdSignalKind zd_SignalKind(const ZdFile* file, const char* path);

// Its title ("channel output y = w1·d + h·w2"; NULL for other signals) and
// the label of its value axis ("value y (no unit)"; "value" for others).
const char* zd_SignalTitle(ZdSignalKind kind);
const char* zd_ValueLabel(ZdSignalKind kind);

// The making of a file (or of several files of one ensemble), as far as
// they say.
struct ZdMaking {
  bool programFile;  // the first file is one of the program's
  bool hasRecord;    // it holds trelvaneRun
  char version[80];
  double finalTime;
  double firstRun;  // of the runs, in file order
  double lastRun;
  size_t runs;           // runs counted (a 1 x K row counts K)
  bool runsConsecutive;  // they are firstRun, firstRun + 1, ...
  double noise1Seed;
  double noise2Seed;
  double startState1;  // of the first run
  double startState2;
  // The parameters off their defaults, "gain2 0.5, pulsePeriod 4".
  char changed[320];
  size_t nChanged;
  bool recordsDiffer;  // several files whose records differ beyond the runs
  // What the theory and the picture need, from the record or the defaults.
  double noise2Mean;
  double noise2StdDev;
  double gain2;
  double bias2;
  double delayLength;
};

// The making of `file`, its trelvaneRun read through a cursor.
void zd_ReadMaking(const ZdFile* file, ZdMaking* making);

// Adds the runs of a further file of the same ensemble (its own making),
// noting whether its record differs from the first's beyond the runs.
void zd_AddMaking(ZdMaking* making, const ZdMaking* further);

// The samples the delay line and the filter take to fill, before which the
// output holds their start values: the larger of the delay line's length
// and the filter's 100 steps of state. 0 for a file not of the program.
size_t zd_FillSamples(const ZdMaking* making);

// The theoretical mean and standard deviation of a signal, where its
// parameters give them (the gain w2: noise2Mean x gain2 + bias2 and
// |gain2| x noise2StdDev); false otherwise.
bool zd_Theory(const ZdMaking* making, ZdSignalKind kind, double* mean, double* std);

#endif
