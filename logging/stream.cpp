// Where a log variable's next rows go: its buffer, or the staging of its
// stream, whose full halves go into the result file.
//
// Every append ends in the same two steps: the place of the next row and
// how many rows fit there one after another (log_NextRows), and the advance
// past the rows written there (log_RowsAppended). For a buffer the rows fit
// up to its last row, where it wraps or grows. A stream's rows fit up to the
// end of the current half of its staging; a full half is handed to the sink
// at the rows' place in the file, and the next rows go into the other half
// while the sink writes it (a sink that writes at once leaves nothing to
// wait for, and the same half is used again). Before a half takes rows
// again, the write of what it held before must be done.
//
// The row counters of a streamed variable move exactly as those of a buffer
// would, so that its rows held and rows logged come out the same; a stream
// never wraps, since the run cannot give it more rows than it was planned
// for. Rows beyond that (or rows that come before the file is planned and
// fill a half) have nowhere to go: they are counted as lost, and the end of
// the run reports the variable's write as failed.
#include <cstdint>
#include <cstring>

#include "logging/logging.h"

namespace {

// Staging of one half: big enough that a write costs little next to its
// bytes, small enough to stay in the processor's caches.
const size_t kHalfBytes = 256 * 1024;

// Hands the current half's rows to the sink and moves on to the other half
// when the sink writes in the background.
void flushHalf(LogVariable* var) {
  LogStream* stream = var->stream;
  if (stream->staged == 0) return;
  const size_t bytes = static_cast<size_t>(stream->staged) * stream->rowBytes;
  if (stream->sink == nullptr) {
    stream->lostRows = 1;
  } else {
    const int64_t firstRow = stream->rowsFiled - stream->staged;
    const int64_t offset = stream->dataOffset + firstRow * static_cast<int64_t>(stream->rowBytes);
    const uint64_t ticket = stream->sink->submit(stream->sink->context, var, offset,
                                                 stream->halves[stream->current], bytes);
    stream->pending[stream->current] = ticket;
    if (ticket != 0) stream->current ^= 1;
  }
  stream->staged = 0;
}

// Waits until the half about to take rows holds nothing still being written.
void freeCurrentHalf(LogStream* stream) {
  uint64_t& ticket = stream->pending[stream->current];
  if (ticket != 0) {
    stream->sink->wait(stream->sink->context, ticket);
    ticket = 0;
  }
}

}  // namespace

size_t log_StreamStagingRows(size_t rowBytes, int64_t rowsAtMost) {
  size_t rows = rowBytes >= kHalfBytes ? 1 : kHalfBytes / rowBytes;
  if (rowsAtMost > 0 && static_cast<uint64_t>(rowsAtMost) < rows) {
    rows = static_cast<size_t>(rowsAtMost);
  }
  return rows;
}

LogStream* log_NewStream(size_t rowBytes, int64_t rowsAtMost) {
  const size_t rows = log_StreamStagingRows(rowBytes, rowsAtMost);
  const size_t halfBytes = rows * rowBytes;
  const size_t recordBytes = (sizeof(LogStream) + 15) / 16 * 16;
  char* block = static_cast<char*>(log_Calloc(1, recordBytes + 2 * halfBytes));
  if (block == nullptr) return nullptr;
  LogStream* stream = reinterpret_cast<LogStream*>(block);
  stream->sink = nullptr;
  stream->dataOffset = 0;
  stream->rowsAtMost = rowsAtMost;
  stream->rowsFiled = 0;
  stream->rowBytes = rowBytes;
  stream->stagingRows = static_cast<int32_t>(rows);
  stream->staged = 0;
  stream->current = 0;
  stream->lostRows = 0;
  stream->pending[0] = stream->pending[1] = 0;
  stream->halves[0] = block + recordBytes;
  stream->halves[1] = block + recordBytes + halfBytes;
  return stream;
}

char* log_NextRows(LogVariable* var, int32_t* room) {
  const size_t rowBytes = static_cast<size_t>(var->nCols) * var->elementSize;
  LogStream* stream = var->stream;
  if (stream == nullptr) {
    *room = var->nRows - var->writeRow;
    return static_cast<char*>(var->re) + static_cast<size_t>(var->writeRow) * rowBytes;
  }
  const int64_t left = stream->rowsAtMost - stream->rowsFiled;
  if (left <= 0) {
    *room = 0;
    return nullptr;
  }
  if (stream->staged == 0) freeCurrentHalf(stream);
  const int32_t inHalf = stream->stagingRows - stream->staged;
  *room = left < inHalf ? static_cast<int32_t>(left) : inHalf;
  return stream->halves[stream->current] + static_cast<size_t>(stream->staged) * rowBytes;
}

void log_RowsAppended(LogVariable* var, int32_t rows) {
  if (rows <= 0) return;
  if (LogStream* stream = var->stream) {
    // Counted while the rows just written are still in the caches.
    log_NoteNonFiniteRows(var, stream->halves[stream->current] + stream->staged * stream->rowBytes,
                          stream->rowsFiled, rows);
    stream->staged += rows;
    stream->rowsFiled += rows;
    if (stream->staged == stream->stagingRows || stream->rowsFiled == stream->rowsAtMost) {
      flushHalf(var);
    }
  }
  var->writeRow += rows;
  if (var->writeRow == var->nRows) log_RowsFilled(var);
}

void log_StreamRowsTo(LogVariable* var, const LogRowSink* sink, int64_t dataOffset) {
  if (var->stream == nullptr) return;
  var->stream->sink = sink;
  var->stream->dataOffset = dataOffset;
}

void log_FlushStream(LogVariable* var) {
  LogStream* stream = var->stream;
  if (stream == nullptr) return;
  flushHalf(var);
  for (uint64_t& ticket : stream->pending) {
    if (ticket != 0) stream->sink->wait(stream->sink->context, ticket);
    ticket = 0;
  }
}

char* log_StreamScratch(const LogVariable* var, size_t* bytes) {
  if (var->stream == nullptr) {
    *bytes = 0;
    return nullptr;
  }
  *bytes = 2 * static_cast<size_t>(var->stream->stagingRows) * var->stream->rowBytes;
  return var->stream->halves[0];
}

int64_t log_StreamOffset(const LogVariable* var) {
  return var->stream != nullptr ? var->stream->dataOffset : -1;
}

bool log_StreamLostRows(const LogVariable* var) {
  return var->stream != nullptr && var->stream->lostRows != 0;
}
