// zvkdump's reading of files: the shared reader (resultreader/) with zlib
// as its inflater where the build found zlib, and a file opened by its name
// and read as its kind asks (a regular file whole, a pipe or device element
// by element, up to 2 GiB).
#ifndef ZVKDUMP_READER_H
#define ZVKDUMP_READER_H

#include <cstddef>

#include "resultreader/resultreader.h"

// Whether this build inflates compressed variables.
bool zd_ReadsCompressed();

// Parses size bytes that stay owned by the caller, as zd_Parse does with
// this build's inflater.
bool zd_ParseBuffer(const unsigned char* bytes, size_t size, ZdFile* file, ZdError* err);

// Reads the file at path into memory and parses it; file then owns the buffer.
bool zd_ReadFile(const char* path, ZdFile* file, ZdError* err);

#endif
