// Argument handling and dispatch of zvkdump.
//
// The file is read and parsed completely before anything is printed, so a
// faulty file never leaves half a tree on standard output: it gives exactly
// one line on the error stream, "zvkdump: FILE: offset N: what went wrong".
// The picture is written to a temporary name next to OUT.svg and renamed at
// the end, so a failed run leaves no half-written picture behind.
#include "zvkdump_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvkdump_reader.h"
#include "zvkdump_report.h"

namespace {

const char kUsage[] =
    "usage: zvkdump FILE\n"
    "       zvkdump --csv PATH FILE\n"
    "       zvkdump --svg OUT.svg FILE\n"
    "       zvkdump --help\n"
    "\n"
    "Shows what a result file (a Level-5 matrix data file such as trelvane.zvk) holds.\n"
    "\n"
    "  FILE                print every variable as a tree: dotted path, class, dimensions,\n"
    "                      and the text, the field names or the statistics of the values\n"
    "  --csv PATH FILE     write the numeric array at PATH (a path as the tree prints it,\n"
    "                      e.g. AWGN.signals.values) as CSV on standard output: one line\n"
    "                      per row, the row's columns separated by commas, %.17g values;\n"
    "                      a complex array gives two columns per column, real then imaginary\n"
    "  --svg OUT.svg FILE  write a picture with a time plot and a histogram of every signal\n"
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

int writeSvg(FILE* err, const char* svgName, const char* fileName, const ZdFile* file) {
  const size_t n = strlen(svgName);
  char* temporary = static_cast<char*>(malloc(n + 5));
  if (temporary == nullptr) {
    return messageError(err, svgName, "out of memory");
  }
  memcpy(temporary, svgName, n);
  memcpy(temporary + n, ".tmp", 5);
  FILE* out = fopen(temporary, "wb");
  if (out == nullptr) {
    char text[256];
    snprintf(text, sizeof text, "cannot create: %s", strerror(errno));
    free(temporary);
    return messageError(err, svgName, text);
  }
  char text[256] = "";
  bool ok = zd_WriteSvg(out, fileName, file, text, sizeof text);
  if (fclose(out) != 0 && ok) {
    ok = false;
    snprintf(text, sizeof text, "cannot write the picture: %s", strerror(errno));
  }
  if (ok && rename(temporary, svgName) != 0) {
    ok = false;
    snprintf(text, sizeof text, "cannot rename %s: %s", temporary, strerror(errno));
  }
  if (!ok) {
    remove(temporary);
  }
  free(temporary);
  return ok ? 0 : messageError(err, svgName, text);
}

}  // namespace

int zd_Run(int argc, char** argv, FILE* out, FILE* err) {
  enum { TREE, CSV, SVG } mode = TREE;
  const char* argument = nullptr;
  const char* fileName = nullptr;
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, out);
    return fflush(out) == 0 && !ferror(out) ? 0 : 1;
  }
  if (argc == 2 && argv[1][0] != '-') {
    fileName = argv[1];
  } else if (argc == 4 && strcmp(argv[1], "--csv") == 0) {
    mode = CSV;
    argument = argv[2];
    fileName = argv[3];
  } else if (argc == 4 && strcmp(argv[1], "--svg") == 0) {
    mode = SVG;
    argument = argv[2];
    fileName = argv[3];
  } else {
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
      if (zd_WriteCsv(out, &file, argument, text, sizeof text) != ZD_CSV_OK) {
        status = messageError(err, fileName, text);
      }
      break;
    case SVG:
      status = writeSvg(err, argument, fileName, &file);
      break;
  }
  zd_FreeFile(&file);
  return status;
}
