// The program's files as zvkdump knows them: their signals' names, their
// account of their making and what follows from it.
#include "zvkdump_model.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "decimal/decimal.h"

namespace {

// zd_SignalKind compares whole paths with these two, so another spelling of a path makes the
// signal ZD_SIGNAL_OTHER.
const char kOutputPath[] = "RayleighPDFOutput.signals.values";
const char kGainPath[] = "AWGN.signals.values";

// The filter's state: 100 steps of the 101 taps.
const size_t kFilterFill = 100;

// The parameters of the model with their defaults, in the record's order.
struct Default {
  const char* name;
  double value;
};

// The values of the noise2 parameters, both seeds, gain2, bias2 and delayLength stand in
// applyDefaults too. Change them in both places, or a file without a record is judged by other
// defaults than one with a record.
const Default kDefaults[] = {{"noise1Mean", 0.0},           {"noise1StdDev", 1.0},
                             {"gain1", 0.7071067811865476}, {"bias1", 0.0},
                             {"noise2Mean", 0.0},           {"noise2StdDev", 1.0},
                             {"gain2", 0.7071067811865476}, {"bias2", 0.0},
                             {"pulseAmplitude", 1.0},       {"pulsePeriod", 2.0},
                             {"pulseWidth", 1.0},           {"delayLength", 50.0},
                             {"delayInitial", 0.0},         {"filterInitial", 0.0},
                             {"noise1Seed", 41.0},          {"noise2Seed", 41.0}};

// The FNV-1a hash of the default taps' 808 bytes, little-endian.
const uint64_t kDefaultTapsHash = 0xe88be26d44505ffdull;
// 101 taps of 8 bytes make the 808 bytes hashed above. Another default filter needs a new hash,
// and a new count here and in kFilterFill if its length differs.
const size_t kTaps = 101;

// The name comes with a length, so no terminator is relied on. Comparing lengths first keeps
// memcmp within both strings and tells "gain" from "gain1".
bool nameIs(const unsigned char* name, size_t length, const char* wanted) {
  return length == strlen(wanted) && memcmp(name, wanted, length) == 0;
}

// The first variable of that name wins; nullptr when there is none, which fieldOf accepts.
const ZdArray* variable(const ZdFile* file, const char* name) {
  for (size_t i = 0; i < file->nVars; i++) {
    if (nameIs(file->vars[i].name, file->vars[i].nameLength, name)) {
      return &file->vars[i];
    }
  }
  return nullptr;
}

// Field `name` of a 1 x 1 structure, or nullptr.
const ZdArray* fieldOf(const ZdArray* s, const char* name) {
  if (s == nullptr || s->kind != ZD_ARRAY_STRUCT || s->count != 1) {
    return nullptr;
  }
  for (size_t i = 0; i < s->nChildren; i++) {
    if (nameIs(s->children[i].label, s->children[i].labelLength, name)) {
      return &s->children[i];
    }
  }
  return nullptr;
}

// True when the character array a holds exactly `text`.
bool textIs(const ZdFile* file, const ZdArray* a, const char* text) {
  if (a == nullptr || a->kind != ZD_ARRAY_CHAR || a->count != strlen(text)) {
    return false;
  }
  // Codes are compared one at a time through the file. The cast keeps a byte above 0x7F from
  // turning negative before the comparison.
  for (size_t i = 0; i < a->count; i++) {
    if (zd_PartCode(file, &a->re, i) != static_cast<unsigned char>(text[i])) {
      return false;
    }
  }
  return true;
}

// Sets the values that zd_Theory, zd_FillSamples and zd_AddMaking use, so that they hold even when
// the file has no record or lacks a field.
void applyDefaults(ZdMaking* m) {
  m->noise1Seed = 41.0;
  m->noise2Seed = 41.0;
  m->noise2Mean = 0.0;
  m->noise2StdDev = 1.0;
  m->gain2 = 0.7071067811865476;
  m->bias2 = 0.0;
  m->delayLength = 50.0;
}

// The record's reading: a cursor and the values of one field.
struct RecordReader {
  const ZdFile* file;
  ZdCursor cursor;
  ZdMaking* making;
};

// Reads only real numeric arrays, and only within their count. The error text is dropped: callers
// learn just that there is no value and fall back on their own default.
bool readValues(RecordReader* r, const ZdArray* a, size_t first, size_t n, double* out) {
  ZdError err;
  return a->kind == ZD_ARRAY_NUMERIC && !a->isComplex && first + n <= a->count &&
         zd_ReadDoubles(&r->cursor, &a->re, first, n, out, &err);
}

// The runs of the record: one, or a row of them.
void readRuns(RecordReader* r, const ZdArray* a) {
  ZdMaking* m = r->making;
  double values[256];
  m->runs = 0;
  m->runsConsecutive = true;
  // Blocks of 256 keep the buffer on the stack however long the row is. lastRun carries over from
  // block to block, so a gap at a block's edge is noticed too.
  for (size_t first = 0; first < a->count; first += 256) {
    const size_t n = a->count - first < 256 ? a->count - first : 256;
    if (!readValues(r, a, first, n, values)) {
      // A row read in part counts as no runs, and zd_AddMaking then passes over its firstRun and
      // lastRun.
      m->runs = 0;
      return;
    }
    for (size_t i = 0; i < n; i++) {
      // Runs 5, 6, 7 give firstRun 5, lastRun 7 and runs 3, still consecutive; 5, 7 clears the
      // flag because 7 is not 5 + 1.
      if (m->runs == 0) {
        m->firstRun = values[i];
      } else if (values[i] != m->lastRun + 1.0) {
        m->runsConsecutive = false;
      }
      m->lastRun = values[i];
      m->runs++;
    }
  }
}

// Appends to a comma-separated list. The text in m->changed is always terminated, so at least one
// byte remains for snprintf; what does not fit is cut off, while nChanged still counts it.
void noteChange(ZdMaking* m, const char* text) {
  const size_t used = strlen(m->changed);
  snprintf(m->changed + used, sizeof m->changed - used, "%s%s", m->nChanged == 0 ? "" : ", ", text);
  m->nChanged++;
}

// The filter's taps: changed unless they are the default's 101.
void readTaps(RecordReader* r, const ZdArray* a) {
  double taps[kTaps];
  // The count is tested first, so the hash below only ever sees a completely filled buffer.
  bool same = a->count == kTaps && readValues(r, a, 0, kTaps, taps);
  if (same) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (double tap : taps) {
      uint64_t bits;
      memcpy(&bits, &tap, sizeof bits);
      for (int b = 0; b < 8; b++) {
        // Bytes are taken by shifting, lowest first, so the hash is the same on a host of either
        // byte order. It compares bits, not values: a tap of -0.0 in place of 0.0 counts as a
        // change.
        hash = (hash ^ ((bits >> (8 * b)) & 0xFF)) * 0x100000001b3ull;
      }
    }
    same = hash == kDefaultTapsHash;
  }
  if (!same) {
    char text[64];
    snprintf(text, sizeof text, "filterNum (%zu taps, not the Hilbert transformer's)", a->count);
    noteChange(r->making, text);
  }
}

// A parameter of the defaults' table: noted when it differs, kept for the
// theory when the picture needs it.
void readParameter(RecordReader* r, const ZdArray* a, const Default* d) {
  ZdMaking* m = r->making;
  double v = NAN;
  // A parameter that is no readable real scalar leaves the default in place and is not noted.
  if (a->count != 1 || !readValues(r, a, 0, 1, &v)) {
    return;
  }
  // Written as a negated equality, like the other NaN-aware tests here; a NaN is noted as a
  // change.
  if (!(v == d->value)) {
    char value[32];
    char text[96];
    dec_FormatShortest(value, sizeof value, v);
    snprintf(text, sizeof text, "%s %s", d->name, value);
    noteChange(m, text);
  }
  // The noise2 values, gain2 and bias2 feed zd_Theory, delayLength feeds zd_FillSamples, and
  // zd_AddMaking compares the seeds. The other parameters are only noted.
  double* kept = strcmp(d->name, "noise2Mean") == 0     ? &m->noise2Mean
                 : strcmp(d->name, "noise2StdDev") == 0 ? &m->noise2StdDev
                 : strcmp(d->name, "gain2") == 0        ? &m->gain2
                 : strcmp(d->name, "bias2") == 0        ? &m->bias2
                 : strcmp(d->name, "delayLength") == 0  ? &m->delayLength
                 : strcmp(d->name, "noise1Seed") == 0   ? &m->noise1Seed
                 : strcmp(d->name, "noise2Seed") == 0   ? &m->noise2Seed
                                                        : nullptr;
  if (kept != nullptr) {
    *kept = v;
  }
}

void readVersion(RecordReader* r, const ZdArray* a) {
  ZdMaking* m = r->making;
  size_t n = 0;
  // The bound n + 1 leaves room for the terminator, so a long version is cut. An array that is not
  // text gives an empty version.
  for (size_t i = 0; a->kind == ZD_ARRAY_CHAR && i < a->count && n + 1 < sizeof m->version; i++) {
    const uint32_t code = zd_PartCode(r->file, &a->re, i);
    m->version[n++] = code >= 0x20 && code < 0x7F ? static_cast<char>(code) : '?';
  }
  m->version[n] = '\0';
}

void readField(RecordReader* r, const ZdArray* a) {
  ZdMaking* m = r->making;
  double v = NAN;
  if (nameIs(a->label, a->labelLength, "version")) {
    readVersion(r, a);
  } else if (nameIs(a->label, a->labelLength, "finalTime")) {
    // NaN stands for a time that is absent or unreadable, since 0 could be a real one.
    m->finalTime = a->count == 1 && readValues(r, a, 0, 1, &v) ? v : NAN;
  } else if (nameIs(a->label, a->labelLength, "run")) {
    readRuns(r, a);
  } else if (nameIs(a->label, a->labelLength, "noise1StartState")) {
    m->startState1 = a->count >= 1 && readValues(r, a, 0, 1, &v) ? v : NAN;
  } else if (nameIs(a->label, a->labelLength, "noise2StartState")) {
    m->startState2 = a->count >= 1 && readValues(r, a, 0, 1, &v) ? v : NAN;
  } else if (nameIs(a->label, a->labelLength, "filterNum")) {
    readTaps(r, a);
  } else {
    // Fields found neither above nor in the table are ignored.
    for (const Default& d : kDefaults) {
      if (nameIs(a->label, a->labelLength, d.name)) {
        readParameter(r, a, &d);
      }
    }
  }
}

}  // namespace

// Both variables must carry their block name. A missing variable or field passes through as
// nullptr and ends as false in textIs.
bool zd_IsProgramFile(const ZdFile* file) {
  return textIs(file, fieldOf(variable(file, "RayleighPDFOutput"), "blockName"),
                "trelvane/To Workspace") &&
         textIs(file, fieldOf(variable(file, "AWGN"), "blockName"), "trelvane/To Workspace1");
}

ZdSignalKind zd_SignalKind(const ZdFile* file, const char* path) {
  if (strcmp(path, kOutputPath) != 0 && strcmp(path, kGainPath) != 0) {
    return ZD_SIGNAL_OTHER;
  }
  if (!zd_IsProgramFile(file)) {
    return ZD_SIGNAL_OTHER;
  }
  return strcmp(path, kOutputPath) == 0 ? ZD_SIGNAL_OUTPUT : ZD_SIGNAL_GAIN;
}

const char* zd_SignalTitle(ZdSignalKind kind) {
  switch (kind) {
    case ZD_SIGNAL_OUTPUT:
      // The literal is split because a hex escape takes every hex digit that follows: "\xB7d"
      // would be read as one escape. The w after the second dot is no hex digit and needs no
      // split.
      return "channel output y = w1\xC2\xB7"
             "d + h\xC2\xB7w2";
    case ZD_SIGNAL_GAIN:
      return "random gain w2";
    default:
      return nullptr;
  }
}

const char* zd_ValueLabel(ZdSignalKind kind) {
  switch (kind) {
    case ZD_SIGNAL_OUTPUT:
      return "value y (no unit)";
    case ZD_SIGNAL_GAIN:
      return "gain w2 (no unit)";
    default:
      return "value";
  }
}

void zd_ReadMaking(const ZdFile* file, ZdMaking* making) {
  memset(making, 0, sizeof *making);
  making->finalTime = NAN;
  making->startState1 = NAN;
  making->startState2 = NAN;
  // Must follow the memset, which would clear the defaults, and precede the early return below.
  applyDefaults(making);
  making->programFile = zd_IsProgramFile(file);
  const ZdArray* record = variable(file, "trelvaneRun");
  if (record == nullptr || record->kind != ZD_ARRAY_STRUCT || record->count != 1) {
    return;
  }
  making->hasRecord = true;
  RecordReader r = {file, {}, making};
  zd_CursorStart(&r.cursor, &file->access);
  for (size_t i = 0; i < record->nChildren; i++) {
    readField(&r, &record->children[i]);
  }
  zd_CursorEnd(&r.cursor);
}

void zd_AddMaking(ZdMaking* making, const ZdMaking* further) {
  // Two NaN final times count as equal, which a plain comparison would deny. Once set,
  // recordsDiffer stays set through later files.
  if (further->hasRecord != making->hasRecord || strcmp(further->version, making->version) != 0 ||
      strcmp(further->changed, making->changed) != 0 ||
      !(further->finalTime == making->finalTime ||
        (std::isnan(further->finalTime) && std::isnan(making->finalTime))) ||
      further->noise1Seed != making->noise1Seed || further->noise2Seed != making->noise2Seed) {
    making->recordsDiffer = true;
  }
  if (further->runs == 0) {
    return;
  }
  if (making->runs == 0) {
    // Files are expected in run order: runs 1 to 3 followed by 4 to 5 stay consecutive with
    // lastRun 5 and runs 5, while the reverse order clears the flag.
    making->firstRun = further->firstRun;
  } else if (!(further->firstRun == making->lastRun + 1.0) || !further->runsConsecutive) {
    making->runsConsecutive = false;
  }
  making->lastRun = further->lastRun;
  making->runs += further->runs;
}

// The larger of the delay and the filter's fill: the default delay of 50 gives 100, a delay of 250
// gives 250. A NaN, negative or huge delay counts as 0, as converting it to size_t might be
// undefined.
size_t zd_FillSamples(const ZdMaking* making) {
  if (!making->programFile) {
    return 0;
  }
  const double delay = making->delayLength;
  const size_t delaySamples =
      delay >= 0.0 && delay <= 1e9 ? static_cast<size_t>(delay) : static_cast<size_t>(0);
  return delaySamples > kFilterFill ? delaySamples : kFilterFill;
}

// Only the gain signal has a theory here: noise scaled by gain2 and shifted by bias2. The defaults
// give mean 0 and deviation 0.7071; fabs keeps the deviation from turning negative with a negative
// gain.
bool zd_Theory(const ZdMaking* making, ZdSignalKind kind, double* mean, double* std) {
  if (kind != ZD_SIGNAL_GAIN || !making->programFile) {
    return false;
  }
  *mean = making->noise2Mean * making->gain2 + making->bias2;
  *std = std::fabs(making->gain2) * making->noise2StdDev;
  // On false the outputs may already have been written, so callers must go by the result.
  return std::isfinite(*mean) && std::isfinite(*std);
}
