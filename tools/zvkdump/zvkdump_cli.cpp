// Argument handling and dispatch of zvkdump.
//
// The file is read and parsed completely before anything is printed, so a
// faulty file never leaves half a tree on standard output: it gives exactly
// one line on the error stream, "zvkdump: FILE: offset N: what went wrong".
// The picture is written to a new, exclusively created file next to OUT.svg
// and renamed over it at the end, so a failed run leaves no half-written
// picture behind; a pipe or device named OUT.svg is written directly.
#include "zvkdump_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvkdump_os.h"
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

bool writePicture(FILE* out, const char* fileName, const ZdFile* file, char* text,
                  size_t textSize) {
  bool ok = zd_WriteSvg(out, fileName, file, text, textSize);
  if (fclose(out) != 0 && ok) {
    ok = false;
    snprintf(text, textSize, "cannot write the picture: %s", strerror(errno));
  }
  return ok;
}

// A pipe, terminal or device under the name is written as it is: replacing
// it would take it from whoever reads it.
int writeSvgInPlace(FILE* err, const char* svgName, const char* fileName, const ZdFile* file) {
  FILE* out = fopen(svgName, "wb");
  if (out == nullptr) {
    char text[256];
    snprintf(text, sizeof text, "cannot create: %s", strerror(errno));
    return messageError(err, svgName, text);
  }
  char text[256] = "";
  return writePicture(out, fileName, file, text, sizeof text) ? 0
                                                              : messageError(err, svgName, text);
}

int writeSvg(FILE* err, const char* svgName, const char* fileName, const ZdFile* file) {
  if (zd_OsPathKind(svgName) == ZD_KIND_OTHER) {
    return writeSvgInPlace(err, svgName, fileName, file);
  }
  // A fresh name beside OUT.svg, created exclusively: nothing that already
  // stands there is opened, followed or removed.
  const size_t size = strlen(svgName) + 32;
  char* temporary = static_cast<char*>(malloc(size));
  if (temporary == nullptr) {
    return messageError(err, svgName, "out of memory");
  }
  FILE* out = nullptr;
  for (int attempt = 0; attempt < 64 && out == nullptr; attempt++) {
    const unsigned long long unique = zd_OsUniqueNumber() & 0xFFFFFFFFFFFFull;
    snprintf(temporary, size, "%s.%012llx.tmp", svgName, unique);
    out = zd_OsCreateExclusive(temporary);
    if (out == nullptr && errno != EEXIST) {
      break;
    }
  }
  if (out == nullptr) {
    char text[256];
    snprintf(text, sizeof text, "cannot create: %s", strerror(errno));
    free(temporary);
    return messageError(err, svgName, text);
  }
  char text[256] = "";
  bool ok = writePicture(out, fileName, file, text, sizeof text);
  if (ok && zd_OsRenameOver(temporary, svgName) != 0) {
    ok = false;
    snprintf(text, sizeof text, "cannot rename %s: %s", temporary, strerror(errno));
  }
  if (!ok) {
    remove(temporary);  // made by this run, so it is ours to remove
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
