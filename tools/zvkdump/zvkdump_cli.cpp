// Argument handling and dispatch of zvkdump.
//
// The file's structure is parsed completely (and the tree's statistics are
// computed) before anything is printed, so a file whose structure is broken
// never leaves half a tree on standard output:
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
// Several files for the picture are opened and checked to be of the first
// one's shape before anything is drawn.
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
    "       zvkdump --svg OUT.svg [--log-density] FILE...\n"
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
    "  --svg OUT.svg FILE  write a picture of every signal: of one run (time plot, detail,\n"
    "                      density with the normal fit where it fits, power spectral\n"
    "                      density), or of an ensemble, a realisation a column (mean and\n"
    "                      spread against time, averaged spectrum, pooled density,\n"
    "                      correlations between realisations, their means and spreads);\n"
    "                      several FILEs of one shape are taken as one ensemble\n"
    "  --log-density       draw the histograms on a logarithmic density scale\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "ZVKDUMP_THREADS (1 to 64) sets the threads that read large files; the output is the\n"
    "same whatever their number.\n";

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

// The files of a picture, opened, and the threads that analyse them.
struct Inputs {
  ZdPictureFile* files;
  int nFiles;
  const ZdMaking* making;  // of them all
  ZdWorkers* workers;
};

// Draws the picture into `out` and closes it; with `sync` its bytes are on
// the disk before it is closed.
bool writePicture(ZdOutput* out, const Inputs* in, const ZdSvgOptions* options, bool sync,
                  char* text, size_t textSize) {
  bool ok =
      zd_WriteSvg(out, in->files, in->nFiles, in->making, options, in->workers, text, textSize);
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
int writeSvgInPlace(FILE* err, const char* svgName, const Inputs* in, const ZdSvgOptions* options) {
  ZdOutput out = {{-1, nullptr}, true, 0};
  if (rt_OpenAppend(svgName, &out.file) != 0) {
    char text[256];
    snprintf(text, sizeof text, "cannot create: %s", strerror(errno));
    return messageError(err, svgName, text);
  }
  char text[320] = "";
  return writePicture(&out, in, options, false, text, sizeof text)
             ? 0
             : messageError(err, svgName, text);
}

int writeSvg(FILE* err, const char* svgName, const Inputs* in, const ZdSvgOptions* options) {
  if (rt_PathKind(svgName) == RT_PATH_OTHER || rt_NamesStandardStream(svgName) != 0) {
    return writeSvgInPlace(err, svgName, in, options);
  }
  // A fresh name beside OUT.svg, created exclusively: nothing that already
  // stands there is opened, followed or removed.
  const size_t size = strlen(svgName) + 48;
  char* temporary = static_cast<char*>(rt_Malloc(size));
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
    rt_Free(temporary);
    return messageError(err, svgName, text);
  }
  char text[320] = "";
  // A stop signal before the rename takes the new file with it.
  rt_RemoveOnStop(temporary);
  // The bytes are on the disk before the rename makes them the picture, and
  // the rename is on it before zvkdump ends with status 0.
  bool ok = writePicture(&out, in, options, true, text, sizeof text);
  if (ok && rt_ReplaceFile(temporary, svgName) != 0) {
    ok = false;
    snprintf(text, sizeof text, "cannot rename %s: %s", temporary, strerror(errno));
  }
  rt_RemoveOnStop(nullptr);
  if (ok) {
    rt_SyncFolderOf(svgName);
  } else {
    rt_RemoveFile(temporary);  // made by this run, so it is ours to remove
  }
  rt_Free(temporary);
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
  const char** files;  // nFiles of them, into argv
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
    c->files[c->nFiles++] = a;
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
  c->files = static_cast<const char**>(rt_Calloc(static_cast<size_t>(argc), sizeof(const char*)));
  if (c->files == nullptr) {
    snprintf(why, size, "out of memory");
    return false;
  }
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
  if (c->nFiles > 1 && c->mode != MODE_SVG) {
    snprintf(why, size, "%d files given: only --svg reads several", c->nFiles);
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

// Threads for files this large (or, for a picture, this large together).
bool wantsThreads(const ZdOpenFile* opened, int nFiles) {
  uint64_t bytes = 0;
  for (int f = 0; f < nFiles; f++) {
    if (!zd_ReadsAtOffsetsConcurrently(&opened[f])) {
      return false;
    }
    bytes += opened[f].file.size;
  }
  return bytes >= kThreadedBytes;
}

// Opens the files, each of the first one's shape; false after a message.
// For a picture (`pictures` not NULL), each further file is taken as soon
// as it is open, so that what is kept of it is small before the next opens.
bool openFiles(FILE* err, const CommandLine* c, ZdOpenFile* opened, int* nOpened,
               ZdPictureFile* pictures, ZdMaking* making) {
  // Every file stays open for the pass; room for the standard streams and
  // the picture's besides. Where the limit stays lower, an open says so.
  if (c->nFiles > 1) {
    rt_AllowOpenFiles(static_cast<size_t>(c->nFiles) + 16);
  }
  for (int f = 0; f < c->nFiles; f++) {
    ZdError error;
    if (!zd_OpenFile(c->files[f], &opened[f], &error)) {
      fileError(err, c->files[f], &error);
      return false;
    }
    *nOpened = f + 1;
    char why[400];
    if (f > 0 && !zd_SameShape(&opened[0].file, &opened[f].file, why, sizeof why)) {
      char text[520];
      snprintf(text, sizeof text, "not of the shape of %s: %s", c->files[0], why);
      messageError(err, c->files[f], text);
      return false;
    }
    if (pictures != nullptr) {
      pictures[f] = {c->files[f], &opened[f], nullptr, 0};
      if (f == 0) {
        zd_ReadMaking(&opened[0].file, making);
      } else if (!zd_TakeFurtherFile(&pictures[f], &opened[f], making)) {
        messageError(err, c->files[f], "out of memory");
        return false;
      }
    }
  }
  return true;
}

int runView(FILE* out, FILE* err, const CommandLine* c, ZdOpenFile* opened, ZdPictureFile* pictures,
            const ZdMaking* making) {
  const char* fileName = c->files[0];
  const ZdFile* file = &opened[0].file;
  ZdWorkers* workers = c->mode != MODE_CSV && wantsThreads(opened, c->nFiles)
                           ? zd_WorkersStart(zd_ThreadsWanted())
                           : nullptr;
  char text[320] = "";
  int status = 0;
  if (c->mode == MODE_CSV) {
    if (zd_WriteCsv(out, file, c->argument, &c->csv, text, sizeof text) != ZD_CSV_OK) {
      status = messageError(err, fileName, text);
    }
  } else if (c->mode == MODE_SVG) {
    const Inputs in = {pictures, c->nFiles, making, workers};
    status = writeSvg(err, c->argument, &in, &c->svg);
  } else if (!zd_PrintTree(out, fileName, file, workers, text, sizeof text)) {
    status = messageError(err, fileName, text);
  }
  zd_WorkersStop(workers);
  return status;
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
    rt_Free(c.files);
    return usageError(err, why);
  }
  if (c.mode == MODE_HELP || c.mode == MODE_VERSION) {
    rt_Free(c.files);
    return answer(out, c.mode == MODE_HELP ? kUsage : "zvkdump " TRELVANE_VERSION_TEXT "\n");
  }
  ZdOpenFile* opened =
      static_cast<ZdOpenFile*>(rt_Calloc(static_cast<size_t>(c.nFiles), sizeof(ZdOpenFile)));
  ZdPictureFile* pictures = c.mode == MODE_SVG
                                ? static_cast<ZdPictureFile*>(rt_Calloc(
                                      static_cast<size_t>(c.nFiles), sizeof(ZdPictureFile)))
                                : nullptr;
  if (opened == nullptr || (c.mode == MODE_SVG && pictures == nullptr)) {
    const int status = messageError(err, c.files[0], "out of memory");
    rt_Free(opened);
    rt_Free(pictures);
    rt_Free(c.files);
    return status;
  }
  ZdMaking making;
  memset(&making, 0, sizeof making);
  int nOpened = 0;
  int status = openFiles(err, &c, opened, &nOpened, pictures, &making)
                   ? runView(out, err, &c, opened, pictures, &making)
                   : 1;
  for (int f = 0; f < nOpened; f++) {
    if (reportUnreadable(err, c.files[f], &opened[f].file) != 0) {
      status = 1;
    }
    if (pictures != nullptr) {
      zd_FreePictureFile(&pictures[f]);
    }
    zd_CloseFile(&opened[f]);
  }
  rt_Free(pictures);
  rt_Free(opened);
  rt_Free(c.files);
  return status;
}
