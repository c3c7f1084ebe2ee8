// The three views zvkdump gives of a parsed result file.
//
// The tree lists every array in file order under its dotted path, with class,
// dimensions and either its text, its field names or statistics of its values.
// The CSV view writes one numeric array, one line per row. The picture is a
// self-contained SVG with a time plot and a histogram per logged signal; long
// signals are drawn as a min/max envelope per pixel column, so its size does
// not depend on the number of samples.
//
// Paths are built the same way for printing and for lookup, so a path copied
// from the tree always finds its array. Each function returns false when an
// output stream fails or memory runs out, with a text in errorText.
#ifndef ZVKDUMP_REPORT_H
#define ZVKDUMP_REPORT_H

#include <cstddef>
#include <cstdio>

#include "zvkdump_reader.h"

bool zvk_PrintTree(FILE* out, const char* fileName, const ZvkFile* file, char* errorText,
                   size_t errorSize);

enum ZvkCsvResult { ZVK_CSV_OK = 0, ZVK_CSV_NOT_FOUND, ZVK_CSV_NOT_NUMERIC, ZVK_CSV_FAILED };

// Complex arrays give two columns per column: real part, then imaginary part.
ZvkCsvResult zvk_WriteCsv(FILE* out, const ZvkFile* file, const char* path, char* errorText,
                          size_t errorSize);

bool zvk_WriteSvg(FILE* out, const char* fileName, const ZvkFile* file, char* errorText,
                  size_t errorSize);

// Calls visit for every array in file order with its dotted path and its
// nesting depth (0 for a variable); stops early when visit returns false.
typedef bool (*ZvkVisitor)(void* context, const ZvkArray* array, const char* path, int depth);
enum ZvkWalkResult { ZVK_WALK_DONE = 0, ZVK_WALK_STOPPED, ZVK_WALK_NO_MEMORY };
ZvkWalkResult zvk_WalkArrays(const ZvkFile* file, ZvkVisitor visit, void* context);

#endif
