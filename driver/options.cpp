// The command line: the final time, the result file's name, parameter
// overrides and the run number, with the help and version texts.
//
// The final time keeps the original rules and texts: "-tf VALUE" (or one
// positional value), a later one winning, its refusals on standard output
// followed by the usage lines, and any argument left over refused as
// unexpected after the scan. The options added since (-o, -p, -run) take
// the next argument as their value, whatever it looks like, and a refusal
// of theirs is one line on standard error that names the option and the
// value. --help and --version answer at once, wherever they stand.
//
// A number is read by strtod and must be the whole text: "1e", "0x" or "5x"
// are refused, not read as far as they go. A final time is read from its
// first word, as before; a -p value has no blanks at all. Nothing here
// opens, creates or writes a file: the -o checks only look at names.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal/decimal.h"
#include "driver/driver.h"
#include "model/model.h"
#include "platform/platform.h"

namespace {

const char* const modelName = "trelvane";  // fixed text of the usage lines

// Final-time override values besides a time in seconds.
const double overrideNotGiven = -2.0;
const double overrideNoLimit = -1.0;

// The longest final-time value read (a longer one is refused, not cut).
const size_t kFinalTimeLength = 200;
// The longest result file name: the temporary file beside it, whose name
// adds about 40 characters, must fit the end-of-run write's 4096 bytes.
const size_t kLongestResultName = 4000;

// True when something other than blanks follows the first word of `text`
// (blanks as the "%s" conversion knows them).
bool hasSecondWord(const char* text) {
  const char* c = text;
  while (*c != '\0' && std::isspace(static_cast<unsigned char>(*c))) ++c;
  while (*c != '\0' && !std::isspace(static_cast<unsigned char>(*c))) ++c;
  while (*c != '\0' && std::isspace(static_cast<unsigned char>(*c))) ++c;
  return *c != '\0';
}

// The number that is all of text[0 .. length); false when there is none:
// nothing, a blank first, or characters strtod does not take.
bool readWholeNumber(const char* text, size_t length, double* number) {
  if (length == 0 || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char item[512];
  if (length >= sizeof item) return false;  // longer than any double's text
  std::memcpy(item, text, length);
  item[length] = '\0';
  char* end = nullptr;
  *number = std::strtod(item, &end);
  return end == item + length;
}

// The final time in `value`, as the original rules read it: its first word
// is "inf", or a number not below 0 and not NaN; no second word; at most
// 200 characters. Any infinity means no limit.
bool readFinalTime(const char* value, double* finalTime) {
  if (std::strlen(value) > kFinalTimeLength) return false;
  char text[kFinalTimeLength + 1];
  std::memset(text, 0, sizeof text);
  std::sscanf(value, "%200s", text);
  if (hasSecondWord(value)) return false;
  if (std::strcmp(text, "inf") == 0) {
    *finalTime = overrideNoLimit;
    return true;
  }
  double number = 0.0;
  // NaN is not a real value: it would pass "not below 0" and then be
  // dropped silently.
  if (!readWholeNumber(text, std::strlen(text), &number) || number < 0.0 || std::isnan(number)) {
    return false;
  }
  *finalTime = std::isinf(number) ? overrideNoLimit : number;
  return true;
}

// The escaped form of one byte of a quoted text, so that a message stays one
// line: control characters, quotes and backslashes escaped.
void escapeByte(unsigned char c, char out[5]) {
  if (c == '"' || c == '\\') {
    std::snprintf(out, 5, "\\%c", c);
  } else if (c == '\n') {
    std::snprintf(out, 5, "\\n");
  } else if (c == '\t') {
    std::snprintf(out, 5, "\\t");
  } else if (c < 0x20 || c == 0x7F) {
    std::snprintf(out, 5, "\\x%02X", c);
  } else {
    out[0] = static_cast<char>(c);
    out[1] = '\0';
  }
}

// -p NAME=VALUE: the values read and stored through the parameter table.
// A list's values are separated by commas. A value without "=" names a
// parameter file (driver/paramfile.cpp).
bool applyParameter(const char* value) {
  const char* equals = std::strchr(value, '=');
  if (equals == nullptr) return rt_ApplyParameterFile(value, &modelParams);
  char name[64];
  const size_t nameLength = static_cast<size_t>(equals - value);
  const ModelParamInfo* info = nullptr;
  if (nameLength < sizeof name) {
    std::memcpy(name, value, nameLength);
    name[nameLength] = '\0';
    info = model_FindParam(name);
  }
  char reason[256];
  if (info == nullptr) {
    std::snprintf(reason, sizeof reason,
                  "no parameter has that name (trelvane --help lists the parameters)");
    rt_RefuseOption("-p", value, reason);
    return false;
  }
  double values[101];
  int count = 0;
  bool readable = true;
  const char* item = equals + 1;
  for (;;) {
    const char* comma = std::strchr(item, ',');
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - item) : std::strlen(item);
    double number = 0.0;
    if (!readWholeNumber(item, length, &number)) readable = false;
    if (count < info->count) values[count] = number;
    ++count;
    if (comma == nullptr) break;
    item = comma + 1;
  }
  if (readable && model_SetParam(&modelParams, info, values, count) == 0) return true;
  char requirement[128];
  model_DescribeParam(info, requirement, sizeof requirement);
  if (info->count > 1 && count != info->count) {
    std::snprintf(reason, sizeof reason, "%s must be %s, not %d", info->name, requirement, count);
  } else {
    std::snprintf(reason, sizeof reason, "%s must be %s", info->name, requirement);
  }
  rt_RefuseOption("-p", value, reason);
  return false;
}

// -run K: digits only, at least 1. A number past any run that could fit is
// kept as that bound: the run's own check then refuses it.
bool readRun(const char* value, uint64_t* run) {
  const uint64_t beyondAnyRun = uint64_t{1} << 40;
  uint64_t number = 0;
  bool valid = value[0] != '\0';
  for (const char* c = value; valid && *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      valid = false;
    } else if (number < beyondAnyRun) {
      number = number * 10 + static_cast<uint64_t>(*c - '0');
    }
  }
  if (!valid || number == 0) {
    rt_RefuseOption("-run", value, "the run number must be a whole number from 1 on");
    return false;
  }
  *run = number < beyondAnyRun ? number : beyondAnyRun;
  return true;
}

// The folder part of `path` ("." when there is none, "/" for "/name").
void folderOf(const char* path, char* out, size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(out, size, ".");
  } else if (slash == path) {
    std::snprintf(out, size, "/");
  } else {
    std::snprintf(out, size, "%.*s", static_cast<int>(slash - path), path);
  }
}

// -o FILE: a name the end-of-run write can replace with a new file. Only
// names are looked at; a folder that is read-only shows when the temporary
// file is made beside the name, before the first step, as for the default
// name.
bool checkResultFile(const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0) {
    rt_RefuseOption("-o", name, "the file name is empty");
    return false;
  }
  if (length > kLongestResultName) {
    rt_RefuseOption("-o", name, "the file name is longer than 4000 bytes");
    return false;
  }
  if (name[length - 1] == '/' || rt_IsFolder(name)) {
    rt_RefuseOption("-o", name, "that is a folder, not a file name");
    return false;
  }
  if (rt_IsDevice(name)) {
    // The result replaces whatever stands under its name.
    rt_RefuseOption("-o", name, "that is a device, which the result file would replace");
    return false;
  }
  char folder[kLongestResultName + 1];
  folderOf(name, folder, sizeof folder);
  if (!rt_FolderExists(folder)) {
    char reason[kLongestResultName + 64];
    std::snprintf(reason, sizeof reason, "there is no folder %s", folder);
    rt_RefuseOption("-o", name, reason);
    return false;
  }
  return true;
}

void printParseErrorUsage() {
  std::printf("\nUsage: %s -option1 val1 -option2 val2 -option3 ...\n\n", modelName);
  std::printf("\t-tf 20 - sets final time to 20 seconds\n");
}

// The help text; `defaults` are the parameters before this command line.
void printHelp(const ModelParams* defaults) {
  std::printf(
      "Usage: trelvane [-tf FINALTIME] [-o FILE] [-p NAME=VALUE | -p PFILE]... [-run K]\n"
      "       trelvane FINALTIME\n"
      "       trelvane --help | -h | --version\n"
      "\n"
      "Runs the fading-channel model from time 0 to FINALTIME in steps of 0.0002 s\n"
      "and writes its logged signals into a Level-5 matrix data file.\n"
      "\n"
      "Options:\n"
      "  -tf FINALTIME  final time in seconds (default 10): a number not below 0,\n"
      "                 or inf to run until a signal stops the run\n"
      "  -o FILE        write the result to FILE (default trelvane.zvk)\n"
      "  -p NAME=VALUE  set a model parameter (below) from the first step on;\n"
      "                 repeatable, a later value wins\n"
      "  -p PFILE       set the parameters that the variables of PFILE name: a\n"
      "                 Level-5 file as scipy.io.savemat or Octave's save -v6 write\n"
      "                 it, uncompressed; in order with the other -p\n"
      "  -run K         realisation K = 1, 2, ...: the two random sources start on\n"
      "                 stretches of the generator's cycle that no other run of\n"
      "                 1 ... K touches\n"
      "  -h, --help     show this text\n"
      "  --version      show the version\n"
      "\n"
      "With -p or -run the result file also holds trelvaneRun: the version, the\n"
      "final time, the run number, every parameter as used and the two random\n"
      "sources' start states.\n"
      "\n"
      "Parameters, with their defaults:\n");
  for (int i = 0; i < modelParamCount; ++i) {
    const ModelParamInfo* info = &modelParamTable[i];
    char requirement[128];
    model_DescribeParam(info, requirement, sizeof requirement);
    char current[64];
    if (info->count > 1) {
      std::snprintf(current, sizeof current, "a Hilbert transformer's taps");
    } else {
      double v;
      model_GetParam(defaults, info, &v);
      dec_FormatShortest(current, sizeof current, v);
    }
    std::printf("  %-15s %s [%s]\n", info->name, requirement, current);
  }
  std::printf(
      "\n"
      "Environment:\n"
      "  TRELVANE_THREADS  threads that compute the steps: 1 to 64, or auto for\n"
      "                    one per processor the process may use; unset, one.\n"
      "                    Every number of threads gives the same result file.\n"
      "\n"
      "The manual: man trelvane (in the source tree, docs/trelvane.1).\n");
}

bool isOption(const char* argument, const char* option) {
  return std::strcmp(argument, option) == 0;
}

}  // namespace

void rt_QuoteText(const char* text, size_t length, char* out, size_t size) {
  if (size < 3) {
    if (size > 0) out[0] = '\0';
    return;
  }
  size_t used = 0;
  out[used++] = '"';
  for (size_t i = 0; i < length; ++i) {
    char piece[5];
    escapeByte(static_cast<unsigned char>(text[i]), piece);
    const size_t n = std::strlen(piece);
    if (used + n + 2 > size) break;  // room for the closing quote and the NUL
    std::memcpy(out + used, piece, n);
    used += n;
  }
  out[used++] = '"';
  out[used] = '\0';
}

void rt_RefuseOption(const char* option, const char* value, const char* reason) {
  std::fprintf(stderr, "%s: %s \"", modelName, option);
  for (const char* c = value; *c != '\0'; ++c) {
    char piece[5];
    escapeByte(static_cast<unsigned char>(*c), piece);
    std::fputs(piece, stderr);
  }
  std::fprintf(stderr, "\": %s\n", reason);
}

int rt_ParseCommandLine(int argc, char** argv, CommandLine* line) {
  line->finalTime = overrideNotGiven;
  line->resultFile = nullptr;
  line->run = 0;
  line->runText = nullptr;
  line->parametersSet = 0;
  const ModelParams defaults = modelParams;

  // The positional form: "trelvane 5" means "trelvane -tf 5".
  char* positional[5];
  char tfOption[] = "-tf";
  char portOption[] = "-port";
  char** args = argv;
  int count = argc;
  if (argc > 1 && argv[1][0] != '-') {
    if (argc > 3) {
      print_usage();
      return COMMAND_LINE_REFUSED;
    }
    positional[0] = argv[0];
    count = 1;
    positional[count++] = tfOption;
    positional[count++] = argv[1];
    if (argc == 3) {
      positional[count++] = portOption;
      positional[count++] = argv[2];
    }
    args = positional;
  }

  bool parseError = false;
  int index = 1;
  while (index < count) {
    const char* option = args[index++];
    if (isOption(option, "-h") || isOption(option, "--help")) {
      printHelp(&defaults);
      return COMMAND_LINE_ANSWERED;
    }
    if (isOption(option, "--version")) {
      std::printf("%s %s\n", modelName, rt_VersionText());
      return COMMAND_LINE_ANSWERED;
    }
    if (isOption(option, "-tf")) {
      if (index >= count) continue;  // a trailing "-tf" stays and is refused below
      if (!readFinalTime(args[index++], &line->finalTime)) {
        std::printf("finaltime must be a positive, real value or inf\n");
        parseError = true;
        break;
      }
    } else if (isOption(option, "-o") || isOption(option, "-p") || isOption(option, "-run")) {
      if (index >= count) {
        std::fprintf(stderr, "%s: %s needs a value\n", modelName, option);
        return COMMAND_LINE_REFUSED;
      }
      const char* value = args[index++];
      if (isOption(option, "-o")) {
        line->resultFile = value;  // checked once the last one is known
      } else if (isOption(option, "-p")) {
        if (!applyParameter(value)) return COMMAND_LINE_REFUSED;
        line->parametersSet = 1;
      } else if (readRun(value, &line->run)) {
        line->runText = value;
      } else {
        return COMMAND_LINE_REFUSED;
      }
    } else {
      continue;
    }
    args[index - 2] = nullptr;
    args[index - 1] = nullptr;
  }

  if (parseError) {
    printParseErrorUsage();
    return COMMAND_LINE_REFUSED;
  }
  for (int i = 1; i < count; i++) {
    if (args[i] != nullptr) {
      std::printf("Unexpected command line argument: %s\n", args[i]);
      return COMMAND_LINE_REFUSED;
    }
  }
  if (line->resultFile != nullptr && !checkResultFile(line->resultFile)) {
    return COMMAND_LINE_REFUSED;
  }
  return COMMAND_LINE_RUN;
}
