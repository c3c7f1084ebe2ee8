// -p FILE: a parameter file, a Level-5 matrix data file as scipy.io.savemat
// and GNU Octave's save -v6 write them, whose variables are named like the
// parameters of the table.
//
// The file is read through the reader the program shares with zvkdump,
// without an inflater: the program reads no compressed variable, and says
// how to save the file without compression. Every variable must be a
// parameter, a real numeric array of any class but logical (a double, a
// single or an integer whose value a double holds exactly), a scalar (every
// dimension 1), or for filterNum 101 values as a 1 x 101 or 101 x 1
// matrix; each is stored through model_SetParam, in file order, so that the
// file's values meet the same rules as -p NAME=VALUE. A misspelt name or
// anything else that is not such a variable refuses the whole file, naming
// the variable: nothing of a file is used unless all of it is. The file is
// read into memory whole, at most 16 MiB of it.
#include <cerrno>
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

// Reads the file into memory and parses it; false after the refusal.
bool readFile(const char* path, ZdFile* file) {
  if (rt_IsFolder(path)) return refuseFile(path, "that is a folder, not a parameter file");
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
