// Platform layer: a writer thread in the background.
//
// The poster puts write tasks into a small ring of slots and goes on; the
// thread takes them in order and runs them. Tickets count the tasks posted
// and the tasks done, so that a poster can wait for one task (and all
// before it) without waiting for the rest. One mutex guards the ring and
// both counters; the thread sleeps on `work` while the ring is empty, a
// poster on `room` while it is full and a waiter on `done` until its task is
// done. The mutex orders everything: the bytes of a task, written before it
// was posted, are complete when the thread writes them, and whatever the
// task did is complete when a wait for its ticket returns.
//
// The thread starts with the stop signals blocked, so that they are handled
// on the main thread only.
//
// Without thread support (TRELVANE_HAVE_THREADS unset) there is no thread:
// rt_BackgroundWriterStart gives NULL and the caller writes itself.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/threadstart.h"

#ifdef TRELVANE_HAVE_THREADS
#include <pthread.h>

namespace {

// Tasks queued at most; a poster waits while all are taken. Two per stream
// of rows of the run keeps the ring from being the bottleneck.
const int kSlots = 8;

struct WriteSlot {
  RtWriteTask task;
  void* context;
  int64_t offset;
  const void* data;
  size_t bytes;
};

}  // namespace

struct RtBackgroundWriter {
  pthread_t thread;
  pthread_mutex_t mutex;
  pthread_cond_t work;  // a task was posted, or the stop
  pthread_cond_t room;  // a slot came free
  pthread_cond_t done;  // a task was done
  WriteSlot slots[kSlots];
  uint64_t posted;    // tasks posted so far; the ticket of the last one
  uint64_t finished;  // tasks done so far, in order
  bool stopping;
};

namespace {

void* writerMain(void* argument) {
  RtBackgroundWriter* writer = static_cast<RtBackgroundWriter*>(argument);
  pthread_mutex_lock(&writer->mutex);
  for (;;) {
    while (writer->finished == writer->posted && !writer->stopping) {
      pthread_cond_wait(&writer->work, &writer->mutex);
    }
    if (writer->finished == writer->posted) break;  // stopping, and nothing left
    const WriteSlot slot = writer->slots[writer->finished % kSlots];
    pthread_mutex_unlock(&writer->mutex);
    slot.task(slot.context, slot.offset, slot.data, slot.bytes);
    pthread_mutex_lock(&writer->mutex);
    writer->finished++;
    pthread_cond_broadcast(&writer->done);
    pthread_cond_signal(&writer->room);
  }
  pthread_mutex_unlock(&writer->mutex);
  return nullptr;
}

}  // namespace

RtBackgroundWriter* rt_BackgroundWriterStart() {
  RtBackgroundWriter* writer =
      static_cast<RtBackgroundWriter*>(rt_Calloc(1, sizeof(RtBackgroundWriter)));
  if (writer == nullptr) return nullptr;
  if (pthread_mutex_init(&writer->mutex, nullptr) != 0) {
    rt_Free(writer);
    return nullptr;
  }
  pthread_cond_init(&writer->work, nullptr);
  pthread_cond_init(&writer->room, nullptr);
  pthread_cond_init(&writer->done, nullptr);
  if (rt_StartThread(&writer->thread, writerMain, writer) != 0) {
    pthread_cond_destroy(&writer->work);
    pthread_cond_destroy(&writer->room);
    pthread_cond_destroy(&writer->done);
    pthread_mutex_destroy(&writer->mutex);
    rt_Free(writer);
    return nullptr;
  }
  return writer;
}

uint64_t rt_BackgroundWriterPost(RtBackgroundWriter* writer, RtWriteTask task, void* context,
                                 int64_t offset, const void* data, size_t bytes) {
  pthread_mutex_lock(&writer->mutex);
  while (writer->posted - writer->finished == static_cast<uint64_t>(kSlots)) {
    pthread_cond_wait(&writer->room, &writer->mutex);
  }
  writer->slots[writer->posted % kSlots] = {task, context, offset, data, bytes};
  const uint64_t ticket = ++writer->posted;
  pthread_cond_signal(&writer->work);
  pthread_mutex_unlock(&writer->mutex);
  return ticket;
}

void rt_BackgroundWriterWait(RtBackgroundWriter* writer, uint64_t ticket) {
  if (writer == nullptr || ticket == 0) return;
  pthread_mutex_lock(&writer->mutex);
  while (writer->finished < ticket) pthread_cond_wait(&writer->done, &writer->mutex);
  pthread_mutex_unlock(&writer->mutex);
}

void rt_BackgroundWriterStop(RtBackgroundWriter* writer) {
  if (writer == nullptr) return;
  pthread_mutex_lock(&writer->mutex);
  writer->stopping = true;
  pthread_cond_signal(&writer->work);
  pthread_mutex_unlock(&writer->mutex);
  pthread_join(writer->thread, nullptr);
  pthread_cond_destroy(&writer->work);
  pthread_cond_destroy(&writer->room);
  pthread_cond_destroy(&writer->done);
  pthread_mutex_destroy(&writer->mutex);
  rt_Free(writer);
}

#else  // no thread support: nothing runs in the background

struct RtBackgroundWriter {
  int unused;
};

RtBackgroundWriter* rt_BackgroundWriterStart() { return nullptr; }

uint64_t rt_BackgroundWriterPost(RtBackgroundWriter* writer, RtWriteTask task, void* context,
                                 int64_t offset, const void* data, size_t bytes) {
  (void)writer;
  task(context, offset, data, bytes);
  return 0;
}

void rt_BackgroundWriterWait(RtBackgroundWriter* writer, uint64_t ticket) {
  (void)writer;
  (void)ticket;
}

void rt_BackgroundWriterStop(RtBackgroundWriter* writer) { (void)writer; }

#endif
