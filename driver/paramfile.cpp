// -p FILE: a parameter file, read through the reader the program shares
// with zvkdump (resultreader/) and applied to a copy of the parameters.
//
// readFile reads the file whole, at most kLargestFile of it, with an
// inflater that has no functions, so that a compressed variable comes back
// unreadable and is refused with the way to save it uncompressed. A file
// that is not a regular one (a pipe, /dev/stdin, a process substitution) is
// read the same way, up to its end; its writer may never come or may
// stall, so while the file is opened and read a stop signal ends the
// program at once, with one line on standard error and nothing run or
// written (rt_StopEndsAtOnce). applyVariable takes the variables in file
// order: it finds the parameter the name names, checks the variable's kind
// and shape, takes each value only where a double holds it exactly and
// where the variable's declared class can hold it (a single array that
// stores 0.1 as a double is refused), checks it as -p NAME=VALUE checks a
// value and stores it through model_SetParam, so a later variable of one
// name overrides an earlier one. The first refusal names the variable and
// ends the file; the copy replaces the parameters only when every variable
// was stored. The rules as users meet them, with every message, are the
// manual page's (docs/trelvane.1, PARAMETER FILES).
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decimal/decimal.h"
#include "driver/driver.h"
#include "model/model.h"
#include "platform/platform.h"
#include "resultreader/resultreader.h"

namespace {

// Far more than any parameter file: every parameter takes under 1 KB.
const size_t kLargestFile = size_t{16} << 20;

// The reader's inflater, without functions: a compressed variable is kept
// as unreadable and refused below with the way to save the file uncompressed.
const ZdInflater kNoInflater = {nullptr, nullptr, nullptr, nullptr,
                                "a compressed variable, which trelvane does not read"};

// The refusal of the file, "trelvane: -p "FILE": REASON".
bool refuseFile(const char* path, const char* reason) {
  rt_RefuseOption("-p", path, reason);
  return false;
}

// "1x101", "2x3x4".
void formatDims(const ZdArray* a, char* out, size_t size) {
  size_t used = 0;
  out[0] = '\0';
  for (uint32_t i = 0; i < a->nDims && used < size; ++i) {
    const int n = std::snprintf(out + used, size - used, i == 0 ? "%u" : "x%u",
                                static_cast<unsigned>(a->dims[i]));
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
}

// The parameter a variable's name names, or NULL; `quoted` receives the
// name as the messages show it.
const ModelParamInfo* parameterOf(const ZdArray* var, char* quoted, size_t size) {
  rt_QuoteText(reinterpret_cast<const char*>(var->name), var->nameLength, quoted, size);
  char name[64];
  if (var->nameLength >= sizeof name || std::memchr(var->name, '\0', var->nameLength) != nullptr) {
    return nullptr;
  }
  std::memcpy(name, var->name, var->nameLength);
  name[var->nameLength] = '\0';
  return model_FindParam(name);
}

// What a variable of the wrong kind is, as in "a char array" or "a complex
// double array"; NULL for a real numeric array that is no logical one.
const char* wrongKind(const ZdArray* var, char* out, size_t size) {
  const char* className = zd_ClassName(var->arrayClass);
  if (className == nullptr) className = "unknown";
  if (var->kind == ZD_ARRAY_NUMERIC && zd_IsNumericClass(var->arrayClass) && !var->isComplex &&
      !var->isLogical) {
    return nullptr;
  }
  if (var->isLogical) {
    std::snprintf(out, size, "a logical array");
  } else if (var->isComplex) {
    std::snprintf(out, size, "a complex %s array", className);
  } else {
    const bool vowel = std::strchr("aeio", className[0]) != nullptr;  // "an int8", "a uint8"
    std::snprintf(out, size, "%s %s array", vowel ? "an" : "a", className);
  }
  return out;
}

// True when an array of class `arrayClass` can hold `value`: any double for
// double, one that a single holds exactly for single, a whole number in the
// class's range for the integer classes.
bool classHolds(uint32_t arrayClass, double value) {
  struct Range {
    uint32_t arrayClass;
    double lowest;
    double highest;  // the largest value held, or the first one past it for the 64-bit classes
    bool highestHeld;
  };
  static const Range kIntegerRanges[] = {
      {ZD_CLASS_INT8, -128.0, 127.0, true},
      {ZD_CLASS_UINT8, 0.0, 255.0, true},
      {ZD_CLASS_INT16, -32768.0, 32767.0, true},
      {ZD_CLASS_UINT16, 0.0, 65535.0, true},
      {ZD_CLASS_INT32, -2147483648.0, 2147483647.0, true},
      {ZD_CLASS_UINT32, 0.0, 4294967295.0, true},
      {ZD_CLASS_INT64, -9223372036854775808.0, 9223372036854775808.0, false},  // 2^63
      {ZD_CLASS_UINT64, 0.0, 18446744073709551616.0, false},                   // 2^64
  };
  if (arrayClass == ZD_CLASS_SINGLE) {
    // A finite double past the largest single would be undefined to convert.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) return false;
    return std::isnan(value) || static_cast<double>(static_cast<float>(value)) == value;
  }
  for (const Range& range : kIntegerRanges) {
    if (range.arrayClass != arrayClass) continue;
    if (!(value >= range.lowest) || std::floor(value) != value) return false;
    return range.highestHeld ? value <= range.highest : value < range.highest;
  }
  return true;  // double
}

// True when the variable has the shape the parameter takes: one value
// (every dimension 1), or a list as a 1 x n or n x 1 matrix.
bool shapeFits(const ZdArray* var, const ModelParamInfo* info) {
  if (info->count == 1) return var->count == 1;
  const uint32_t n = static_cast<uint32_t>(info->count);
  return var->nDims == 2 &&
         ((var->dims[0] == 1 && var->dims[1] == n) || (var->dims[0] == n && var->dims[1] == 1));
}

// Stores one variable; false after its refusal.
bool applyVariable(const char* path, size_t index, const ZdFile* file, const ZdArray* var,
                   ModelParams* params) {
  char reason[512];
  if (var->kind == ZD_ARRAY_UNREADABLE) {
    if (var->compressed) {
      std::snprintf(reason, sizeof reason,
                    "variable %zu is compressed, which trelvane does not read; save the file "
                    "without compression (scipy: savemat(..., do_compression=False); Octave: "
                    "save -v6)",
                    index + 1);
    } else {
      std::snprintf(reason, sizeof reason, "variable %zu cannot be read (offset %zu: %s)",
                    index + 1, var->errorOffset,
                    var->errorText != nullptr ? var->errorText : "out of memory");
    }
    return refuseFile(path, reason);
  }
  char name[80];
  const ModelParamInfo* info = parameterOf(var, name, sizeof name);
  if (info == nullptr) {
    std::snprintf(reason, sizeof reason,
                  "variable %s is no parameter (trelvane --help lists the parameters)", name);
    return refuseFile(path, reason);
  }
  char kind[64];
  if (wrongKind(var, kind, sizeof kind) != nullptr) {
    std::snprintf(reason, sizeof reason,
                  "variable %s is %s; a parameter is a real number (double, single or an "
                  "integer class)",
                  name, kind);
    return refuseFile(path, reason);
  }
  char dims[ZD_MAX_DIMS * 11 + 1];
  formatDims(var, dims, sizeof dims);
  if (!shapeFits(var, info)) {
    if (info->count == 1) {
      std::snprintf(reason, sizeof reason, "variable %s is %s; %s is one number (1x1)", name, dims,
                    info->name);
    } else {
      std::snprintf(reason, sizeof reason, "variable %s is %s; %s is %d numbers (1x%d or %dx1)",
                    name, dims, info->name, info->count, info->count, info->count);
    }
    return refuseFile(path, reason);
  }
  double values[101];
  for (int i = 0; i < info->count; ++i) {
    double v = 0.0;
    const bool exact = zd_PartValueExact(file, &var->re, static_cast<size_t>(i), &v);
    char shown[40];
    if (!exact) {
      zd_FormatPartValue(file, &var->re, static_cast<size_t>(i), shown, sizeof shown);
    } else {
      dec_FormatShortest(shown, sizeof shown, v);
    }
    char where[32] = "";
    if (info->count > 1) std::snprintf(where, sizeof where, " at element %d", i + 1);
    if (!exact) {
      std::snprintf(reason, sizeof reason, "variable %s holds %s%s, which no double holds exactly",
                    name, shown, where);
      return refuseFile(path, reason);
    }
    if (!classHolds(var->arrayClass, v)) {
      const char* className = zd_ClassName(var->arrayClass);
      const char* article = std::strchr("aeio", className[0]) != nullptr ? "an" : "a";
      std::snprintf(reason, sizeof reason,
                    "variable %s is %s %s array but holds %s%s, which %s %s "
                    "cannot hold",
                    name, article, className, shown, where, article, className);
      return refuseFile(path, reason);
    }
    // An integer class holds no -0: its value is 0.
    if (var->arrayClass != ZD_CLASS_DOUBLE && var->arrayClass != ZD_CLASS_SINGLE) v = v + 0.0;
    if (!model_ParamValueFits(info, v)) {
      char requirement[128];
      if (info->count > 1) {
        std::snprintf(requirement, sizeof requirement, "finite numbers");
      } else {
        model_DescribeParam(info, requirement, sizeof requirement);
      }
      std::snprintf(reason, sizeof reason, "variable %s holds %s%s; %s must be %s", name, shown,
                    where, info->name, requirement);
      return refuseFile(path, reason);
    }
    values[i] = v;
  }
  return model_SetParam(params, info, values, info->count) == 0 ||
         refuseFile(path, "a value the parameter table refused");
}

// The line of a stop signal that comes while `path` is opened or read, in
// two parts around the signal's name; they must outlive the reading.
char stoppedBefore[] = "trelvane: stopped by ";
char stoppedAfter[4200];

// Opens and reads the file; false after the refusal.
bool readOpenFile(const char* path, ZdFile* file) {
  FILE* in = std::fopen(path, "rb");
  char reason[512];
  if (in == nullptr) {
    if (errno == ENOENT) {
      return refuseFile(path,
                        "there is no such parameter file (-p takes NAME=VALUE or the name of "
                        "a parameter file)");
    }
    std::snprintf(reason, sizeof reason, "the parameter file cannot be opened: %s",
                  std::strerror(errno));
    return refuseFile(path, reason);
  }
  uint64_t size = 0;
  const bool regular = rt_RegularFileSize(in, &size) != 0;
  if (regular && size > kLargestFile) {
    std::fclose(in);
    std::snprintf(reason, sizeof reason,
                  "the file holds %llu bytes, more than a parameter file may (16 MiB)",
                  static_cast<unsigned long long>(size));
    return refuseFile(path, reason);
  }
  ZdError err;
  const bool read =
      zd_ReadStream(in, regular ? &size : nullptr, kLargestFile, &kNoInflater, file, &err);
  std::fclose(in);
  if (read) return true;
  if (err.hasOffset) {
    std::snprintf(reason, sizeof reason, "not a readable Level-5 matrix data file (offset %zu: %s)",
                  err.offset, err.text);
  } else {
    std::snprintf(reason, sizeof reason, "the parameter file cannot be read: %s", err.text);
  }
  return refuseFile(path, reason);
}

// Reads the file into memory and parses it; false after the refusal. A stop
// signal meanwhile (or one that came before) ends the program at once.
bool readFile(const char* path, ZdFile* file) {
  if (rt_IsFolder(path)) return refuseFile(path, "that is a folder, not a parameter file");
  char quoted[4096];
  rt_QuoteText(path, std::strlen(path), quoted, sizeof quoted);
  std::snprintf(stoppedAfter, sizeof stoppedAfter,
                " while reading the parameter file %s; nothing was run or written\n", quoted);
  if (const int signalNumber = rt_StopEndsAtOnce(stoppedBefore, stoppedAfter, -1, 0)) {
    rt_EndAtOnce(signalNumber);
  }
  const bool read = readOpenFile(path, file);
  rt_StopEndsAtOnceOff();
  return read;
}

}  // namespace

bool rt_ApplyParameterFile(const char* path, ModelParams* params) {
  ZdFile file;
  if (!readFile(path, &file)) return false;
  ModelParams staged = *params;
  bool applied = true;
  for (size_t i = 0; i < file.nVars && applied; ++i) {
    applied = applyVariable(path, i, &file, &file.vars[i], &staged);
  }
  zd_FreeFile(&file);
  if (applied) *params = staged;
  return applied;
}
