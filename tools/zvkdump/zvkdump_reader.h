// zvkdump's reading of files: the shared reader (resultreader/) with zlib
// as its inflater where the build found zlib, and a file opened by its name
// and read as its kind asks (a regular file at offsets, a pipe or device
// into memory element by element, up to 2 GiB).
#ifndef ZVKDUMP_READER_H
#define ZVKDUMP_READER_H

#include <cstddef>

#include "platform/platform.h"
#include "resultreader/resultreader.h"

// Whether this build inflates compressed variables.
bool zd_ReadsCompressed();

// This build's inflater (zlib's, or one without functions that says why).
const ZdInflater* zd_Inflater();

// Parses size bytes that stay owned by the caller, as zd_Parse does with
// this build's inflater.
bool zd_ParseBuffer(const unsigned char* bytes, size_t size, ZdFile* file, ZdError* err);

// A file opened and parsed: a regular file read at offsets (its values are
// read from it when asked for, so it stays open); anything else (a pipe, a
// device) copied as it is read into a scratch file without a name, then
// read from there the same way, or where none can be had, read into memory
// whole. `file` must not move while its values are read.
struct ZdOpenFile {
  ZdFile file;
  FILE* stream;    // the regular file opened; NULL for a scratch file
  RtFile handle;   // the descriptor read at offsets: the stream's, or the scratch file
  bool atOffsets;  // read at offsets
  bool scratch;    // the handle is a scratch file's, closed with the file
};

// Opens and parses the file at path; false with err set (the parse's
// error, or why it cannot be opened), nothing left open.
bool zd_OpenFile(const char* path, ZdOpenFile* open, ZdError* err);

void zd_CloseFile(ZdOpenFile* open);

// Frees a regular file's structure (its arrays, names and inflated data),
// keeping what reads its values at offsets: the descriptor, the size and
// the header. For a further file of a picture of many files, whose values'
// places are kept apart. A file held in memory is left as it is.
void zd_LetStructureGo(ZdOpenFile* open);

// True when the file's values may be read from several threads at once.
bool zd_ReadsAtOffsetsConcurrently(const ZdOpenFile* open);

#endif
