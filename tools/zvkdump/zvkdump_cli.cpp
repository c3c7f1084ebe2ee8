// Argument handling and dispatch of zvkdump.
//
// The file is read and parsed completely before anything is printed, so a
// file whose structure is broken never leaves half a tree on standard output:
// it gives exactly one line on the error stream, "zvkdump: FILE: offset N:
// what went wrong". A variable whose own content is damaged is listed as
// unreadable, and named on the error stream after everything else was
// printed; the status is then 1.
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
#include "zvkdump_reader.h"
#include "zvkdump_report.h"
#include "zvkdump_text.h"

namespace {

const char kUsage[] =
    "usage: zvkdump FILE\n"
    "       zvkdump --csv PATH [--header] [--time] FILE\n"
    "       zvkdump --svg OUT.svg [--log-density] FILE\n"
    "       zvkdump --help\n"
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
    "  --header            begin the CSV with a line of column names\n"
    "  --time              begin each CSV line with the row's time in seconds (from tout)\n"
    "  --svg OUT.svg FILE  write a picture of every signal: time plot, detail, histogram\n"
    "                      with the fitted normal density, and power spectral density\n"
    "  --log-density       draw the histograms on a logarithmic density scale\n"
    "  --help              show this text\n";

int usageError(FILE* err) {
  fputs(kUsage, err);
  return 1;
}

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

int zd_Run(int argc, char** argv, FILE* out, FILE* err) {
  enum { TREE, CSV, SVG } mode = TREE;
  const char* argument = nullptr;
  ZdCsvOptions csv = {false, false};
  ZdSvgOptions svg = {false};
  bool csvOnly = false;
  bool svgOnly = false;
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, out);
    return fflush(out) == 0 && !ferror(out) ? 0 : 1;
  }
  if (argc < 2 || argv[argc - 1][0] == '-') {
    return usageError(err);
  }
  const char* fileName = argv[argc - 1];
  for (int i = 1; i < argc - 1; i++) {
    const char* option = argv[i];
    if ((strcmp(option, "--csv") == 0 || strcmp(option, "--svg") == 0) && mode == TREE &&
        i + 1 < argc - 1) {
      mode = option[2] == 'c' ? CSV : SVG;
      argument = argv[++i];
    } else if (strcmp(option, "--header") == 0 && !csv.header) {
      csv.header = csvOnly = true;
    } else if (strcmp(option, "--time") == 0 && !csv.time) {
      csv.time = csvOnly = true;
    } else if (strcmp(option, "--log-density") == 0 && !svg.logDensity) {
      svg.logDensity = svgOnly = true;
    } else {
      return usageError(err);
    }
  }
  if ((csvOnly && mode != CSV) || (svgOnly && mode != SVG)) {
    return usageError(err);
  }

  ZdFile file;
  ZdError error;
  if (!zd_ReadFile(fileName, &file, &error)) {
    return fileError(err, fileName, &error);
  }
  char text[320] = "";
  int status = 0;
  switch (mode) {
    case TREE:
      if (!zd_PrintTree(out, fileName, &file, text, sizeof text)) {
        status = messageError(err, fileName, text);
      }
      break;
    case CSV:
      if (zd_WriteCsv(out, &file, argument, &csv, text, sizeof text) != ZD_CSV_OK) {
        status = messageError(err, fileName, text);
      }
      break;
    case SVG:
      status = writeSvg(err, argument, fileName, &file, &svg);
      break;
  }
  if (reportUnreadable(err, fileName, &file) != 0) {
    status = 1;
  }
  zd_FreeFile(&file);
  return status;
}
