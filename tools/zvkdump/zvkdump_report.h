// The three views zvkdump gives of a parsed file (zvkdump_tree.cpp holds the
// tree, zvkdump_csv.cpp the CSV, zvkdump_picture.cpp the picture).
//
// The tree lists every array in file order under its path, with class,
// dimensions and its text, field names, cell count, non-zero count or the
// statistics of its values (of a matrix, also the spread of its columns').
// The CSV view writes one numeric array, one line per row (a sparse matrix
// one line per non-zero), or one column of it. The picture is a
// self-contained SVG with a panel per signal: one run's (time plot,
// detail, density and spectrum) or an ensemble's (the realisations' mean
// and spread against time, averaged spectrum, pooled density, correlations
// between realisations, the spread of their own means and deviations); its
// plots have a fixed number of points, so its size does not depend on the
// number of samples or of realisations.
//
// Paths are built the same way for printing and for lookup, so a path copied
// from the tree always finds its array. Each function returns false when an
// output stream fails or memory runs out, with a text in errorText.
#ifndef ZVKDUMP_REPORT_H
#define ZVKDUMP_REPORT_H

#include <cstddef>
#include <cstdio>

#include "platform/platform.h"
#include "zvkdump_model.h"
#include "zvkdump_reader.h"

struct ZdWorkers;

// The tree; its statistics are computed on the workers (NULL: on the caller).
bool zd_PrintTree(FILE* out, const char* fileName, const ZdFile* file, ZdWorkers* workers,
                  char* errorText, size_t errorSize);

enum ZdCsvResult {
  ZD_CSV_OK = 0,
  ZD_CSV_NOT_FOUND,
  ZD_CSV_NOT_NUMERIC,
  ZD_CSV_NO_TIME,
  ZD_CSV_NO_COLUMN,
  ZD_CSV_FAILED
};

struct ZdCsvOptions {
  bool header;    // a first line with the column names
  bool time;      // a first column with each row's time in seconds
  size_t column;  // the one column to write (1-based), or 0 for all
};

// Complex arrays give two columns per column: real part, then imaginary part.
// A sparse matrix gives one row,column,value line per stored non-zero.
ZdCsvResult zd_WriteCsv(FILE* out, const ZdFile* file, const char* path,
                        const ZdCsvOptions* options, char* errorText, size_t errorSize);

struct ZdSvgOptions {
  bool logDensity;  // histograms on a logarithmic density scale
};

// Where the picture goes: a new file written at offsets (`append` false),
// or what stands under the name (a pipe, a terminal, a device, the file a
// standard stream goes to), opened for appending.
struct ZdOutput {
  RtFile file;
  bool append;
  int64_t written;  // bytes written so far: the offset of the next ones in a new file
};

// Writes all `bytes`; false with errno set when the system refused the rest.
bool zd_OutputWrite(ZdOutput* out, const void* data, size_t bytes);

// A file of the picture: its name as given and the file opened. A further
// file of several may keep only the places of its signals' values, one per
// signal in the first file's order (`parts`), its structure let go.
struct ZdPictureFile {
  const char* name;
  const ZdOpenFile* open;
  ZdPart* parts;  // nullptr: the signals are found in open->file
  size_t nParts;
};

// Takes a further file of a picture of several, of the first one's shape:
// adds its record to `making` (that of the files before it, from
// zd_ReadMaking of the first); and where the file is read at offsets, holds
// no unreadable variable and its signals' values lie in it as they are
// (not inflated), keeps their places in `file` and lets its structure go,
// so that a picture of thousands of files takes little memory for each.
// False when memory is short. zd_FreePictureFile frees what it kept.
bool zd_TakeFurtherFile(ZdPictureFile* file, ZdOpenFile* open, ZdMaking* making);
void zd_FreePictureFile(ZdPictureFile* file);

// The picture of one file, or of several files of one shape as one
// ensemble (`making` the record of them all), goes to `out` panel by panel
// as it is drawn; its analyses run on the workers (NULL: on the caller).
bool zd_WriteSvg(ZdOutput* out, const ZdPictureFile* files, int nFiles, const ZdMaking* making,
                 const ZdSvgOptions* options, ZdWorkers* workers, char* errorText,
                 size_t errorSize);

// True when `other` has the shape of `first`: the same arrays under the same
// paths, of the same kinds, classes and dimensions; else false with the
// first difference in `why`.
bool zd_SameShape(const ZdFile* first, const ZdFile* other, char* why, size_t size);

// Calls visit for every array in file order with its dotted path and its
// nesting depth (0 for a variable); stops early when visit returns false.
typedef bool (*ZdVisitor)(void* context, const ZdArray* array, const char* path, int depth);
enum ZdWalkResult { ZD_WALK_DONE = 0, ZD_WALK_STOPPED, ZD_WALK_NO_MEMORY };
ZdWalkResult zd_WalkArrays(const ZdFile* file, ZdVisitor visit, void* context);

#endif
