// The few operating-system calls zvkdump makes beyond the C library: what
// kind of file a name or an open stream is, creating a file exclusively
// (never through a link, never over an existing name), and renaming over a
// name. Each has a POSIX form and a portable fallback from the C library
// alone, where only the service gets weaker (no file kinds, "wx" for the
// exclusive create).
#ifndef ZVKDUMP_OS_H
#define ZVKDUMP_OS_H

#include <cstdint>
#include <cstdio>

enum ZdFileKind {
  ZD_KIND_MISSING = 0,  // no such name
  ZD_KIND_REGULAR,      // a regular file (through links)
  ZD_KIND_OTHER,        // a pipe, terminal, device, socket or folder
  ZD_KIND_UNKNOWN       // could not be told
};

// The kind of what path names, links followed.
ZdFileKind zd_OsPathKind(const char* path);

// True when path names, links followed, the very file open on standard
// output or standard error (/dev/stdout when it is redirected to a file).
bool zd_OsIsStandardStream(const char* path);

// The kind of an open stream, and its size in bytes when it is a regular
// file (0 otherwise).
ZdFileKind zd_OsStreamKind(FILE* stream, uint64_t* size);

// Creates path for writing only if nothing, not even a dangling link, stands
// under that name; nullptr with errno set otherwise (EEXIST when taken).
FILE* zd_OsCreateExclusive(const char* path);

// Renames from over to in one step; 0 on success, -1 with errno set.
int zd_OsRenameOver(const char* from, const char* to);

// A number that differs between processes and calls, for unique names.
uint64_t zd_OsUniqueNumber();

#endif
