// Argument handling and dispatch of zvkdump.
//
// The file is read and parsed completely before anything is printed, so a
// file whose structure is broken never leaves half a tree on standard output:
// it gives exactly one line on the error stream, "zvkdump: FILE: offset N:
// what went wrong". A variable whose own content is damaged is listed as
// unreadable, and named on the error stream after everything else was
// printed; the status is then 1. A faulty command line gives one line
// saying what is wrong with it, then the usage, and the status 2.
// The picture is written to a new, exclusively created file next to OUT.svg,
// synced to the disk, and only then renamed over OUT.svg, and the folder is
// synced after the rename: so a failed run leaves no half-written picture
// behind, and after a power cut OUT.svg holds the previous picture or the
// whole new one. A pipe or device named OUT.svg is written directly.
#include "zvkdump_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "trelvane_version.h"
#include "zvkdump_pass.h"
#include "zvkdump_reader.h"
#include "zvkdump_report.h"
#include "zvkdump_text.h"

namespace {

const char kUsage[] =
    "usage: zvkdump FILE\n"
    "       zvkdump --csv PATH [--column K] [--header] [--time] FILE\n"
    "       zvkdump --svg OUT.svg [--log-density] FILE\n"
    "       zvkdump --help | --version\n"
    "\n"
    "Shows what a Level-5 matrix data file (such as trelvane.zvk) holds.\n"
    "\n"
    "  FILE                print every variable as a tree: path, class, dimensions, and the\n"
    "                      text, the field names, the cell count or the statistics of the\n"
    "                      values; fields are path.name, struct array elements path(k),\n"
    "                      cells path{k}\n"
    "  --csv PATH FILE     write the numeric array at PATH (a path as the tree prints it,\n"
    "                      e.g. AWGN.signals.values) as CSV on standard output: one line\n"
    "                      per row, the row's columns separated by commas, %.17g values\n"
    "                      (64-bit integers exactly); a complex array gives two columns per\n"
    "                      column, real then imaginary; a sparse matrix one row,column,value\n"
    "                      line per non-zero (1-based)\n"
    "  --column K          write only column K of the array (1-based): one realisation\n"
    "                      of an ensemble\n"
    "  --header            begin the CSV with a line of column names\n"
    "  --time              begin each CSV line with the row's time in seconds (from tout)\n"
    "  --svg OUT.svg FILE  write a picture of every signal: time plot, detail, histogram\n"
    "                      with the fitted normal density, and power spectral density\n"
    "  --log-density       draw the histograms on a logarithmic density scale\n"
    "  --help              show this text\n"
    "  --version           show the version\n";

// The exit status of a faulty command line, apart from the 1 of a file or
// an output that failed.
const int kUsageStatus = 2;

int fileError(FILE* err, const char* fileName, const ZdError* e) {
  if (e->hasOffset) {
    fprintf(err, "zvkdump: %s: offset %zu: %s\n", fileName, e->offset, e->text);
  } else {
    fprintf(err, "zvkdump: %s: %s\n", fileName, e->text);
  }
  return 1;
}

int messageError(FILE* err, const char* fileName, const char* text) {
  fprintf(err, "zvkdump: %s: %s\n", fileName, text);
  return 1;
}

}  // namespace

bool zd_OutputWrite(ZdOutput* out, const void* data, size_t bytes) {
  errno = 0;
  const size_t written = out->append ? rt_Append(&out->file, data, bytes)
                                     : rt_WriteAt(&out->file, out->written, data, bytes);
  out->written += static_cast<int64_t>(written);
  if (written < bytes && errno == 0) {
    errno = ENOSPC;  // a write that took nothing and named no error: the device is full
  }
  return written == bytes;
}

namespace {

// Draws the picture into `out` and closes it; with `sync` its bytes are on
// the disk before it is closed.
bool writePicture(ZdOutput* out, const char* fileName, const ZdFile* file,
                  const ZdSvgOptions* options, bool sync, char* text, size_t textSize) {
  bool ok = zd_WriteSvg(out, fileName, file, options, text, textSize);
  if (ok && sync && rt_SyncFile(&out->file) != 0) {
    ok = false;
    snprintf(text, textSize, "cannot write the picture: %s", strerror(errno));
  }
  errno = 0;
  if (rt_CloseFile(&out->file) != 0 && ok) {
    ok = false;
    snprintf(text, textSize, "cannot write the picture: %s", strerror(errno));
  }
  return ok;
}

// A pipe, terminal or device under the name, or the file standard output
// goes to, is written as it is: replacing it would take it from whoever
// reads it. Appending leaves alone what a redirection (>>) has before.
int writeSvgInPlace(FILE* err, const char* svgName, const char* fileName, const ZdFile* file,
                    const ZdSvgOptions* options) {
  ZdOutput out = {{-1, nullptr}, true, 0};
  if (rt_OpenAppend(svgName, &out.file) != 0) {
    char text[256];
    snprintf(text, sizeof text, "cannot create: %s", strerror(errno));
    return messageError(err, svgName, text);
  }
  char text[256] = "";
  return writePicture(&out, fileName, file, options, false, text, sizeof text)
             ? 0
             : messageError(err, svgName, text);
}

int writeSvg(FILE* err, const char* svgName, const char* fileName, const ZdFile* file,
             const ZdSvgOptions* options) {
  if (rt_PathKind(svgName) == RT_PATH_OTHER || rt_NamesStandardStream(svgName) != 0) {
    return writeSvgInPlace(err, svgName, fileName, file, options);
  }
  // A fresh name beside OUT.svg, created exclusively: nothing that already
  // stands there is opened, followed or removed.
  const size_t size = strlen(svgName) + 48;
  char* temporary = static_cast<char*>(malloc(size));
  if (temporary == nullptr) {
    return messageError(err, svgName, "out of memory");
  }
  ZdOutput out = {{-1, nullptr}, false, 0};
  bool created = false;
  int nameTaken = 1;
  for (unsigned attempt = 0; attempt < 64 && !created && nameTaken != 0; attempt++) {
    snprintf(temporary, size, "%s.%ld-%u.tmp", svgName, rt_ProcessId(), attempt);
    created = rt_CreateNewFile(temporary, &out.file, &nameTaken) == 0;
  }
  if (!created) {
    char text[256];
    snprintf(text, sizeof text, "cannot create: %s", strerror(errno));
    free(temporary);
    return messageError(err, svgName, text);
  }
  char text[256] = "";
  // The bytes are on the disk before the rename makes them the picture, and
  // the rename is on it before zvkdump ends with status 0.
  bool ok = writePicture(&out, fileName, file, options, true, text, sizeof text);
  if (ok && rt_ReplaceFile(temporary, svgName) != 0) {
    ok = false;
    snprintf(text, sizeof text, "cannot rename %s: %s", temporary, strerror(errno));
  }
  if (ok) {
    rt_SyncFolderOf(svgName);
  } else {
    rt_RemoveFile(temporary);  // made by this run, so it is ours to remove
  }
  free(temporary);
  return ok ? 0 : messageError(err, svgName, text);
}

// One line per variable that could not be read; the status is then 1.
int reportUnreadable(FILE* err, const char* fileName, const ZdFile* file) {
  if (file->nUnreadable == 0) {
    return 0;
  }
  for (size_t i = 0; i < file->nVars; i++) {
    const ZdArray* var = &file->vars[i];
    if (var->kind != ZD_ARRAY_UNREADABLE) {
      continue;
    }
    ZdText name;
    memset(&name, 0, sizeof name);
    zd_AppendName(&name, var->name, var->nameLength);
    fprintf(err, "zvkdump: %s: variable %zu%s%s%s could not be read: offset %zu: %s\n", fileName,
            i + 1, name.length != 0 ? " (" : "", name.length != 0 ? name.data : "",
            name.length != 0 ? ")" : "", var->errorOffset,
            var->errorText != nullptr ? var->errorText : "out of memory");
    zd_TextFree(&name);
  }
  return 1;
}

}  // namespace

namespace {

enum Mode { MODE_TREE, MODE_CSV, MODE_SVG, MODE_HELP, MODE_VERSION };

// What the command line asks for. The files are pointers into argv.
struct CommandLine {
  Mode mode;
  const char* argument;  // --csv PATH, --svg OUT.svg
  ZdCsvOptions csv;
  ZdSvgOptions svg;
  const char* file;
  int nFiles;
};

// An argument as a message shows it: quoted, with bytes outside printable
// ASCII as \xNN, so that no argument can put control codes on a terminal.
void quoteArgument(char* out, size_t size, const char* argument) {
  ZdText t;
  memset(&t, 0, sizeof t);
  zd_TextPuts(&t, "\"");
  zd_AppendName(&t, reinterpret_cast<const unsigned char*>(argument), strlen(argument));
  zd_TextPuts(&t, "\"");
  snprintf(out, size, "%s", t.failed || t.data == nullptr ? "\"?\"" : t.data);
  zd_TextFree(&t);
}

// A switch that may be given once; false with the reason when it is repeated.
bool setOnce(bool* flag, const char* name, char* why, size_t size) {
  if (*flag) {
    snprintf(why, size, "%s given twice", name);
    return false;
  }
  *flag = true;
  return true;
}

// --column K: a whole number from 1 up.
bool readColumn(int argc, char** argv, int* i, CommandLine* c, char* why, size_t size) {
  if (c->csv.column != 0) {
    snprintf(why, size, "--column given twice");
    return false;
  }
  if (*i + 1 >= argc) {
    snprintf(why, size, "--column needs a column number K");
    return false;
  }
  const char* text = argv[++*i];
  char* end = nullptr;
  errno = 0;
  const unsigned long long k = text[0] >= '0' && text[0] <= '9' ? strtoull(text, &end, 10) : 0;
  if (k == 0 || end == nullptr || *end != '\0' || errno != 0 || k > SIZE_MAX) {
    char quoted[160];
    quoteArgument(quoted, sizeof quoted, text);
    snprintf(why, size, "--column needs a whole number from 1 up, not %s", quoted);
    return false;
  }
  c->csv.column = static_cast<size_t>(k);
  return true;
}

// Reads one argument at argv[*i] (and the value of an option after it).
bool readArgument(int argc, char** argv, int* i, bool* optionsEnded, CommandLine* c, char* why,
                  size_t size) {
  const char* a = argv[*i];
  char quoted[160];
  if (*optionsEnded || a[0] != '-' || strcmp(a, "-") == 0) {
    if (c->nFiles == 0) {
      c->file = a;
    }
    c->nFiles++;
    return true;
  }
  if (strcmp(a, "--") == 0) {
    *optionsEnded = true;
    return true;
  }
  const bool csv = strcmp(a, "--csv") == 0;
  if (csv || strcmp(a, "--svg") == 0) {
    if (c->mode == (csv ? MODE_CSV : MODE_SVG)) {
      snprintf(why, size, "%s given twice", a);
      return false;
    }
    if (c->mode != MODE_TREE) {
      snprintf(why, size, "--csv and --svg cannot be given together");
      return false;
    }
    if (*i + 1 >= argc) {
      snprintf(why, size, "%s needs %s", a, csv ? "a PATH" : "an OUT.svg");
      return false;
    }
    c->mode = csv ? MODE_CSV : MODE_SVG;
    c->argument = argv[++*i];
    return true;
  }
  if (strcmp(a, "--header") == 0) {
    return setOnce(&c->csv.header, a, why, size);
  }
  if (strcmp(a, "--column") == 0) {
    return readColumn(argc, argv, i, c, why, size);
  }
  if (strcmp(a, "--time") == 0) {
    return setOnce(&c->csv.time, a, why, size);
  }
  if (strcmp(a, "--log-density") == 0) {
    return setOnce(&c->svg.logDensity, a, why, size);
  }
  if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0 || strcmp(a, "--version") == 0) {
    if (argc != 2) {
      snprintf(why, size, "%s takes nothing else", a);
      return false;
    }
    c->mode = a[2] == 'v' ? MODE_VERSION : MODE_HELP;
    return true;
  }
  quoteArgument(quoted, sizeof quoted, a);
  snprintf(why, size, "unknown option %s", quoted);
  return false;
}

// The command line, or false with the one line that says what is wrong
// with it.
bool parseCommandLine(int argc, char** argv, CommandLine* c, char* why, size_t size) {
  memset(c, 0, sizeof *c);
  c->mode = MODE_TREE;
  bool optionsEnded = false;
  for (int i = 1; i < argc; i++) {
    if (!readArgument(argc, argv, &i, &optionsEnded, c, why, size)) {
      return false;
    }
  }
  if (c->mode == MODE_HELP || c->mode == MODE_VERSION) {
    return true;
  }
  const char* misplaced = nullptr;
  if (c->mode != MODE_CSV) {
    misplaced = c->csv.column != 0 ? "--column goes with --csv"
                : c->csv.header    ? "--header goes with --csv"
                : c->csv.time      ? "--time goes with --csv"
                                   : nullptr;
  }
  if (misplaced == nullptr && c->mode != MODE_SVG && c->svg.logDensity) {
    misplaced = "--log-density goes with --svg";
  }
  if (misplaced != nullptr) {
    snprintf(why, size, "%s", misplaced);
    return false;
  }
  if (c->nFiles == 0) {
    snprintf(why, size, "no FILE given");
    return false;
  }
  if (c->nFiles > 1) {
    snprintf(why, size, "%d files given: zvkdump reads one FILE", c->nFiles);
    return false;
  }
  return true;
}

// A faulty command line: what is wrong in one line, then the usage.
int usageError(FILE* err, const char* why) {
  fprintf(err, "zvkdump: %s\n", why);
  fputs(kUsage, err);
  return kUsageStatus;
}

// Files of this size and more are read on the threads the machine has.
const size_t kThreadedBytes = size_t{16} << 20;

int printTree(FILE* out, FILE* err, const char* fileName, const ZdOpenFile* open) {
  ZdWorkers* workers = nullptr;
  if (open->file.size >= kThreadedBytes && zd_ReadsAtOffsetsConcurrently(open)) {
    workers = zd_WorkersStart(zd_ThreadsWanted());
  }
  char text[320] = "";
  const bool ok = zd_PrintTree(out, fileName, &open->file, workers, text, sizeof text);
  zd_WorkersStop(workers);
  return ok ? 0 : messageError(err, fileName, text);
}

// --help and --version on standard output.
int answer(FILE* out, const char* text) {
  fputs(text, out);
  return fflush(out) == 0 && !ferror(out) ? 0 : 1;
}

}  // namespace

int zd_Run(int argc, char** argv, FILE* out, FILE* err) {
  CommandLine c;
  char why[256];
  if (!parseCommandLine(argc, argv, &c, why, sizeof why)) {
    return usageError(err, why);
  }
  if (c.mode == MODE_HELP) {
    return answer(out, kUsage);
  }
  if (c.mode == MODE_VERSION) {
    return answer(out, "zvkdump " TRELVANE_VERSION_TEXT "\n");
  }
  const char* fileName = c.file;
  ZdOpenFile* open = static_cast<ZdOpenFile*>(rt_Malloc(sizeof(ZdOpenFile)));
  if (open == nullptr) {
    return messageError(err, fileName, "out of memory");
  }
  ZdError error;
  if (!zd_OpenFile(fileName, c.mode == MODE_SVG, open, &error)) {
    rt_Free(open);
    return fileError(err, fileName, &error);
  }
  const ZdFile* file = &open->file;
  char text[320] = "";
  int status = 0;
  switch (c.mode) {
    case MODE_CSV:
      if (zd_WriteCsv(out, file, c.argument, &c.csv, text, sizeof text) != ZD_CSV_OK) {
        status = messageError(err, fileName, text);
      }
      break;
    case MODE_SVG:
      status = writeSvg(err, c.argument, fileName, file, &c.svg);
      break;
    default:
      status = printTree(out, err, fileName, open);
      break;
  }
  if (reportUnreadable(err, fileName, file) != 0) {
    status = 1;
  }
  zd_CloseFile(open);
  rt_Free(open);
  return status;
}
