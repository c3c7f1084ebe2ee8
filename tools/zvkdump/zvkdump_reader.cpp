// zvkdump's inflater and file reading around the shared reader.
//
// A regular file is parsed where it lies, read at offsets through the
// platform layer, so that only its structure is held in memory and its
// values are read when a view asks for them; a pipe or a device, which
// cannot be read at offsets, is read into memory whole (up to 2 GiB).
//
// zlib is zvkdump's one optional dependency, and this file its one user:
// everything that inflates lies inside the ZVKDUMP_HAVE_ZLIB block below.
// Built without zlib, the inflater has no functions and the reader keeps
// each compressed variable as unreadable, saying why.
#include "zvkdump_reader.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

#if ZVKDUMP_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// An input that is no regular file is read up to this many bytes: into a
// scratch file, or into memory where no scratch file can be had.
const uint64_t kScratchLimit = uint64_t{1} << 40;
const size_t kStreamLimit = static_cast<size_t>(1) << 31;

// A compressed variable that inflates to more than this is inflated again
// each time its values are read, rather than held in memory.
const size_t kKeepInflated = static_cast<size_t>(16) << 20;

#if ZVKDUMP_HAVE_ZLIB

void* beginInflate() {
  z_stream* zs = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
  if (zs == nullptr) {
    return nullptr;
  }
  if (inflateInit(zs) != Z_OK) {
    free(zs);
    return nullptr;
  }
  return zs;
}

// zlib counts its input and output in 32 bits: a piece at a time.
const size_t kZlibPiece = 0x40000000u;

int inflateSome(void* stream, const unsigned char* in, size_t inSize, size_t* used,
                unsigned char* out, size_t outSize, size_t* got) {
  z_stream* zs = static_cast<z_stream*>(stream);
  *used = 0;
  *got = 0;
  while (*got < outSize) {
    const size_t inPiece = inSize - *used < kZlibPiece ? inSize - *used : kZlibPiece;
    const size_t outPiece = outSize - *got < kZlibPiece ? outSize - *got : kZlibPiece;
    zs->next_in = const_cast<unsigned char*>(in + *used);
    zs->avail_in = static_cast<uInt>(inPiece);
    zs->next_out = out + *got;
    zs->avail_out = static_cast<uInt>(outPiece);
    const int status = inflate(zs, Z_NO_FLUSH);
    const size_t taken = inPiece - zs->avail_in;
    const size_t given = outPiece - zs->avail_out;
    *used += taken;
    *got += given;
    if (status == Z_STREAM_END) {
      return ZD_INFLATE_END;
    }
    // Z_BUF_ERROR: no progress was possible, the input having run out.
    if ((status != Z_OK && status != Z_BUF_ERROR) || (taken == 0 && given == 0 && *used < inSize)) {
      return ZD_INFLATE_BROKEN;
    }
    if (*used == inSize && *got < outSize) {
      return ZD_INFLATE_STARVED;
    }
  }
  return ZD_INFLATE_FULL;
}

const char* inflateMessage(void* stream) { return static_cast<z_stream*>(stream)->msg; }

void endInflate(void* stream) {
  z_stream* zs = static_cast<z_stream*>(stream);
  inflateEnd(zs);
  free(zs);
}

const ZdInflater kInflater = {beginInflate, inflateSome, inflateMessage, endInflate, nullptr};

#else

const ZdInflater kInflater = {
    nullptr, nullptr, nullptr, nullptr,
    "a compressed variable, which this zvkdump cannot inflate: it was built without zlib"};

#endif

}  // namespace

bool zd_ReadsCompressed() { return kInflater.begin != nullptr; }

const ZdInflater* zd_Inflater() { return &kInflater; }

bool zd_ParseBuffer(const unsigned char* bytes, size_t size, ZdFile* file, ZdError* err) {
  return zd_Parse(bytes, size, &kInflater, file, err);
}

namespace {

size_t readAtOffset(void* context, uint64_t offset, void* out, size_t n) {
  ZdOpenFile* open = static_cast<ZdOpenFile*>(context);
  return offset > INT64_MAX ? 0 : rt_ReadAt(&open->handle, static_cast<int64_t>(offset), out, n);
}

struct Scratch {
  RtFile file;
  bool writeFailed;
};

size_t writeScratch(void* context, uint64_t offset, const void* bytes, size_t n) {
  Scratch* s = static_cast<Scratch*>(context);
  const size_t written =
      offset > INT64_MAX ? 0 : rt_WriteAt(&s->file, static_cast<int64_t>(offset), bytes, n);
  s->writeFailed = s->writeFailed || written != n;
  return written;
}

// A pipe or device is copied into a scratch file as it is read, and its
// structure and values then read from there at offsets, as a regular
// file's are: its length costs no memory. 0 when it was, 1 when it could
// not be (err set), -1 when no scratch file can be had.
int readThroughScratch(ZdOpenFile* open, ZdError* err) {
  Scratch scratch = {{-1, nullptr}, false};
  if (rt_OpenScratchFile(&scratch.file) != 0) {
    return -1;
  }
  uint64_t size = 0;
  bool ok = zd_CopyStream(open->stream, kScratchLimit, writeScratch, &scratch, &size, err);
  if (!ok && scratch.writeFailed) {
    const size_t used = strlen(err->text);
    snprintf(err->text + used, sizeof err->text - used, " (a scratch file in TMPDIR or /tmp)");
  }
  fclose(open->stream);
  open->stream = nullptr;
  open->handle = scratch.file;
  open->atOffsets = true;
  open->scratch = true;
  if (ok) {
    const ZdSource source = {readAtOffset, open, size, kKeepInflated};
    ok = zd_ParseSource(&source, &kInflater, &open->file, err);
  }
  if (!ok) {
    rt_CloseFile(&open->handle);
    open->handle = {-1, nullptr};
    open->scratch = false;
  }
  return ok ? 0 : 1;
}

}  // namespace

bool zd_OpenFile(const char* path, ZdOpenFile* open, ZdError* err) {
  memset(open, 0, sizeof *open);
  memset(err, 0, sizeof *err);
  open->stream = fopen(path, "rb");
  if (open->stream == nullptr) {
    snprintf(err->text, sizeof err->text, "cannot open: %s", strerror(errno));
    return false;
  }
  uint64_t regularSize = 0;
  bool ok;
  if (rt_RegularFileSize(open->stream, &regularSize) == 1) {
    // A regular file stays where it is: its structure is read, its values
    // when they are asked for.
    open->handle = rt_FileOfStream(open->stream);
    open->atOffsets = true;
    const ZdSource source = {readAtOffset, open, regularSize, kKeepInflated};
    ok = zd_ParseSource(&source, &kInflater, &open->file, err);
  } else {
    const int scratched = readThroughScratch(open, err);
    ok = scratched == 0 || (scratched < 0 && zd_ReadStream(open->stream, nullptr, kStreamLimit,
                                                           &kInflater, &open->file, err));
  }
  if (!ok && open->stream != nullptr) {
    fclose(open->stream);
    open->stream = nullptr;
  }
  return ok;
}

void zd_CloseFile(ZdOpenFile* open) {
  zd_FreeFile(&open->file);
  if (open->stream != nullptr) {
    fclose(open->stream);
  }
  if (open->scratch) {
    rt_CloseFile(&open->handle);
  }
  memset(open, 0, sizeof *open);
}

void zd_LetStructureGo(ZdOpenFile* open) {
  if (!open->atOffsets || open->file.owned != nullptr) {
    return;
  }
  const ZdFile kept = open->file;
  zd_FreeFile(&open->file);
  open->file.size = kept.size;
  memcpy(open->file.header, kept.header, sizeof kept.header);
  open->file.bigEndian = kept.bigEndian;
  open->file.version = kept.version;
  open->file.subsystemData = kept.subsystemData;
  open->file.access = kept.access;
}

bool zd_ReadsAtOffsetsConcurrently(const ZdOpenFile* open) {
  return !open->atOffsets || open->handle.handle >= 0;
}
