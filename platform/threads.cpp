// Platform layer: a small pool of worker threads, started once, that runs
// jobs cut into pieces.
//
// A job is a number of pieces; every thread at work on it, the calling
// thread among them, takes the next piece from a shared counter until none
// is left, so a thread that is slow or descheduled holds the job up by the
// piece it is computing, not by a share fixed in advance. The counter, the
// job's size and a generation number share one 64-bit atomic word: a thread
// takes a piece by raising the word from the value it read (compare and
// swap), which fails when the job or its pieces moved on meanwhile, and a
// piece taken is a piece of the job the thread read. The job's function and
// context are written before the word publishes the job (release) and read
// after a piece was taken (acquire); the calling thread writes the next
// job only after every piece has been counted done, so no thread ever reads
// them while they change.
//
// No more threads work on jobs than there are processors free for them.
// The `active` first threads of the pool (the caller is thread 0) take part,
// the others are parked: `active` is at most the processors this process
// may use (a pool with more threads is oversubscribed), and fewer on a
// machine kept busy by other processes. It starts from the threads of other
// processes runnable when the pool starts; then, a few times a second, the
// calling thread looks at how many processors were free for the process
// since its last look (idle, or kept busy by this process itself) and lets
// that many threads work. On a busy machine that is one, the caller itself,
// and the pool then costs next to nothing: no worker is woken.
//
// Threads that take part wait for the next job by spinning for a short
// while (it usually follows within microseconds), then sleep on a condition
// variable. A thread does not spin in an oversubscribed pool, nor when it
// was switched out against its will lately (its processor is wanted
// elsewhere): it gives its processor away at once.
//
// Every thread of the pool starts with the stop signals blocked (platform/
// threadstart.h), so that they are handled on the main thread only.
//
// Without thread support (TRELVANE_HAVE_THREADS unset) a pool has one
// thread and the caller runs every piece itself.
#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "platform/threadstart.h"

namespace {

// Pieces of one job, the most the job word can count; a larger job is run
// as several jobs one after another.
const int kMaxPiecesPerJob = 0xFFFF;

// The order a scrambled pool hands pieces out in: the k-th piece taken of
// n is (k * stride + n / 3) mod n, for a stride near 5n/8 with no common
// factor with n (a permutation, far from the natural order).
int scrambleStride(int n) {
  if (n <= 2) return 1;
  for (int stride = n * 5 / 8 + 1;; ++stride) {
    int a = stride, b = n;
    while (b != 0) {
      const int r = a % b;
      a = b;
      b = r;
    }
    if (a == 1) return stride;
  }
}

inline int pieceOf(int taken, int pieces, int stride) {
  if (stride == 0) return taken;
  return static_cast<int>((static_cast<long long>(taken) * stride + pieces / 3) % pieces);
}

}  // namespace

#ifdef TRELVANE_HAVE_THREADS
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>

namespace {

// A pause inside a spin, easing the core for its sibling.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long a thread spins for the next job, or for the last pieces of one,
// before it sleeps: longer than the gaps between the jobs of a block (a few
// microseconds) and than one piece, shorter than anything a thread of
// another process should wait for the processor.
const std::chrono::microseconds kSpinTime(50);
const int kPausesPerTurn = 32;
// Waits a thread does not spin after it was switched out against its will.
const int kCalmWaits = 64;
// How often the calling thread looks at the processors free, in seconds;
// the first look after the start comes sooner.
const double kLookInterval = 0.1;
const double kFirstLook = 0.05;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether a thread may spin while it waits: not while its processor is
// contested. A thread that was switched out involuntarily since it last
// looked (a thread of this process or of another wanted its processor) does
// not spin for its next kCalmWaits waits. Where the count of involuntary
// switches cannot be read, it may.
struct Patience {
  long switches = -1;  // the thread's involuntary switches when it last looked
  int calmWaits = 0;   // waits left before it spins again
};

bool maySpin(Patience* patience) {
#ifdef RUSAGE_THREAD
  rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) == 0) {
    const long now = usage.ru_nivcsw;
    if (patience->switches >= 0 && now != patience->switches) patience->calmWaits = kCalmWaits;
    patience->switches = now;
  }
#endif
  if (patience->calmWaits > 0) {
    --patience->calmWaits;
    return false;
  }
  return true;
}

// Spins until ready() (true), or until the spin time is over (false). A
// thread that may not spin only gives its processor away once.
template <typename Ready>
bool spinUntil(Ready ready, bool spin) {
  if (ready()) return true;
  if (!spin) {
    sched_yield();
    return ready();
  }
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < kPausesPerTurn; ++i) {
      if (ready()) return true;
      spinPause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

// The job word: generation (32 bits), pieces (16), pieces taken (16).
inline uint32_t generationOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
inline int piecesOf(uint64_t word) { return static_cast<int>((word >> 16) & 0xFFFF); }
inline int takenOf(uint64_t word) { return static_cast<int>(word & 0xFFFF); }

}  // namespace

struct WorkerStart {
  RtThreadPool* pool;
  int index;
};

struct RtThreadPool {
  int count;            // threads of every job, the caller's included; fixed once started
  int concurrency;      // threads that may take part at most: the processors usable, or fewer
  bool oversubscribed;  // more threads than processors usable; set before the workers start
  pthread_t* workers;   // count - 1 workers
  WorkerStart* starts;
  pthread_mutex_t mutex;            // only for sleeping and waking
  pthread_cond_t wake;              // a new job, or the stop
  pthread_cond_t parked;            // more threads may take part, or the stop
  pthread_cond_t finished;          // the last piece of a job is done
  std::atomic<uint64_t> work;       // the job word
  std::atomic<int> done;            // pieces of the current job done
  std::atomic<int> active;          // threads 0 ... active - 1 take part: 1 ... concurrency
  std::atomic<int> sleepers;        // workers asleep on `wake`, or about to be
  std::atomic<bool> callerWaiting;  // the calling thread asleep on `finished`, or about to be
  std::atomic<bool> stopping;
  bool scrambled;    // pieces handed out out of order (tests); set before any job
  bool everyThread;  // all `concurrency` threads take part, whatever the processors free
  // The current job: written before the job word publishes it, read after
  // a piece of it was taken.
  RtPieceJob job;
  void* context;
  int base;    // the job's first piece (a job of more pieces runs in parts)
  int stride;  // the scrambled order, 0 for the natural one
  // The calling thread's own.
  Patience callerPatience;
  RtProcessorLook look;  // the last look at the processors
  double nextLook;       // when it looks again (steadySeconds)
};

namespace {

// Takes and runs pieces of the job of `generation` until none is left, as
// thread `index`.
void takePieces(RtThreadPool* pool, uint32_t generation, int index) {
  uint64_t word = pool->work.load(std::memory_order_acquire);
  for (;;) {
    if (generationOf(word) != generation) return;
    const int pieces = piecesOf(word);
    const int taken = takenOf(word);
    if (taken >= pieces) return;
    if (!pool->work.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      continue;  // `word` now holds what another thread left
    }
    pool->job(pool->context, pool->base + pieceOf(taken, pieces, pool->stride), index);
    if (pool->done.fetch_add(1, std::memory_order_seq_cst) + 1 == pieces &&
        pool->callerWaiting.load(std::memory_order_seq_cst)) {
      pthread_mutex_lock(&pool->mutex);
      pthread_cond_signal(&pool->finished);
      pthread_mutex_unlock(&pool->mutex);
    }
    word = pool->work.load(std::memory_order_acquire);
  }
}

// A worker's loop. Sleeping and waking use the mutex; each side first
// announces itself (sleepers, callerWaiting) and then looks at the other's
// counter, all in one total order (seq_cst), so that of a worker going to
// sleep and a caller publishing a job at the same moment at least one sees
// the other: no wake-up is lost. A worker outside the `active` first ones
// waits on `parked` until it may take part again.
void* workerMain(void* argument) {
  const WorkerStart* start = static_cast<const WorkerStart*>(argument);
  RtThreadPool* pool = start->pool;
  const int index = start->index;
  uint32_t seen = 0;
  Patience patience;
  for (;;) {
    if (index >= pool->active.load(std::memory_order_acquire)) {
      pthread_mutex_lock(&pool->mutex);
      while (index >= pool->active.load(std::memory_order_acquire) &&
             !pool->stopping.load(std::memory_order_acquire)) {
        pthread_cond_wait(&pool->parked, &pool->mutex);
      }
      pthread_mutex_unlock(&pool->mutex);
      // The jobs published meanwhile are not this worker's to take part in.
      seen = generationOf(pool->work.load(std::memory_order_acquire));
    }
    auto newJob = [&] {
      return generationOf(pool->work.load(std::memory_order_acquire)) != seen ||
             pool->stopping.load(std::memory_order_acquire);
    };
    if (!spinUntil(newJob, !pool->oversubscribed && maySpin(&patience))) {
      pthread_mutex_lock(&pool->mutex);
      pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (generationOf(pool->work.load(std::memory_order_seq_cst)) == seen &&
             !pool->stopping.load(std::memory_order_seq_cst)) {
        pthread_cond_wait(&pool->wake, &pool->mutex);
      }
      pool->sleepers.fetch_sub(1, std::memory_order_relaxed);
      pthread_mutex_unlock(&pool->mutex);
    }
    if (pool->stopping.load(std::memory_order_acquire)) return nullptr;
    seen = generationOf(pool->work.load(std::memory_order_acquire));
    // Fewer may take part than when it fell asleep: then it parks instead.
    if (index >= pool->active.load(std::memory_order_acquire)) continue;
    takePieces(pool, seen, index);
  }
}

// Publishes a job of `pieces` pieces and wakes the workers asleep for it.
void publish(RtThreadPool* pool, int pieces) {
  const uint64_t word = pool->work.load(std::memory_order_relaxed);
  const uint64_t next = (static_cast<uint64_t>(generationOf(word) + 1u) << 32) |
                        (static_cast<uint64_t>(pieces) << 16);
  pool->done.store(0, std::memory_order_relaxed);
  pool->work.store(next, std::memory_order_seq_cst);
  if (pool->sleepers.load(std::memory_order_seq_cst) == 0) return;
  pthread_mutex_lock(&pool->mutex);
  pthread_cond_broadcast(&pool->wake);
  pthread_mutex_unlock(&pool->mutex);
}

// From the calling thread, a few times a second: as many threads take part
// as there were processors free since the last look (rounded down, unless
// nearly a whole one more was free), at least one and at most `concurrency`.
void lookAtProcessors(RtThreadPool* pool) {
  if (pool->everyThread) return;
  const double now = steadySeconds();
  if (now < pool->nextLook) return;
  RtProcessorLook look;
  if (rt_LookAtProcessors(&look) != 0) {
    pool->nextLook = now + 1e9;  // it cannot be told here: all take part, always
    return;
  }
  const double free = rt_ProcessorsFreeBetween(&pool->look, &look);
  pool->look = look;
  pool->nextLook = now + kLookInterval;
  if (free < 0.0) return;
  int threads = free >= pool->concurrency ? pool->concurrency : static_cast<int>(free + 0.25);
  if (threads < 1) threads = 1;
  const int before = pool->active.load(std::memory_order_relaxed);
  if (threads == before) return;
  pthread_mutex_lock(&pool->mutex);
  pool->active.store(threads, std::memory_order_release);
  if (threads > before) pthread_cond_broadcast(&pool->parked);
  pthread_mutex_unlock(&pool->mutex);
}

// One job of at most kMaxPiecesPerJob pieces, from `base` on.
void runJob(RtThreadPool* pool, RtPieceJob job, void* context, int base, int pieces) {
  pool->job = job;
  pool->context = context;
  pool->base = base;
  pool->stride = pool->scrambled ? scrambleStride(pieces) : 0;
  publish(pool, pieces);
  takePieces(pool, generationOf(pool->work.load(std::memory_order_relaxed)), 0);

  auto allDone = [&] { return pool->done.load(std::memory_order_acquire) == pieces; };
  if (spinUntil(allDone, !pool->oversubscribed && maySpin(&pool->callerPatience))) return;
  pthread_mutex_lock(&pool->mutex);
  pool->callerWaiting.store(true, std::memory_order_seq_cst);
  while (pool->done.load(std::memory_order_seq_cst) != pieces) {
    pthread_cond_wait(&pool->finished, &pool->mutex);
  }
  pool->callerWaiting.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&pool->mutex);
}

}  // namespace

RtThreadPool* rt_ThreadPoolStart(int count) {
  if (count < 1) count = 1;
  RtThreadPool* pool = static_cast<RtThreadPool*>(rt_Calloc(1, sizeof(RtThreadPool)));
  if (pool == nullptr) return nullptr;
  pool->workers = static_cast<pthread_t*>(rt_Calloc(static_cast<size_t>(count), sizeof(pthread_t)));
  pool->starts =
      static_cast<WorkerStart*>(rt_Calloc(static_cast<size_t>(count), sizeof(WorkerStart)));
  if (pool->workers == nullptr || pool->starts == nullptr ||
      pthread_mutex_init(&pool->mutex, nullptr) != 0) {
    rt_Free(pool->workers);
    rt_Free(pool->starts);
    rt_Free(pool);
    return nullptr;
  }
  pthread_cond_init(&pool->wake, nullptr);
  pthread_cond_init(&pool->parked, nullptr);
  pthread_cond_init(&pool->finished, nullptr);
  const int processors = rt_UsableProcessors();
  pool->oversubscribed = count > processors;
  pool->concurrency = pool->oversubscribed ? processors : count;
  // Until the first two looks, the threads runnable now (this one among
  // them) tell how many may take part.
  const int freeNow = rt_ProcessorsFreeNow(1);
  int active = freeNow < 0 || freeNow >= pool->concurrency ? pool->concurrency : freeNow;
  if (active < 1) active = 1;
  new (&pool->work) std::atomic<uint64_t>(0);
  new (&pool->done) std::atomic<int>(0);
  new (&pool->active) std::atomic<int>(active);
  new (&pool->sleepers) std::atomic<int>(0);
  new (&pool->callerWaiting) std::atomic<bool>(false);
  new (&pool->stopping) std::atomic<bool>(false);
  new (&pool->callerPatience) Patience();
  rt_LookAtProcessors(&pool->look);
  pool->nextLook = steadySeconds() + kFirstLook;
  pool->count = 1;
  // The pool's count grows with every worker started; a thread that cannot
  // be started leaves a smaller pool. The callers cut their work into
  // pieces that do not depend on the count, so the results stay the same.
  for (int i = 1; i < count; ++i) {
    pool->starts[i - 1].pool = pool;
    pool->starts[i - 1].index = i;
    if (rt_StartThread(&pool->workers[i - 1], workerMain, &pool->starts[i - 1]) != 0) break;
    pool->count = i + 1;  // read by the workers only with a job, after this
  }
  return pool;
}

int rt_ThreadPoolSize(const RtThreadPool* pool) { return pool == nullptr ? 1 : pool->count; }

int rt_ThreadPoolConcurrency(const RtThreadPool* pool) {
  if (pool == nullptr) return 1;
  return pool->concurrency < pool->count ? pool->concurrency : pool->count;
}

void rt_ThreadPoolScramble(RtThreadPool* pool, int on) {
  if (pool != nullptr) pool->scrambled = on != 0;
}

void rt_ThreadPoolEveryThread(RtThreadPool* pool) {
  if (pool == nullptr) return;
  pthread_mutex_lock(&pool->mutex);
  pool->everyThread = true;
  pool->active.store(pool->concurrency, std::memory_order_release);
  pthread_cond_broadcast(&pool->parked);
  pthread_mutex_unlock(&pool->mutex);
}

void rt_ThreadPoolRun(RtThreadPool* pool, RtPieceJob job, void* context, int pieces) {
  if (pieces <= 0) return;
  if (pool != nullptr && rt_ThreadPoolConcurrency(pool) > 1) lookAtProcessors(pool);
  if (pool == nullptr || rt_ThreadPoolConcurrency(pool) == 1 ||
      pool->active.load(std::memory_order_relaxed) == 1 || pieces == 1) {
    const int stride = pool != nullptr && pool->scrambled ? scrambleStride(pieces) : 0;
    for (int k = 0; k < pieces; ++k) job(context, pieceOf(k, pieces, stride), 0);
    return;
  }
  for (int base = 0; base < pieces; base += kMaxPiecesPerJob) {
    const int part = pieces - base < kMaxPiecesPerJob ? pieces - base : kMaxPiecesPerJob;
    runJob(pool, job, context, base, part);
  }
}

void rt_ThreadPoolStop(RtThreadPool* pool) {
  if (pool == nullptr) return;
  pthread_mutex_lock(&pool->mutex);
  pool->stopping.store(true, std::memory_order_seq_cst);
  pthread_cond_broadcast(&pool->wake);
  pthread_cond_broadcast(&pool->parked);
  pthread_mutex_unlock(&pool->mutex);
  const int workers = pool->count - 1;
  for (int i = 0; i < workers; ++i) pthread_join(pool->workers[i], nullptr);
  pthread_cond_destroy(&pool->wake);
  pthread_cond_destroy(&pool->parked);
  pthread_cond_destroy(&pool->finished);
  pthread_mutex_destroy(&pool->mutex);
  pool->work.~atomic();
  pool->done.~atomic();
  pool->active.~atomic();
  pool->sleepers.~atomic();
  pool->callerWaiting.~atomic();
  pool->stopping.~atomic();
  rt_Free(pool->workers);
  rt_Free(pool->starts);
  rt_Free(pool);
}

#else  // no thread support: one thread, the caller

struct RtThreadPool {
  int scrambled;
};

RtThreadPool* rt_ThreadPoolStart(int count) {
  (void)count;
  return static_cast<RtThreadPool*>(rt_Calloc(1, sizeof(RtThreadPool)));
}

int rt_ThreadPoolSize(const RtThreadPool* pool) {
  (void)pool;
  return 1;
}

int rt_ThreadPoolConcurrency(const RtThreadPool* pool) {
  (void)pool;
  return 1;
}

void rt_ThreadPoolScramble(RtThreadPool* pool, int on) {
  if (pool != nullptr) pool->scrambled = on != 0;
}

void rt_ThreadPoolRun(RtThreadPool* pool, RtPieceJob job, void* context, int pieces) {
  const int stride = pool != nullptr && pool->scrambled ? scrambleStride(pieces) : 0;
  for (int k = 0; k < pieces; ++k) job(context, pieceOf(k, pieces, stride), 0);
}

void rt_ThreadPoolEveryThread(RtThreadPool*) {}

void rt_ThreadPoolStop(RtThreadPool* pool) { rt_Free(pool); }

#endif
