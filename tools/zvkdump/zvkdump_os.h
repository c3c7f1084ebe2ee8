// The few operating-system calls zvkdump makes beyond the C library: what
// kind of file a name or an open stream is, and the file calls of the
// picture (creating a file exclusively, never through a link, never over an
// existing name; writing it; syncing it; renaming it over a name; syncing
// the folder). Each has a POSIX form and a portable fallback from the C
// library alone, where only the service gets weaker (no file kinds, "wx"
// for the exclusive create, a flush for a sync).
//
// Each POSIX call that changes what is on the disk is made in one place,
// and reported from there to a recorder when a test has set one: the
// record holds exactly the calls that reached the system, so a call left
// out shows in it as missing. zvkdump itself never sets a recorder.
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

// A file zvkdump writes: a descriptor and the bytes written through it, or
// where there is no POSIX a stream.
struct ZdOsFile {
  int fd;             // -1 when there is none
  FILE* stream;       // the fallback's; nullptr otherwise
  long long written;  // bytes written so far (the offset of the next one, unless appending)
};

// Creates path for writing only if nothing, not even a dangling link, stands
// under that name; false with errno set otherwise (EEXIST when taken).
bool zd_OsCreateExclusive(const char* path, ZdOsFile* file);

// Opens path for appending, creating a file when nothing is there: a pipe,
// a terminal, a device or the file a standard stream goes to is written as
// it stands. False with errno set.
bool zd_OsOpenAppend(const char* path, ZdOsFile* file);

// Writes all `bytes`; false with errno set when the system refused the rest.
bool zd_OsWrite(ZdOsFile* file, const void* data, size_t bytes);

// Waits until the file's bytes are on stable storage (fsync); 0, or -1 with
// errno set.
int zd_OsSync(ZdOsFile* file);

// Closes the file; 0, or -1 with errno set when its bytes did not all reach
// the system.
int zd_OsClose(ZdOsFile* file);

// Renames from over to in one step; 0 on success, -1 with errno set.
int zd_OsRenameOver(const char* from, const char* to);

// Puts the entries of the folder that holds path on stable storage, so that
// a rename there survives a power cut; best effort (some file systems
// cannot sync a folder), nothing is reported.
void zd_OsSyncFolderOf(const char* path);

// Removes the name path (a file this run made); 0, or -1 with errno set.
int zd_OsRemove(const char* path);

// A number that differs between processes and calls, for unique names.
uint64_t zd_OsUniqueNumber();

// ---- A record of the file calls (the tests) -----------------------------------

enum ZdOsCall {
  ZD_CALL_CREATE = 0,   // open(O_CREAT | O_EXCL): `result` the descriptor or -1
  ZD_CALL_OPEN_APPEND,  // open(O_APPEND) of what stands under a name
  ZD_CALL_OPEN_FOLDER,  // the folder of a folder sync
  ZD_CALL_WRITE,        // write of `bytes` at `offset`: `result` the bytes written or -1
  ZD_CALL_SYNC,         // fsync of a file or a folder
  ZD_CALL_CLOSE,        // close
  ZD_CALL_RENAME,       // rename of `path` over `path2`
  ZD_CALL_REMOVE,       // unlink of `path`
};

struct ZdOsCallRecord {
  int call;           // ZD_CALL_...
  int fd;             // the descriptor of the call; -1 for a call on names
  const char* path;   // the opens, rename's source, remove; nullptr otherwise
  const char* path2;  // rename's target; nullptr otherwise
  long long offset;   // write: where in the file its bytes go
  const void* data;   // write: the bytes asked for
  size_t bytes;       // write: how many were asked for
  long long result;   // what the call returned; -1 a failure
};

typedef void (*ZdOsRecorder)(void* context, const ZdOsCallRecord* record);

// Every later file call is reported to `recorder` (nullptr: none, the default).
void zd_OsSetRecorder(ZdOsRecorder recorder, void* context);

#endif
