// Platform layer: a small pool of worker threads, started once.
//
// A job runs as `count` parts at once, part 0 on the calling thread and the
// others on the workers; rt_ThreadPoolRun returns when every part is done.
// The calling thread publishes a job by raising a generation number;
// workers wait for a new generation, run their part and count themselves
// done. Both sides first spin for a millisecond (the rounds of a block
// follow one another within tens of microseconds), then sleep on a
// condition variable. Every access to the job record is ordered by the
// acquire/release atomics, so the job's context is complete before a
// worker reads it and the worker's results are complete before
// rt_ThreadPoolRun returns.
//
// Without thread support (TRELVANE_HAVE_THREADS unset) a pool has one part
// and the caller runs the whole job itself.
#include <cstdlib>
#include <new>

#include "platform/platform.h"

#ifdef TRELVANE_HAVE_THREADS
#include <pthread.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <chrono>

namespace {

// A pause inside a spin, easing the core for its sibling.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long a thread spins for the next job, or for the others to finish,
// before it sleeps: longer than the gaps between the rounds of a block
// (tens of microseconds), since waking a sleeping thread costs about as
// much as a round. With more threads than processors a spinning thread
// gives its processor away at every turn, so that it does not keep a
// working thread off it.
const std::chrono::microseconds kSpinTime(1000);
const int kPausesPerTurn = 64;

template <typename Ready>
bool spinUntil(Ready ready, bool giveWay) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < kPausesPerTurn; ++i) {
      if (ready()) return true;
      spinPause();
    }
    if (giveWay) sched_yield();
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

struct RtThreadPool {
  int count;           // parts of every job, the calling thread included; fixed once started
  pthread_t* workers;  // count - 1 workers
  struct WorkerStart* starts;
  pthread_mutex_t mutex;  // only for sleeping and waking
  pthread_cond_t wake;    // a new job or the stop
  pthread_cond_t done;    // the last part of a job is finished
  std::atomic<unsigned> generation;
  std::atomic<int> pending;         // parts of the current job not yet finished
  std::atomic<int> sleepers;        // workers asleep on `wake`, or about to be
  std::atomic<bool> callerWaiting;  // the calling thread asleep on `done`, or about to be
  std::atomic<bool> stopping;
  bool oversubscribed;  // more parts than processors; set before the workers start
  RtJob job;            // written before the generation is raised, read after it
  void* context;
};

struct WorkerStart {
  RtThreadPool* pool;
  int index;
};

namespace {

// A worker's loop. Taking a job needs no lock: the caller writes the job
// before it raises the generation (release), and a worker reads it after
// it sees the new generation (acquire). Only sleeping and waking use the
// mutex; each side first announces itself (sleepers, callerWaiting) and
// then looks at the other's counter, all in one total order (seq_cst), so
// that of a worker going to sleep and a caller raising the generation at
// the same moment at least one sees the other: no wake-up is lost.
void* workerMain(void* argument) {
  const WorkerStart* start = static_cast<const WorkerStart*>(argument);
  RtThreadPool* pool = start->pool;
  const int index = start->index;
  unsigned seen = 0;
  for (;;) {
    if (!spinUntil([&] { return pool->generation.load(std::memory_order_acquire) != seen; },
                   pool->oversubscribed)) {
      pthread_mutex_lock(&pool->mutex);
      pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (pool->generation.load(std::memory_order_seq_cst) == seen) {
        pthread_cond_wait(&pool->wake, &pool->mutex);
      }
      pool->sleepers.fetch_sub(1, std::memory_order_relaxed);
      pthread_mutex_unlock(&pool->mutex);
    }
    seen = pool->generation.load(std::memory_order_acquire);
    if (pool->stopping.load(std::memory_order_acquire)) return nullptr;
    pool->job(pool->context, index, pool->count);

    if (pool->pending.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        pool->callerWaiting.load(std::memory_order_seq_cst)) {
      pthread_mutex_lock(&pool->mutex);
      pthread_cond_signal(&pool->done);
      pthread_mutex_unlock(&pool->mutex);
    }
  }
}

// Raises the generation and wakes the workers that sleep.
void publish(RtThreadPool* pool) {
  pool->generation.fetch_add(1, std::memory_order_seq_cst);
  if (pool->sleepers.load(std::memory_order_seq_cst) > 0) {
    pthread_mutex_lock(&pool->mutex);
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->mutex);
  }
}

}  // namespace

RtThreadPool* rt_ThreadPoolStart(int count) {
  if (count < 1) count = 1;
  RtThreadPool* pool = static_cast<RtThreadPool*>(std::calloc(1, sizeof(RtThreadPool)));
  if (pool == nullptr) return nullptr;
  new (&pool->generation) std::atomic<unsigned>(0);
  new (&pool->pending) std::atomic<int>(0);
  new (&pool->sleepers) std::atomic<int>(0);
  new (&pool->callerWaiting) std::atomic<bool>(false);
  new (&pool->stopping) std::atomic<bool>(false);
  pool->count = 1;
  pool->workers =
      static_cast<pthread_t*>(std::calloc(static_cast<size_t>(count), sizeof(pthread_t)));
  pool->starts =
      static_cast<WorkerStart*>(std::calloc(static_cast<size_t>(count), sizeof(WorkerStart)));
  if (pool->workers == nullptr || pool->starts == nullptr ||
      pthread_mutex_init(&pool->mutex, nullptr) != 0) {
    std::free(pool->workers);
    std::free(pool->starts);
    std::free(pool);
    return nullptr;
  }
  pthread_cond_init(&pool->wake, nullptr);
  pthread_cond_init(&pool->done, nullptr);
  pool->oversubscribed = count > rt_ProcessorCount();
  // The pool's count grows with every worker started; a thread that cannot
  // be started leaves a smaller pool. The callers split their work by the
  // count they are given, so the results stay the same.
  for (int i = 1; i < count; ++i) {
    pool->starts[i - 1].pool = pool;
    pool->starts[i - 1].index = i;
    if (pthread_create(&pool->workers[i - 1], nullptr, workerMain, &pool->starts[i - 1]) != 0)
      break;
    pool->count = i + 1;  // read by the workers only with a job, after this
  }
  return pool;
}

int rt_ThreadPoolSize(const RtThreadPool* pool) { return pool == nullptr ? 1 : pool->count; }

void rt_ThreadPoolRun(RtThreadPool* pool, RtJob job, void* context) {
  if (pool == nullptr || pool->count == 1) {
    job(context, 0, 1);
    return;
  }
  // Every worker has taken the previous job before it counted itself done,
  // so these two are free to be written.
  pool->job = job;
  pool->context = context;
  pool->pending.store(pool->count - 1, std::memory_order_relaxed);
  publish(pool);

  job(context, 0, pool->count);

  if (spinUntil([&] { return pool->pending.load(std::memory_order_acquire) == 0; },
                pool->oversubscribed)) {
    return;
  }
  pthread_mutex_lock(&pool->mutex);
  pool->callerWaiting.store(true, std::memory_order_seq_cst);
  while (pool->pending.load(std::memory_order_seq_cst) != 0) {
    pthread_cond_wait(&pool->done, &pool->mutex);
  }
  pool->callerWaiting.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&pool->mutex);
}

void rt_ThreadPoolStop(RtThreadPool* pool) {
  if (pool == nullptr) return;
  pool->stopping.store(true, std::memory_order_release);
  publish(pool);
  const int workers = pool->count - 1;
  for (int i = 0; i < workers; ++i) pthread_join(pool->workers[i], nullptr);
  pthread_cond_destroy(&pool->wake);
  pthread_cond_destroy(&pool->done);
  pthread_mutex_destroy(&pool->mutex);
  pool->generation.~atomic();
  pool->pending.~atomic();
  pool->sleepers.~atomic();
  pool->callerWaiting.~atomic();
  pool->stopping.~atomic();
  std::free(pool->workers);
  std::free(pool->starts);
  std::free(pool);
}

int rt_ProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : (n > 1024 ? 1024 : static_cast<int>(n));
}

#else  // no thread support: one part, run by the caller

struct RtThreadPool {
  int count;
};

RtThreadPool* rt_ThreadPoolStart(int count) {
  (void)count;
  RtThreadPool* pool = static_cast<RtThreadPool*>(std::malloc(sizeof(RtThreadPool)));
  if (pool != nullptr) pool->count = 1;
  return pool;
}

int rt_ThreadPoolSize(const RtThreadPool* pool) {
  (void)pool;
  return 1;
}

void rt_ThreadPoolRun(RtThreadPool* pool, RtJob job, void* context) {
  (void)pool;
  job(context, 0, 1);
}

void rt_ThreadPoolStop(RtThreadPool* pool) { std::free(pool); }

int rt_ProcessorCount() { return 1; }

#endif
