// A crash explorer for the tests: from the record of the file calls a
// process made, it builds the states a crash (a power cut, a kernel panic)
// between any two of those calls may leave on the disk, and checks what
// stands under one name in each: exactly the file that was there before,
// or exactly the complete new one.
//
// The rules are those of a journalling file system in ordered mode, taken at
// their weakest where such file systems differ (crash_explorer.cpp says
// exactly which). It is written from those rules and the calls' meaning
// alone and shares no code with the program or zvkdump. The record it reads
// is the file-call witness's (tests/witness), taken as the C library
// received the calls, outside the program's own code.
#ifndef TRELVANE_TESTS_CRASH_EXPLORER_H
#define TRELVANE_TESTS_CRASH_EXPLORER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace crash {

enum class Call { Create, OpenAppend, OpenFolder, Write, Truncate, Sync, Close, Rename, Remove };

// One call as it reached the system. OpenAppend is any open of a file that
// is not an exclusive create: of the file under the name, or a new one.
struct Op {
  Call call = Call::Close;
  int handle = -1;            // the descriptor it was made on; -1 for a call on names
  std::string path, path2;    // create and the opens, rename's source and target, remove
  int64_t offset = 0;         // write: where; truncate: the new size
  int64_t result = 0;         // -1 a failure; write: the bytes written; opens: the descriptor
  std::vector<uint8_t> data;  // write: the bytes that went out
};

// Reads a record of file calls: the witness's (its format is in
// tests/witness/witness.cpp; the test build's own TRELVANE_FILE_RECORD is
// the same); false with `error` set when it is malformed.
bool readRecord(const std::string& path, std::vector<Op>* ops, std::string* error);

// The witness library where this build can preload it; nullptr where it
// cannot, with *why saying why not.
const char* witnessLibrary(std::string* why);

// Makes `options` run with the witness preloaded, recording into `record`.
void preloadWitness(RunOptions* options, const std::string& record);

// A run of the program with the witness preloaded (witnessLibrary must
// give one), and the record of its file calls.
struct WitnessedRun {
  ProgramRun run;
  std::vector<Op> ops;
  std::string error;  // the record is missing or malformed
};
WitnessedRun runWitnessed(const std::vector<std::string>& args, RunOptions options);

// A name as the witness writes it: the real path of its folder and its last part.
std::string resolvedName(const std::string& folder, const std::string& name);

// What the name must hold.
struct Expectation {
  std::string path;               // the name, as the process spelled it
  bool previousPresent = false;   // something stood under it before the calls (synced)
  std::vector<uint8_t> previous;  // its bytes
  bool committed = false;         // the process said the new file is there when it ended
  std::vector<uint8_t> complete;  // the complete new file, as it read back after the process
};

// How far to go: within these bounds every crash point and every state is
// explored; beyond them a sample drawn with `seed`.
struct Limits {
  size_t maxCrashPoints = 2000;    // more points than this: the first and last ones and a sample
  size_t maxStatesPerFile = 4096;  // more contents of one file at one point: a sample of
  size_t sampledStates = 64;       //   this many, the two extremes among them
  uint64_t seed = 23;
};

struct Findings {
  size_t calls = 0;           // calls in the record
  size_t crashPoints = 0;     // points between calls (before the first and after the last too)
  size_t pointsExplored = 0;  // all of them, or a sample
  size_t states = 0;          // states built and checked
  bool pointsSampled = false;
  bool statesSampled = false;  // some point had more contents than the limit
  size_t failures = 0;
  std::vector<std::string> examples;  // the first failures, described
  // The most unsynced 4 KB pieces that files other than the one under the
  // name had at one point explored: each combination of them is another
  // disk, and the same state to the check, which reads none of them.
  size_t piecesBeside = 0;

  // One line: the counts, how they were explored (with the seed) and what was found.
  std::string summary(const Limits& limits) const;
};

// Every crash state of the record, checked against `expected`. A state
// passes when the name holds the previous file (or, where there was none,
// nothing) or a file whose bytes are exactly the complete new one; once the
// process has said its file is there (after the last call) only the new one
// passes. The state with every call kept must hold what the process left,
// which shows the record holds every byte of it.
Findings explore(const std::vector<Op>& ops, const Expectation& expected, const Limits& limits);

// The order a commit of a new file under `path` needs: the file renamed
// over the name was synced after its last write and before the rename, and
// the folder synced after the rename. Empty when the record keeps it, else
// what is wrong; a record without a rename over the name is wrong too.
std::string commitOrderFault(const std::vector<Op>& ops, const std::string& path);

// True when the record renames nothing over `path`.
bool neverRenamedOver(const std::vector<Op>& ops, const std::string& path);

}  // namespace crash

#endif
