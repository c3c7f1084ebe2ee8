// The command line: the final time, the result file's name, parameter
// overrides, the run number and the quiet mode, with the help, version and
// usage texts.
//
// The final time keeps the original rules and texts: "-tf VALUE" (or one
// positional value), a later one winning, its refusals on standard output
// followed by the usage lines, and any argument left over refused as
// unexpected after the scan. The options added since (-o, -p, -run) take
// the next argument as their value, whatever it looks like, and a refusal
// of theirs is one line on standard error that names the option and the
// value. --help and --version answer at once, wherever they stand (a value
// of another option is no option): a first look at the line finds them
// before anything is read or refused, and finds where the texts go (-q, and
// -o - for the result on standard output) before anything is printed.
//
// A number is read by strtod and must be the whole text: "1e", "0x" or "5x"
// are refused, not read as far as they go. A final time is read from its
// first word, as before; a -p value has no blanks at all. The parameters
// that limit each other (a pulse no wider than its period) are checked once
// the whole line is read. Nothing here creates or writes a file: the -o
// checks only look at names and where links lead, and a parameter file is
// only read.
#include <cctype>
#include <cerrno>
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

// The final time when -tf was not given (kNoFinalTime: "inf").
const double overrideNotGiven = -2.0;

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
    *finalTime = kNoFinalTime;
    return true;
  }
  double number = 0.0;
  // NaN is not a real value: it would pass "not below 0" and then be
  // dropped silently.
  if (!readWholeNumber(text, std::strlen(text), &number) || number < 0.0 || std::isnan(number)) {
    return false;
  }
  *finalTime = std::isinf(number) ? kNoFinalTime : number;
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

// ---- -p ----------------------------------------------------------------------

// The refusal of a -p NAME=VALUE whose values the parameter cannot take.
void refuseValues(const char* value, const ModelParamInfo* info, int count) {
  char requirement[128];
  model_DescribeParam(info, requirement, sizeof requirement);
  char reason[256];
  if (info->count > 1 && count != info->count) {
    std::snprintf(reason, sizeof reason, "%s must be %s, not %d", info->name, requirement, count);
  } else {
    std::snprintf(reason, sizeof reason, "%s must be %s", info->name, requirement);
  }
  rt_RefuseOption("-p", value, reason);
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
  if (info == nullptr) {
    rt_RefuseOption("-p", value,
                    "no parameter has that name (trelvane --help lists the parameters)");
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
  refuseValues(value, info, count);
  return false;
}

// True when a parameter that limits another, or is limited by one, has
// another value in `after` than in `before`.
bool boundsChanged(const ModelParams* before, const ModelParams* after) {
  for (int i = 0; i < modelParamCount; ++i) {
    const ModelParamInfo* info = &modelParamTable[i];
    if (info->atMost == nullptr) continue;
    const ModelParamInfo* entries[2] = {info, model_FindParam(info->atMost)};
    for (const ModelParamInfo* entry : entries) {
      double was = 0.0;
      double is = 0.0;
      model_GetParam(before, entry, &was);
      model_GetParam(after, entry, &is);
      if (std::memcmp(&was, &is, sizeof was) != 0) return true;
    }
  }
  return false;
}

// Once every -p is read: the parameters that limit each other agree, or
// the last -p that changed one of them is refused.
bool parametersAgree(const char* lastBoundSetting) {
  const ModelParamInfo* info = model_ParamsAgree(&modelParams);
  if (info == nullptr) return true;
  double value = 0.0;
  double limit = 0.0;
  model_GetParam(&modelParams, info, &value);
  model_GetParam(&modelParams, model_FindParam(info->atMost), &limit);
  char requirement[128];
  char valueText[32];
  char limitText[32];
  model_DescribeParam(info, requirement, sizeof requirement);
  dec_FormatShortest(valueText, sizeof valueText, value);
  dec_FormatShortest(limitText, sizeof limitText, limit);
  char reason[256];
  std::snprintf(reason, sizeof reason, "%s must be %s (%s), not %s", info->name, requirement,
                limitText, valueText);
  rt_RefuseOption("-p", lastBoundSetting != nullptr ? lastBoundSetting : info->name, reason);
  return false;
}

// ---- -run --------------------------------------------------------------------

// A run number: digits only, at least 1. A number past any run that could
// fit is kept as that bound: the run's own check then refuses it.
bool readRunNumber(const char* text, size_t length, uint64_t* run) {
  const uint64_t beyondAnyRun = uint64_t{1} << 40;
  uint64_t number = 0;
  bool valid = length > 0;
  for (size_t i = 0; valid && i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      valid = false;
    } else if (number < beyondAnyRun) {
      number = number * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (!valid || number == 0) return false;
  *run = number < beyondAnyRun ? number : beyondAnyRun;
  return true;
}

// -run K, or -run A-B for the realisations A ... B (A <= B).
bool readRun(const char* value, uint64_t* run, uint64_t* lastRun) {
  // A range has a number before its dash: "-1" is a (refused) run number.
  const char* dash = value[0] != '\0' ? std::strchr(value + 1, '-') : nullptr;
  *lastRun = 0;
  if (dash == nullptr) {
    if (readRunNumber(value, std::strlen(value), run)) return true;
    rt_RefuseOption("-run", value, "the run number must be a whole number from 1 on");
    return false;
  }
  const size_t firstLength = static_cast<size_t>(dash - value);
  if (!readRunNumber(value, firstLength, run) ||
      !readRunNumber(dash + 1, std::strlen(dash + 1), lastRun)) {
    rt_RefuseOption("-run", value,
                    "a range of runs is A-B, two whole numbers from 1 on (as 1-100)");
    return false;
  }
  if (*lastRun < *run) {
    rt_RefuseOption("-run", value, "a range of runs A-B goes up: A must not be above B");
    return false;
  }
  return true;
}

// The % signs of a name for files per run: one %d and no other; true when so.
bool onePerRunMark(const char* name) {
  const char* mark = std::strstr(name, "%d");
  if (mark == nullptr) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == '%' && c != mark) return false;
  }
  return true;
}

// ---- -o ----------------------------------------------------------------------

// What a kind of RtLinkTarget is, as in "a pipe".
const char* linkKindText(int kind) {
  switch (kind) {
    case RT_LINK_TO_FILE:
      return "a regular file";
    case RT_LINK_TO_FOLDER:
      return "a folder";
    case RT_LINK_TO_DEVICE:
      return "a device";
    case RT_LINK_TO_TERMINAL:
      return "a terminal";
    case RT_LINK_TO_PIPE:
      return "a pipe";
    case RT_LINK_TO_SOCKET:
      return "a socket";
    default:
      return "nothing";
  }
}

// A link under the name is replaced by the result, never written through:
// only one to a regular file (or to nothing yet) may stand there. The
// others (/dev/stdout, a link to a device, a pipe or a process's
// descriptor) are refused, pointing at -o -.
bool checkLink(const char* name) {
  char target[4096];
  const int kind = rt_LinkTarget(name, target, sizeof target);
  if (kind == RT_NOT_A_LINK || kind == RT_LINK_TO_FILE || kind == RT_LINK_TO_NOTHING) return true;
  char what[4300];
  if (kind == RT_LINK_TO_DESCRIPTOR) {
    std::snprintf(what, sizeof what, "a descriptor of the process (%s, %s)", target,
                  linkKindText(rt_DescriptorKind(target)));
  } else if (kind == RT_LINK_UNREADABLE) {
    std::snprintf(what, sizeof what, "what cannot be told (the links cannot be followed past %s)",
                  target);
  } else {
    std::snprintf(what, sizeof what, "%s (%s)", linkKindText(kind), target);
  }
  char reason[4400];
  std::snprintf(reason, sizeof reason,
                "that is a link to %s, which the result file would replace; -o - writes the "
                "result on standard output",
                what);
  rt_RefuseOption("-o", name, reason);
  return false;
}

// -o FILE: a name the end-of-run write can replace with a new file. Only
// names, and where links lead, are looked at; a folder that is read-only
// shows when the temporary file is made beside the name, before the first
// step, as for the default name.
bool checkResultFile(const char* name) {
  // Standard output (-o -) was looked at before the line was read (rt_RouteTexts).
  if (std::strcmp(name, kStandardOutputName) == 0) return true;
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
  rt_FolderOf(name, folder, sizeof folder);
  if (!rt_FolderExists(folder)) {
    char reason[kLongestResultName + 64];
    std::snprintf(reason, sizeof reason, "there is no folder %s", folder);
    rt_RefuseOption("-o", name, reason);
    return false;
  }
  if (!checkLink(name)) return false;
  // A name the folder cannot take (longer than its names may be, say).
  if (const int error = rt_NameLookupError(name)) {
    char reason[256];
    std::snprintf(reason, sizeof reason, "that name cannot be used: %s", std::strerror(error));
    rt_RefuseOption("-o", name, reason);
    return false;
  }
  return true;
}

// ---- Texts -------------------------------------------------------------------

void printParseErrorUsage() {
  std::printf("\nUsage: %s -option1 val1 -option2 val2 -option3 ...\n\n", modelName);
  std::printf("\t-tf 20 - sets final time to 20 seconds\n");
}

// The help text; the parameters' defaults are their values before the
// command line sets any.
void printHelp() {
  std::printf(
      "Usage: trelvane [-tf FINALTIME] [-o FILE] [-p NAME=VALUE | -p PFILE]...\n"
      "                [-run K | -run A-B] [-j THREADS] [-q]\n"
      "       trelvane FINALTIME\n"
      "       trelvane --help | -h | --version\n"
      "\n"
      "Runs the fading-channel model from time 0 to FINALTIME in steps of 0.0002 s\n"
      "and writes its logged signals into a Level-5 matrix data file.\n"
      "\n"
      "Options:\n"
      "  -tf FINALTIME  final time in seconds (default 10): a number not below 0,\n"
      "                 or inf to run until a signal stops the run\n"
      "  -o FILE        write the result to FILE (default trelvane.zvk); -o - puts\n"
      "                 the finished file on standard output, and the texts meant\n"
      "                 for standard output on standard error\n"
      "  -p NAME=VALUE  set a model parameter (below) from the first step on;\n"
      "                 repeatable, a later value wins\n"
      "  -p PFILE       the same from a parameter file (man trelvane: PARAMETER FILES)\n"
      "  -run K         realisation K = 1, 2, ...: the two random sources start on\n"
      "                 stretches of the generator's cycle that no other run of\n"
      "                 1 ... K touches\n"
      "  -run A-B       realisations A ... B in one process: one file of a column\n"
      "                 per realisation, or with %%d in -o (run_%%d.zvk) a file each\n"
      "  -j THREADS     threads: 1 to 64, or auto (overrides TRELVANE_THREADS)\n"
      "  -q             print nothing on standard output; errors still go to\n"
      "                 standard error\n"
      "  -h, --help     show this text\n"
      "  --version      show the version\n"
      "\n"
      "With -p or -run the result file also holds trelvaneRun: the version, the\n"
      "final time and the time of the last step written, the run number, every\n"
      "parameter as used and the two random sources' start states.\n"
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
      model_GetParam(&modelParams, info, &v);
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

// The options that take the next argument as their value.
bool takesValue(const char* argument) {
  return isOption(argument, "-tf") || isOption(argument, "-o") || isOption(argument, "-p") ||
         isOption(argument, "-run") || isOption(argument, "-j");
}

// ---- The scan ----------------------------------------------------------------

// The arguments as the scan reads them: the positional form "trelvane 5"
// read as "trelvane -tf 5" (and a second positional value as -port's).
// Entries the scan takes are set to NULL; what is left is refused.
struct Arguments {
  char* positional[5];
  char** args;
  int count;
};

// The arguments to scan; false after the usage lines for more than two
// positional values.
bool expandPositionalForm(int argc, char** argv, Arguments* a) {
  static char tfOption[] = "-tf";
  static char portOption[] = "-port";
  a->args = argv;
  a->count = argc;
  if (argc <= 1 || argv[1][0] == '-') return true;
  if (argc > 3) {
    print_usage();
    return false;
  }
  a->positional[0] = argv[0];
  a->count = 1;
  a->positional[a->count++] = tfOption;
  a->positional[a->count++] = argv[1];
  if (argc == 3) {
    a->positional[a->count++] = portOption;
    a->positional[a->count++] = argv[2];
  }
  a->args = a->positional;
  return true;
}

// The outcome of one option of the scan.
enum OptionOutcome {
  OPTION_TAKEN = 0,      // read (or left for the check of what is left over)
  OPTION_REFUSED = 1,    // refused, and why printed
  OPTION_BAD_FINAL = 2,  // the final time's refusal: its text printed, the usage lines follow
};

// Reads the option at args[*index] (and its value), moving *index past them.
int readOption(Arguments* a, int* index, CommandLine* line, const char** lastBoundSetting) {
  const char* option = a->args[(*index)++];
  if (isOption(option, "-q")) {
    line->quiet = 1;
    a->args[*index - 1] = nullptr;
    return OPTION_TAKEN;
  }
  if (!takesValue(option)) return OPTION_TAKEN;  // left over: refused after the scan
  if (*index >= a->count) {
    if (isOption(option, "-tf")) return OPTION_TAKEN;  // a trailing "-tf" stays, refused later
    std::fprintf(stderr, "%s: %s needs a value\n", modelName, option);
    return OPTION_REFUSED;
  }
  const char* value = a->args[(*index)++];
  if (isOption(option, "-tf")) {
    if (!readFinalTime(value, &line->finalTime)) {
      std::printf("finaltime must be a positive, real value or inf\n");
      return OPTION_BAD_FINAL;
    }
  } else if (isOption(option, "-o")) {
    line->resultFile = value;  // checked once the last one is known
  } else if (isOption(option, "-p")) {
    const ModelParams before = modelParams;
    if (!applyParameter(value)) return OPTION_REFUSED;
    if (boundsChanged(&before, &modelParams)) *lastBoundSetting = value;
    line->parametersSet = 1;
  } else if (isOption(option, "-j")) {
    if (!rt_ThreadCountValid(value)) {
      rt_RefuseOption("-j", value, "threads must be a whole number from 1 to 64 or auto");
      return OPTION_REFUSED;
    }
    line->threads = value;
  } else if (readRun(value, &line->run, &line->lastRun)) {
    line->runText = value;
  } else {
    return OPTION_REFUSED;
  }
  a->args[*index - 2] = nullptr;
  a->args[*index - 1] = nullptr;
  return OPTION_TAKEN;
}

// False after refusing the first argument the scan left.
bool nothingLeftOver(const Arguments* a) {
  for (int i = 1; i < a->count; i++) {
    if (a->args[i] != nullptr) {
      std::printf("Unexpected command line argument: %s\n", a->args[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

const char kStandardOutputName[] = "-";

void print_usage() {
  std::printf("usage: %s -tf <finaltime> -w -port <TCPport>\n", modelName);
  std::printf("arguments:\n");
  std::printf(
      "  -tf <finaltime> - overrides final time specified in Plendrix (inf for no limit).\n");
  std::printf("  -w              - waits for Plendrix to start model in External Mode.\n");
  std::printf(
      "  -port <TCPport> - overrides 17725 default port in External Mode, valid range 256 to "
      "65535.\n");
}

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

void rt_ScanEarlyOptions(int argc, char** argv, EarlyOptions* early) {
  early->answer = EARLY_NO_ANSWER;
  early->quiet = 0;
  early->resultFile = nullptr;
  // The positional final time is a value; what follows it, the scan reads as options.
  int index = argc > 1 && argv[1][0] != '-' ? 2 : 1;
  while (index < argc) {
    const char* argument = argv[index++];
    if (isOption(argument, "-h") || isOption(argument, "--help")) {
      if (early->answer == EARLY_NO_ANSWER) early->answer = EARLY_HELP;
    } else if (isOption(argument, "--version")) {
      if (early->answer == EARLY_NO_ANSWER) early->answer = EARLY_VERSION;
    } else if (isOption(argument, "-q")) {
      early->quiet = 1;
    } else if (takesValue(argument) && index < argc) {
      if (isOption(argument, "-o")) early->resultFile = argv[index];
      ++index;
    }
  }
}

void rt_PrintAnswer(int answer) {
  if (answer == EARLY_HELP) {
    printHelp();
  } else {
    std::printf("%s %s\n", modelName, rt_VersionText());
  }
}

int rt_ParseCommandLine(int argc, char** argv, CommandLine* line) {
  line->finalTime = overrideNotGiven;
  line->resultFile = nullptr;
  line->run = 0;
  line->lastRun = 0;
  line->threads = nullptr;
  line->runText = nullptr;
  line->parametersSet = 0;
  line->quiet = 0;
  Arguments a;
  if (!expandPositionalForm(argc, argv, &a)) return COMMAND_LINE_REFUSED;
  const char* lastBoundSetting = nullptr;  // the last -p that changed a bound parameter
  int index = 1;
  while (index < a.count) {
    const int outcome = readOption(&a, &index, line, &lastBoundSetting);
    if (outcome == OPTION_REFUSED) return COMMAND_LINE_REFUSED;
    if (outcome == OPTION_BAD_FINAL) {
      printParseErrorUsage();
      return COMMAND_LINE_REFUSED;
    }
  }
  if (!nothingLeftOver(&a)) return COMMAND_LINE_REFUSED;
  if (!parametersAgree(lastBoundSetting)) return COMMAND_LINE_REFUSED;
  if (line->lastRun != 0 && line->resultFile != nullptr &&
      std::strchr(line->resultFile, '%') != nullptr) {
    // Files per run: the names of the first and the last run stand for all.
    if (!onePerRunMark(line->resultFile)) {
      rt_RefuseOption("-o", line->resultFile,
                      "a name for a file per run holds one %d (the run number) and no other %");
      return COMMAND_LINE_REFUSED;
    }
    const char* mark = std::strstr(line->resultFile, "%d");
    const int before = static_cast<int>(mark - line->resultFile);
    const uint64_t ends[2] = {line->run, line->lastRun};
    for (uint64_t run : ends) {
      char name[kLongestResultName + 64];
      const int length = std::snprintf(name, sizeof name, "%.*s%llu%s", before, line->resultFile,
                                       static_cast<unsigned long long>(run), mark + 2);
      if (length < 0 || static_cast<size_t>(length) >= sizeof name) {
        rt_RefuseOption("-o", line->resultFile, "the file name is longer than 4000 bytes");
        return COMMAND_LINE_REFUSED;
      }
      if (!checkResultFile(name)) return COMMAND_LINE_REFUSED;
    }
    return COMMAND_LINE_RUN;
  }
  if (line->resultFile != nullptr && !checkResultFile(line->resultFile)) {
    return COMMAND_LINE_REFUSED;
  }
  return COMMAND_LINE_RUN;
}
