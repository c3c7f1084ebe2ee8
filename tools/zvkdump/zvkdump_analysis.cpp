// The analysis of one signal for the picture (zvkdump_analysis.h says what
// it computes).
//
// The main pass goes in rounds of units (zd_RunRounds): a unit is read and
// computed by one thread while its values are in that thread's cache. An
// ensemble's unit is a row block of kGroupRows rows (kStreamedGroups of
// them for a compressed signal) of a chunk of kChunkColumns realisations;
// one run's is kRunGroups groups of one trace (and of tout, where the times
// come from it). A unit gives, for each group of each of its columns, the
// moments of its values and of those outside the clusters; its values to
// its worker's histogram and cluster counts; for one run the least and the
// largest value of each pixel column; for an ensemble each row's count,
// mean and sum of squared deviations over the unit's realisations (two
// passes: no division per value), and a copy of its sampled realisations.
// A round of an ensemble is one row block: its units' rows are merged
// chunk after chunk (Chan, Golub and LeVeque) into the block's running row
// moments on several threads (a block of more chunks than a round holds
// takes several rounds); once a block's last chunk is in, its rows give
// their pixel columns, and each group of rows of the sampled realisations
// its co-moments, pairs in tiles on several threads. The finish step, alone,
// combines the groups' moments into each column's, group after group, and
// sums the rows' means and variances per pixel column and folds the
// co-moments, row block after row block. So every figure is a fixed
// combination of fixed groups, whatever the threads; the workers'
// histograms, counts and pixel columns are merged at the end, which counts
// and least and largest values allow in any order.
//
// A compressed signal is inflated forwards: its units run in order, on one
// thread, each merged as soon as it is done, into the same figures; each
// column is read through a cursor of its own while there is room, so that
// no row block takes its element back to its start.
#include "zvkdump_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const size_t kGroupRows = 4096;
const size_t kChunkColumns = 16;   // realisations of a unit: 512 KB of a row block
const size_t kRunGroups = 16;      // groups of a unit of one run: 512 KB a trace
const size_t kStreamedGroups = 4;  // groups of a row block of a compressed signal
const int kMostUnits = 64;         // units of a round
const int kRowTasks = 16;
const int kTileColumns = 8;  // realisations of one side of a tile of the co-moments
const int kMostPacked = 16;  // compressed elements with a cursor kept for them
const size_t kMostSegments = 2048;
const size_t kSegmentsPerBlock = 256;
const size_t kSegmentsPerTask = 4;
const size_t kCandidateRows = 4096;
const double kHeavyShare = 0.05;    // of the first rows, for a candidate
const double kClusterWidth = 1e-9;  // of the first rows' range: values closer are one
const int kPlainExponent = 400;     // magnitudes summed as they are (zvkdump_stats.cpp)
const int kLanes = 4;               // of the moments' sums

// ---------------------------------------------------------------- moments

ZdMoments noMoments() { return {0.0, 0.0, 0.0, NAN, NAN, 0}; }

// Sums of values in kLanes interleaved lanes (value i in lane i % kLanes),
// added at the end as (0 + 1) + (2 + 3): loops that run in vector registers
// and give the same bits on every build.
struct Lanes {
  double s[kLanes];
};

double laneTotal(const Lanes& l) { return (l.s[0] + l.s[1]) + (l.s[2] + l.s[3]); }

// The least, the largest and the sum of v[0, n), n >= 1, every value finite.
void extentAndSum(const double* v, size_t n, double* lo, double* hi, double* sum) {
  Lanes low = {{v[0], v[0], v[0], v[0]}};
  Lanes high = low;
  Lanes total = {{0.0, 0.0, 0.0, 0.0}};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int k = 0; k < kLanes; k++) {
      const double x = v[i + k];
      low.s[k] = x < low.s[k] ? x : low.s[k];
      high.s[k] = x > high.s[k] ? x : high.s[k];
      total.s[k] += x;
    }
  }
  for (int k = 0; i < n; i++, k++) {
    const double x = v[i];
    low.s[k] = x < low.s[k] ? x : low.s[k];
    high.s[k] = x > high.s[k] ? x : high.s[k];
    total.s[k] += x;
  }
  *lo = std::min(std::min(low.s[0], low.s[1]), std::min(low.s[2], low.s[3]));
  *hi = std::max(std::max(high.s[0], high.s[1]), std::max(high.s[2], high.s[3]));
  *sum = laneTotal(total);
}

// The sum of (v[i] 2^shift - mean)^2 over v[0, n) (or of v[i] 2^shift alone
// with `plain`), in lanes.
double laneSum(const double* v, size_t n, int shift, double mean, bool plain) {
  Lanes total = {{0.0, 0.0, 0.0, 0.0}};
  for (size_t i = 0; i < n; i++) {
    const double x = shift == 0 ? v[i] : std::ldexp(v[i], shift);
    const double d = x - mean;
    total.s[i % kLanes] += plain ? x : d * d;
  }
  return laneTotal(total);
}

double squaresPlain(const double* v, size_t n, double mean) {
  Lanes total = {{0.0, 0.0, 0.0, 0.0}};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int k = 0; k < kLanes; k++) {
      const double d = v[i + k] - mean;
      total.s[k] += d * d;
    }
  }
  for (int k = 0; i < n; i++, k++) {
    const double d = v[i] - mean;
    total.s[k] += d * d;
  }
  return laneTotal(total);
}

// The moments of v[0, n), every value finite: two passes, scaled when the
// largest magnitude is far from 1.
ZdMoments momentsOf(const double* v, size_t n) {
  ZdMoments m = noMoments();
  if (n == 0) {
    return m;
  }
  double sum;
  extentAndSum(v, n, &m.min, &m.max, &sum);
  m.count = static_cast<double>(n);
  int exponent = 0;
  const double largest = std::fmax(std::fabs(m.min), std::fabs(m.max));
  if (largest != 0.0) {
    std::frexp(largest, &exponent);
  }
  m.shift = exponent > kPlainExponent || exponent < -kPlainExponent ? -exponent : 0;
  if (m.shift != 0) {
    sum = laneSum(v, n, m.shift, 0.0, true);
  }
  m.mean = sum / m.count;
  m.m2 = m.shift == 0 ? squaresPlain(v, n, m.mean) : laneSum(v, n, m.shift, m.mean, false);
  return m;
}

// m brought to the scale 2^shift (a smaller shift: a coarser scale).
ZdMoments rescaled(ZdMoments m, int shift) {
  if (m.shift != shift) {
    m.mean = std::ldexp(m.mean, shift - m.shift);
    m.m2 = std::ldexp(m.m2, 2 * (shift - m.shift));
    m.shift = shift;
  }
  return m;
}

// The moments of two sets of values together (Chan, Golub and LeVeque).
ZdMoments combined(ZdMoments a, ZdMoments b) {
  if (b.count == 0.0) {
    return a;
  }
  if (a.count == 0.0) {
    return b;
  }
  const int shift = a.shift < b.shift ? a.shift : b.shift;
  a = rescaled(a, shift);
  b = rescaled(b, shift);
  ZdMoments m;
  m.count = a.count + b.count;
  const double delta = b.mean - a.mean;
  m.mean = a.mean + delta * (b.count / m.count);
  m.m2 = a.m2 + b.m2 + delta * delta * (a.count * (b.count / m.count));
  m.min = b.min < a.min ? b.min : a.min;
  m.max = b.max > a.max ? b.max : a.max;
  m.shift = shift;
  return m;
}

// Whether v[0, n) are all finite: x - x is 0 for those, NaN for the others.
bool allFinite(const double* __restrict v, size_t n) {
  double even = 0.0;
  double odd = 0.0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    even += v[i] - v[i];
    odd += v[i + 1] - v[i + 1];
  }
  if (i < n) {
    even += v[i] - v[i];
  }
  return even + odd == 0.0;
}

// ---------------------------------------------------------------- state

struct WorkerState {
  ZdHistogram histogram;
  uint64_t clusterCount[ZD_MOST_HEAVY];
  uint64_t nan;
  uint64_t infinite;
  double low[2][ZD_PLOT_COLUMNS];
  double high[2][ZD_PLOT_COLUMNS];
  double meanLow[ZD_PLOT_COLUMNS];
  double meanHigh[ZD_PLOT_COLUMNS];
  double bandLow[ZD_PLOT_COLUMNS];
  double bandHigh[ZD_PLOT_COLUMNS];
};

// The co-moments of the sampled realisations over one group of rows.
struct GroupCorrelation {
  double count;
  double mean[ZD_MOST_SAMPLED];
  double c[ZD_MOST_SAMPLED][ZD_MOST_SAMPLED];
};

// A cursor kept for one column of a compressed element, which it inflates
// forwards: the columns of a row block lie apart in the element, and one
// cursor for them all would inflate it from its start again at each block.
struct PackedCursor {
  const ZdAccess* access;
  size_t packedOffset;
  size_t first;  // the column's first value in the part
  ZdCursor cursor;
};

// Rows [r0, r0 + rows) of columns [c0, c0 + columns) (one run: of trace c0),
// or an ensemble's row block's times alone.
struct Unit {
  size_t r0;
  size_t rows;
  size_t c0;
  size_t columns;
  bool times;
};

struct Work {
  const ZdSignalSource* src;
  ZdAnalysis* out;
  ZdWorkers* workers;
  int nWorkers;
  bool ensemble;
  int traces;
  bool toutTimes;  // the rows' times come from tout's values
  bool streamed;   // a compressed element among the values: units in order, on one thread
  size_t unitGroups;
  size_t unitRows;
  size_t unitColumns;  // an ensemble's kChunkColumns, one run's 1
  size_t rowBlocks;    // of unitRows
  size_t chunks;       // of an ensemble's columns, or one run's units (row blocks x traces)
  // The round: row block `block` (an ensemble's), chunks [chunk0, chunk0 + nChunks),
  // the block's times first when `timesUnit`.
  size_t block;
  size_t chunk0;
  size_t nChunks;
  bool timesUnit;
  bool blockEnds;    // the round takes the block's last chunk
  size_t nextChunk;  // where the next round begins
  // The units' results: pairs of moments (all, outside the clusters) per
  // column and group, and an ensemble's rows' count, mean and m2 over the
  // unit's realisations.
  ZdMoments* groups;
  double* partials;
  int slots;  // units whose results are held at once
  // Per worker: its state and the values of its unit (one run: then its times).
  WorkerState* state;
  double** values;
  // An ensemble's row block: its rows' moments across the realisations so
  // far, their times, the sampled realisations' values, and per group of
  // rows those values less their mean (0 in a row not finite in every one).
  double* rowCount;
  double* rowMean;
  double* rowM2;
  double* times;
  double* sampledRows;  // nSampled x unitRows
  double* centred;      // nSampled x unitRows
  unsigned char* finiteRow;
  // Per group and sampled realisation: whether all its values there are
  // finite, and then their mean (its centred values are then ready).
  unsigned char* sampledFinite;  // unitGroups x nSampled
  double* sampledMean;
  int* sampledIndex;                   // of each column: its place among the sampled, or -1
  GroupCorrelation* groupCorrelation;  // unitGroups of them
  double correlationCount;
  double correlationMean[ZD_MOST_SAMPLED];
  double correlationC[ZD_MOST_SAMPLED][ZD_MOST_SAMPLED];
  // The columns' moments, combined group after group: pairs, K of them (one run: a trace each).
  ZdMoments* columns;
  PackedCursor packed[kMostPacked];
  int nPacked;
};

size_t groupsIn(size_t rows) { return (rows + kGroupRows - 1) / kGroupRows; }

bool isPacked(const ZdPart* part) { return part->bytes == nullptr && part->packedOffset != 0; }

int pixelOf(const ZdAnalysis* a, double x) {
  if (!(a->xHi > a->xLo) || !std::isfinite(x)) {
    return 0;
  }
  const double p = (x - a->xLo) / (a->xHi - a->xLo) * ZD_PLOT_COLUMNS;
  return p < 0.0 ? 0 : p >= ZD_PLOT_COLUMNS ? ZD_PLOT_COLUMNS - 1 : static_cast<int>(p);
}

// The x of row `row`, times[i] its time where the times come from tout.
double xOf(const Work* w, const double* times, size_t row, size_t i) {
  const ZdTimeAxis* t = &w->src->time;
  if (w->toutTimes) {
    return times[i];
  }
  return t->rule == ZD_TIME_FIXED_STEP ? static_cast<double>(row) * t->step
                                       : static_cast<double>(row);
}

ZdMoments* groupSlot(const Work* w, int slot, size_t column, size_t g) {
  return &w->groups[2 *
                    ((static_cast<size_t>(slot) * w->unitColumns + column) * w->unitGroups + g)];
}

double* partialOf(const Work* w, int slot) {
  return w->partials + static_cast<size_t>(slot) * 3 * w->unitRows;
}

// An ensemble's row block, or one run's unit q (row block q / traces of
// trace q % traces), of the round's unit u.
Unit unitOf(const Work* w, int u) {
  Unit k;
  memset(&k, 0, sizeof k);
  size_t block = w->block;
  if (w->ensemble) {
    const size_t chunk = w->chunk0 + static_cast<size_t>(u) - (w->timesUnit ? 1 : 0);
    k.times = w->timesUnit && u == 0;
    k.c0 = k.times ? 0 : chunk * kChunkColumns;
    k.columns = k.times ? 0 : std::min(kChunkColumns, w->src->columns - k.c0);
  } else {
    const size_t q = w->chunk0 + static_cast<size_t>(u);
    block = q / static_cast<size_t>(w->traces);
    k.c0 = q % static_cast<size_t>(w->traces);
    k.columns = 1;
  }
  k.r0 = block * w->unitRows;
  k.rows = std::min(w->unitRows, w->src->rows - k.r0);
  return k;
}

int unitsInRound(const Work* w) { return static_cast<int>(w->nChunks) + (w->timesUnit ? 1 : 0); }

// Where unit u's results go.
int slotOf(const Work* w, int u) {
  return w->streamed ? 0 : u - (w->ensemble && w->timesUnit ? 1 : 0);
}

// The cursor to read a part's column from value `first` on with: for a
// compressed element (read only by a signal's units in order), the one kept
// for that column while there is room.
ZdCursor* cursorFor(Work* w, const ZdAccess* access, const ZdPart* part, size_t first, int worker) {
  if (w->streamed && isPacked(part)) {
    for (int i = 0; i < w->nPacked; i++) {
      const PackedCursor* p = &w->packed[i];
      if (p->access == access && p->packedOffset == part->packedOffset && p->first == first) {
        return &w->packed[i].cursor;
      }
    }
    if (w->nPacked < kMostPacked) {
      PackedCursor* p = &w->packed[w->nPacked++];
      p->access = access;
      p->packedOffset = part->packedOffset;
      p->first = first;
      zd_CursorStart(&p->cursor, access);
      return &p->cursor;
    }
  }
  return zd_WorkerCursor(w->workers, worker, access);
}

bool readColumn(Work* w, const ZdColumnRef* ref, const Unit& k, int worker, double* out,
                ZdError* err) {
  return zd_ReadDoubles(cursorFor(w, ref->access, ref->part, ref->first, worker), ref->part,
                        ref->first + k.r0, k.rows, out, err);
}

bool readTimes(Work* w, const Unit& k, int worker, double* out, ZdError* err) {
  const ZdPart* tout = &w->src->time.tout->re;
  return zd_ReadDoubles(cursorFor(w, w->src->timeAccess, tout, 0, worker), tout, k.r0, k.rows, out,
                        err);
}

// Reads unit k's values into v: an ensemble's columns a unitRows apart, one
// run's trace and then its times.
bool readUnit(Work* w, const Unit& k, int worker, double* v, ZdError* err) {
  if (k.times) {
    return readTimes(w, k, worker, w->times, err);
  }
  if (w->ensemble) {
    for (size_t c = 0; c < k.columns; c++) {
      if (!readColumn(w, &w->src->re[k.c0 + c], k, worker, v + c * w->unitRows, err)) {
        return false;
      }
    }
    return true;
  }
  const ZdColumnRef* ref = k.c0 == 0 ? &w->src->re[0] : &w->src->im[0];
  return readColumn(w, ref, k, worker, v, err) &&
         (!w->toutTimes || readTimes(w, k, worker, v + w->unitRows, err));
}

// A group of rows of a column (trace): its finite values outside the
// clusters and in them, counted, the others into the worker's histogram;
// the moments of those outside and of all, those of the two sets combined,
// into pair[0] (all) and pair[1].
void takeGroup(const Work* w, WorkerState* s, const double* v, size_t n, ZdMoments* pair) {
  const ZdAnalysis* a = w->out;
  // A cluster not in use holds nothing.
  const double lo0 = a->nClusters > 0 ? a->clusterLow[0] : INFINITY;
  const double hi0 = a->nClusters > 0 ? a->clusterHigh[0] : -INFINITY;
  const double lo1 = a->nClusters > 1 ? a->clusterLow[1] : INFINITY;
  const double hi1 = a->nClusters > 1 ? a->clusterHigh[1] : -INFINITY;
  // Without clusters, most groups hold no value that is not finite: they
  // are taken as they lie (as the lists below would take them).
  if (a->nClusters == 0 && allFinite(v, n)) {
    pair[0] = pair[1] = momentsOf(v, n);
    zd_HistogramAddFinite(&s->histogram, v, n);
    return;
  }
  // Every value goes to both lists and counts in one of them: the clusters
  // hold values at random, so no branch decides it.
  double rest[kGroupRows];
  double inClusters[kGroupRows];
  size_t kept = 0;
  size_t clustered = 0;
  uint64_t first = 0;
  uint64_t second = 0;
  for (size_t i = 0; i < n; i++) {
    const double x = v[i];
    if (x - x != 0.0) {  // NaN or an infinity
      s->nan += std::isnan(x) ? 1 : 0;
      s->infinite += std::isnan(x) ? 0 : 1;
      continue;
    }
    const size_t in0 = static_cast<size_t>((x >= lo0) & (x <= hi0));
    const size_t in1 = static_cast<size_t>((x >= lo1) & (x <= hi1)) & (in0 ^ 1);
    rest[kept] = x;
    inClusters[clustered] = x;
    kept += (in0 | in1) ^ 1;
    clustered += in0 | in1;
    first += in0;
    second += in1;
  }
  s->clusterCount[0] += first;
  s->clusterCount[1] += second;
  const ZdMoments outside = momentsOf(rest, kept);
  pair[1] = outside;
  pair[0] = clustered == 0 ? outside : combined(outside, momentsOf(inClusters, clustered));
  zd_HistogramAddFinite(&s->histogram, rest, kept);
}

// The least and the largest finite value of v[i0, i1) into pixel column p.
void takeRun(WorkerState* s, int trace, int p, const double* v, size_t i0, size_t i1) {
  double lo = s->low[trace][p];
  double hi = s->high[trace][p];
  for (size_t i = i0; i < i1; i++) {
    const double y = v[i];
    // A comparison with NaN is false: NaN changes neither; infinities are
    // left out as every plot leaves them.
    if (y - y == 0.0) {
      lo = y < lo ? y : lo;
      hi = y > hi ? y : hi;
    }
  }
  s->low[trace][p] = lo;
  s->high[trace][p] = hi;
}

// The pixel column of row i of a unit from row r0.
int pixelAt(const Work* w, const double* times, size_t r0, size_t i) {
  return pixelOf(w->out, xOf(w, times, r0 + i, i));
}

// The last row of [i, i1) in pixel column p, the rows' columns rising with
// them: binary search.
size_t lastInPixel(const Work* w, size_t r0, size_t i, size_t i1, int p) {
  size_t lo = i;
  size_t hi = i1 - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (pixelAt(w, nullptr, r0, mid) == p) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// One run's pixel columns of a trace over rows [i0, i1) of a unit from row
// r0 (its values v, its times). On a time axis of its own step or on the
// index, the rows' pixel columns rise with them: each run of rows of one
// column is found by a binary search and taken at once; times from tout
// are taken row by row.
void takePixels(const Work* w, WorkerState* s, int trace, const double* v, const double* times,
                size_t r0, size_t i0, size_t i1) {
  if (w->toutTimes) {
    for (size_t i = i0; i < i1; i++) {
      takeRun(s, trace, pixelAt(w, times, r0, i), v, i, i + 1);
    }
    return;
  }
  for (size_t i = i0; i < i1;) {
    const int p = pixelAt(w, nullptr, r0, i);
    const size_t last =
        pixelAt(w, nullptr, r0, i1 - 1) == p ? i1 - 1 : lastInPixel(w, r0, i, i1, p);
    takeRun(s, trace, p, v, i, last + 1);
    i = last + 1;
  }
}

// A value for a row's sums: itself where finite, else `otherwise` (0, or
// the mean: a deviation of 0), and whether it counts.
inline double kept(double x, double otherwise) { return x - x == 0.0 ? x : otherwise; }
inline double counted(double x) { return x - x == 0.0 ? 1.0 : 0.0; }

// The sums of each row's finite values, and their count, of K
// realisations x[0, K) in order, a row's sums taken once for them; where
// every value is finite (`finite`), without selects (loops in vector
// registers).
template <int K, bool finite>
void addRowValues(const double* const* x, double* __restrict count, double* __restrict sum,
                  size_t rows) {
  for (size_t i = 0; i < rows; i++) {
    double n = count[i];
    double s = sum[i];
    for (int j = 0; j < K; j++) {
      n = finite ? n + 1.0 : n + counted(x[j][i]);
      s = s + (finite ? x[j][i] : kept(x[j][i], 0.0));
    }
    count[i] = n;
    sum[i] = s;
  }
}

// The squares of the deviations of each row's finite values from its mean,
// of K realisations in order (a value that is not finite is taken as the
// mean, adding 0).
template <int K, bool finite>
void addRowSquares(const double* const* x, const double* __restrict mean, double* __restrict m2,
                   size_t rows) {
  for (size_t i = 0; i < rows; i++) {
    const double mu = mean[i];
    double s = m2[i];
    for (int j = 0; j < K; j++) {
      const double d = (finite ? x[j][i] : kept(x[j][i], mu)) - mu;
      s = s + d * d;
    }
    m2[i] = s;
  }
}

template <bool finite>
void rowSums(const Work* w, const double* v, size_t columns, size_t rows, double* count,
             double* mean, double* m2) {
  // Four realisations at a time, then one by one.
  const double* x[4];
  size_t c = 0;
  for (; c + 4 <= columns; c += 4) {
    for (int j = 0; j < 4; j++) {
      x[j] = v + (c + static_cast<size_t>(j)) * w->unitRows;
    }
    addRowValues<4, finite>(x, count, mean, rows);
  }
  for (; c < columns; c++) {
    x[0] = v + c * w->unitRows;
    addRowValues<1, finite>(x, count, mean, rows);
  }
  for (size_t i = 0; i < rows; i++) {
    mean[i] = count[i] > 0.0 ? mean[i] / count[i] : 0.0;
  }
  for (c = 0; c + 4 <= columns; c += 4) {
    for (int j = 0; j < 4; j++) {
      x[j] = v + (c + static_cast<size_t>(j)) * w->unitRows;
    }
    addRowSquares<4, finite>(x, mean, m2, rows);
  }
  for (; c < columns; c++) {
    x[0] = v + c * w->unitRows;
    addRowSquares<1, finite>(x, mean, m2, rows);
  }
}

// Each row's count, mean and sum of squared deviations over the unit's
// realisations (a unitRows apart in v), their finite values in order: a
// sum, then the squares of the deviations from its mean.
void rowPartial(const Work* w, const double* v, size_t columns, size_t rows, double* partial) {
  double* count = partial;
  double* mean = partial + w->unitRows;
  double* m2 = partial + 2 * w->unitRows;
  for (size_t i = 0; i < rows; i++) {
    count[i] = mean[i] = m2[i] = 0.0;
  }
  bool finite = true;
  for (size_t c = 0; c < columns && finite; c++) {
    finite = allFinite(v + c * w->unitRows, rows);
  }
  if (finite) {
    rowSums<true>(w, v, columns, rows, count, mean, m2);
  } else {
    rowSums<false>(w, v, columns, rows, count, mean, m2);
  }
}

// Sampled realisation a's rows of the block, v: kept; and per group, when
// its values there are all finite, their mean (the plain sum in order) and
// the values less it, which the co-moments take as they are where every
// sampled realisation is finite (prepareCorrelation).
void takeSampled(Work* w, int a, const double* v, size_t rows) {
  const size_t m = static_cast<size_t>(w->out->nSampled);
  memcpy(w->sampledRows + static_cast<size_t>(a) * w->unitRows, v, rows * sizeof(double));
  double* y = w->centred + static_cast<size_t>(a) * w->unitRows;
  for (size_t g = 0; g < groupsIn(rows); g++) {
    const size_t i0 = g * kGroupRows;
    const size_t n = std::min(kGroupRows, rows - i0);
    bool finite = true;
    double sum = 0.0;
    for (size_t i = i0; i < i0 + n; i++) {
      finite = finite && v[i] - v[i] == 0.0;
      sum += v[i];
    }
    w->sampledFinite[g * m + static_cast<size_t>(a)] = finite ? 1 : 0;
    if (!finite) {
      continue;
    }
    const double mean = sum / static_cast<double>(n);
    w->sampledMean[g * m + static_cast<size_t>(a)] = mean;
    for (size_t i = i0; i < i0 + n; i++) {
      y[i] = v[i] - mean;
    }
  }
}

// Unit k's figures from its values v, into slot `slot` and the worker's state.
void computeUnit(Work* w, const Unit& k, int slot, int worker, const double* v) {
  WorkerState* s = &w->state[worker];
  for (size_t c = 0; c < k.columns; c++) {
    const double* column = v + c * w->unitRows;
    for (size_t g = 0; g < groupsIn(k.rows); g++) {
      const size_t i0 = g * kGroupRows;
      const size_t n = std::min(kGroupRows, k.rows - i0);
      takeGroup(w, s, column + i0, n, groupSlot(w, slot, c, g));
      if (!w->ensemble) {
        const double* times = w->toutTimes ? v + w->unitRows : nullptr;
        takePixels(w, s, static_cast<int>(k.c0), column, times, k.r0, i0, i0 + n);
      }
    }
    const int sampled = w->ensemble ? w->sampledIndex[k.c0 + c] : -1;
    if (sampled >= 0) {
      takeSampled(w, sampled, column, k.rows);
    }
  }
  if (w->ensemble) {
    rowPartial(w, v, k.columns, k.rows, partialOf(w, slot));
  }
}

// ---------------------------------------------------------------- merging

// Unit k's groups into its columns' moments, group after group.
void mergeGroups(Work* w, const Unit& k, int slot) {
  for (size_t c = 0; c < k.columns; c++) {
    ZdMoments* m = &w->columns[2 * (k.c0 + c)];
    for (size_t g = 0; g < groupsIn(k.rows); g++) {
      const ZdMoments* pair = groupSlot(w, slot, c, g);
      m[0] = combined(m[0], pair[0]);
      m[1] = combined(m[1], pair[1]);
    }
  }
}

// Rows [i0, i1) of a unit's partial moments into the block's rows (Chan,
// Golub and LeVeque; a side with no values leaves the other as it is), in
// selects rather than branches.
void mergeRows(Work* w, int slot, size_t i0, size_t i1) {
  const double* count = partialOf(w, slot);
  const double* mean = count + w->unitRows;
  const double* m2 = mean + w->unitRows;
  double* rowCount = w->rowCount;
  double* rowMean = w->rowMean;
  double* rowM2 = w->rowM2;
  for (size_t i = i0; i < i1; i++) {
    const double na = rowCount[i];
    const double nb = count[i];
    const double n = na + nb;
    const double delta = mean[i] - rowMean[i];
    const double share = nb / n;
    const double mergedMean = rowMean[i] + delta * share;
    const double mergedM2 = rowM2[i] + m2[i] + delta * delta * (na * share);
    const bool onlyB = na == 0.0;
    const bool onlyA = nb == 0.0;
    rowMean[i] = onlyA ? rowMean[i] : onlyB ? mean[i] : mergedMean;
    rowM2[i] = onlyA ? rowM2[i] : onlyB ? m2[i] : mergedM2;
    rowCount[i] = n;
  }
}

// The standard deviation across the realisations of row i of the block.
double rowStd(const Work* w, size_t i) {
  return w->rowCount[i] > 1.0 ? std::sqrt(w->rowM2[i] / (w->rowCount[i] - 1.0)) : 0.0;
}

size_t blockRows(const Work* w) {
  return std::min(w->unitRows, w->src->rows - w->block * w->unitRows);
}

// The pixel columns of rows [i0, i1) of the block: their mean and band
// across the realisations.
void finishRows(Work* w, int worker, size_t i0, size_t i1) {
  WorkerState* s = &w->state[worker];
  const size_t r0 = w->block * w->unitRows;
  for (size_t i = i0; i < i1; i++) {
    if (w->rowCount[i] == 0.0) {
      continue;
    }
    const double mean = w->rowMean[i];
    const double std = rowStd(w, i);
    const int p = pixelAt(w, w->times, r0, i);
    s->meanLow[p] = std::fmin(s->meanLow[p], mean);
    s->meanHigh[p] = std::fmax(s->meanHigh[p], mean);
    s->bandLow[p] = std::fmin(s->bandLow[p], mean - std);
    s->bandHigh[p] = std::fmax(s->bandHigh[p], mean + std);
  }
}

// The block's row means and variances into their pixel columns' sums, row
// after row (alone, block after block: the sums do not depend on the
// threads).
void sumPixelRows(Work* w) {
  ZdAnalysis* a = w->out;
  const size_t r0 = w->block * w->unitRows;
  for (size_t i = 0; i < blockRows(w); i++) {
    if (w->rowCount[i] != 0.0) {
      const int p = pixelAt(w, w->times, r0, i);
      a->meanAverage[p] += w->rowMean[i];
      const double std = rowStd(w, i);
      a->stdAverage[p] += std * std;
      a->pixelRows[p] += 1.0;
    }
  }
}

// ---------------------------------------------------------------- co-moments

// Group g of the block's sampled rows: the rows finite in every sampled
// realisation, each realisation's mean over them (the plain sum in order),
// and its values less that mean, 0 in the other rows.
void prepareCorrelation(Work* w, size_t g) {
  const int m = w->out->nSampled;
  const size_t i0 = g * kGroupRows;
  const size_t n = std::min(kGroupRows, blockRows(w) - i0);
  GroupCorrelation* gc = &w->groupCorrelation[g];
  const unsigned char* finiteColumn = w->sampledFinite + g * static_cast<size_t>(m);
  if (std::all_of(finiteColumn, finiteColumn + m, [](unsigned char f) { return f != 0; })) {
    // Every row finite in every one: the units made them ready.
    gc->count = static_cast<double>(n);
    memcpy(gc->mean, w->sampledMean + g * static_cast<size_t>(m), m * sizeof(double));
    return;
  }
  unsigned char* finite = w->finiteRow + i0;
  for (size_t i = 0; i < n; i++) {
    finite[i] = 1;
  }
  for (int a = 0; a < m; a++) {
    const double* x = w->sampledRows + static_cast<size_t>(a) * w->unitRows + i0;
    for (size_t i = 0; i < n; i++) {
      finite[i] &= static_cast<unsigned char>(x[i] - x[i] == 0.0);
    }
  }
  double count = 0.0;
  for (size_t i = 0; i < n; i++) {
    count += finite[i] != 0 ? 1.0 : 0.0;
  }
  gc->count = count;
  for (int a = 0; a < m; a++) {
    const double* x = w->sampledRows + static_cast<size_t>(a) * w->unitRows + i0;
    double* y = w->centred + static_cast<size_t>(a) * w->unitRows + i0;
    double sum = 0.0;
    for (size_t i = 0; i < n; i++) {
      sum += finite[i] != 0 ? x[i] : 0.0;
    }
    const double mean = count > 0.0 ? sum / count : 0.0;
    gc->mean[a] = mean;
    for (size_t i = 0; i < n; i++) {
      y[i] = finite[i] != 0 ? x[i] - mean : 0.0;
    }
  }
}

// c[p][q] = the sum over the rows, in order, of x[p][i] y[q][i], for two
// realisations x and four y at once.
void coMoments2x4(const double* const* x, const double* const* y, size_t n, double c[2][4]) {
  double s[2][4] = {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
  for (size_t i = 0; i < n; i++) {
    const double x0 = x[0][i];
    const double x1 = x[1][i];
    for (int q = 0; q < 4; q++) {
      const double yq = y[q][i];
      s[0][q] += x0 * yq;
      s[1][q] += x1 * yq;
    }
  }
  memcpy(c, s, sizeof s);
}

int tilesPerSide(const Work* w) { return (w->out->nSampled + kTileColumns - 1) / kTileColumns; }

int tilesPerGroup(const Work* w) {
  const int t = tilesPerSide(w);
  return t * (t + 1) / 2;
}

// Tile `tile` of the pairs (a, b >= a) of group g: realisations a of one
// side's kTileColumns and b of the other's, in blocks of 2 x 4 (the
// realisations past the last repeat it, their sums left unused). A row not
// finite in every sampled realisation adds 0 to each (its values are 0).
void pairTile(Work* w, size_t g, int tile) {
  const int m = w->out->nSampled;
  const int sides = tilesPerSide(w);
  int ta = 0;
  while (tile >= sides - ta) {
    tile -= sides - ta;
    ta++;
  }
  const int tb = ta + tile;
  const size_t i0 = g * kGroupRows;
  const size_t n = std::min(kGroupRows, blockRows(w) - i0);
  GroupCorrelation* gc = &w->groupCorrelation[g];
  const int a1 = std::min(m, (ta + 1) * kTileColumns);
  const int b1 = std::min(m, (tb + 1) * kTileColumns);
  for (int a = ta * kTileColumns; a < a1; a += 2) {
    const double* x[2];
    for (int p = 0; p < 2; p++) {
      x[p] = w->centred + static_cast<size_t>(std::min(a + p, a1 - 1)) * w->unitRows + i0;
    }
    for (int b = tb * kTileColumns; b < b1; b += 4) {
      const double* y[4];
      for (int q = 0; q < 4; q++) {
        y[q] = w->centred + static_cast<size_t>(std::min(b + q, b1 - 1)) * w->unitRows + i0;
      }
      double c[2][4];
      coMoments2x4(x, y, n, c);
      for (int p = 0; p < 2 && a + p < a1; p++) {
        for (int q = 0; q < 4 && b + q < b1; q++) {
          if (b + q >= a + p) {
            gc->c[a + p][b + q] = c[p][q];
          }
        }
      }
    }
  }
}

// The group co-moments of a block into the totals, group after group.
void foldCorrelation(Work* w) {
  const int m = w->out->nSampled;
  for (size_t g = 0; g < groupsIn(blockRows(w)); g++) {
    const GroupCorrelation* gc = &w->groupCorrelation[g];
    if (gc->count == 0.0) {
      continue;
    }
    const double total = w->correlationCount + gc->count;
    const double weight = w->correlationCount * (gc->count / total);
    double delta[ZD_MOST_SAMPLED];
    for (int a = 0; a < m; a++) {
      delta[a] = gc->mean[a] - w->correlationMean[a];
    }
    for (int a = 0; a < m; a++) {
      for (int bb = a; bb < m; bb++) {
        w->correlationC[a][bb] += gc->c[a][bb] + delta[a] * delta[bb] * weight;
      }
      w->correlationMean[a] += delta[a] * (gc->count / total);
    }
    w->correlationCount = total;
  }
}

// ---------------------------------------------------------------- the rounds

// An ensemble's round: the chunks of row block `block` that follow, as
// many as a round holds (all of them for a compressed signal); one run's:
// the units that follow. 0 when none is left.
int planRound(void* context, size_t) {
  Work* w = static_cast<Work*>(context);
  if (!w->ensemble) {
    if (w->nextChunk == w->chunks) {
      return 0;
    }
    w->chunk0 = w->nextChunk;
    w->nChunks =
        w->streamed ? w->chunks - w->chunk0 : std::min<size_t>(kMostUnits, w->chunks - w->chunk0);
    w->nextChunk += w->nChunks;
    return w->streamed ? 1 : static_cast<int>(w->nChunks);
  }
  if (w->nextChunk == w->chunks) {
    w->block++;
    w->nextChunk = 0;
  }
  if (w->block == w->rowBlocks) {
    return 0;
  }
  if (w->nextChunk == 0) {
    for (size_t i = 0; i < w->unitRows; i++) {
      w->rowCount[i] = w->rowMean[i] = w->rowM2[i] = 0.0;
    }
  }
  w->chunk0 = w->nextChunk;
  w->timesUnit = w->toutTimes && w->chunk0 == 0;
  const size_t room = w->streamed ? w->chunks : static_cast<size_t>(kMostUnits);
  w->nChunks = std::min(room, w->chunks - w->chunk0);
  w->nextChunk += w->nChunks;
  w->blockEnds = w->nextChunk == w->chunks;
  return w->streamed ? 1 : unitsInRound(w);
}

bool takeUnit(Work* w, int u, int worker, ZdError* err) {
  const Unit k = unitOf(w, u);
  double* v = w->values[worker];
  if (!readUnit(w, k, worker, v, err)) {
    return false;
  }
  if (!k.times) {
    computeUnit(w, k, slotOf(w, u), worker, v);
  }
  return true;
}

// Unit u of the round; a compressed signal's round is one task that takes
// every unit in order, merging each at once.
bool runUnit(void* context, int u, int worker, ZdError* err) {
  Work* w = static_cast<Work*>(context);
  if (!w->streamed) {
    return takeUnit(w, u, worker, err);
  }
  for (int q = 0; q < unitsInRound(w); q++) {
    if (!takeUnit(w, q, worker, err)) {
      return false;
    }
    const Unit k = unitOf(w, q);
    mergeGroups(w, k, 0);
    if (w->ensemble && !k.times) {
      mergeRows(w, 0, 0, k.rows);
    }
  }
  return true;
}

bool correlates(const Work* w) { return w->ensemble && w->blockEnds && w->out->nSampled >= 2; }

// An ensemble's round: its rows merged (and at the block's end their pixel
// columns), on kRowTasks tasks; at the block's end also each group's
// sampled rows made ready for its co-moments.
int afterTasks(void* context) {
  const Work* w = static_cast<const Work*>(context);
  if (!w->ensemble) {
    return 0;
  }
  return kRowTasks + (correlates(w) ? static_cast<int>(groupsIn(blockRows(w))) : 0);
}

void afterRound(void* context, int task, int worker) {
  Work* w = static_cast<Work*>(context);
  if (task >= kRowTasks) {
    prepareCorrelation(w, static_cast<size_t>(task - kRowTasks));
    return;
  }
  const size_t rows = blockRows(w);
  const size_t i0 = rows * static_cast<size_t>(task) / kRowTasks;
  const size_t i1 = rows * static_cast<size_t>(task + 1) / kRowTasks;
  for (int slot = 0; !w->streamed && slot < static_cast<int>(w->nChunks); slot++) {
    mergeRows(w, slot, i0, i1);
  }
  if (w->blockEnds) {
    finishRows(w, worker, i0, i1);
  }
}

int lastTasks(void* context) {
  const Work* w = static_cast<const Work*>(context);
  return correlates(w) ? static_cast<int>(groupsIn(blockRows(w))) * tilesPerGroup(w) : 0;
}

void lastOfRound(void* context, int task, int) {
  Work* w = static_cast<Work*>(context);
  pairTile(w, static_cast<size_t>(task / tilesPerGroup(w)), task % tilesPerGroup(w));
}

void finishRound(void* context) {
  Work* w = static_cast<Work*>(context);
  for (int u = 0; !w->streamed && u < unitsInRound(w); u++) {
    const Unit k = unitOf(w, u);
    if (!k.times) {
      mergeGroups(w, k, slotOf(w, u));
    }
  }
  if (w->ensemble && w->blockEnds) {
    sumPixelRows(w);
    if (w->out->nSampled >= 2) {
      foldCorrelation(w);
    }
  }
}

// ---------------------------------------------------------------- setting up

void startWorkerState(WorkerState* s) {
  zd_HistogramStart(&s->histogram);
  memset(s->clusterCount, 0, sizeof s->clusterCount);
  s->nan = s->infinite = 0;
  for (int p = 0; p < ZD_PLOT_COLUMNS; p++) {
    s->low[0][p] = s->low[1][p] = s->meanLow[p] = s->bandLow[p] = INFINITY;
    s->high[0][p] = s->high[1][p] = s->meanHigh[p] = s->bandHigh[p] = -INFINITY;
  }
}

// The realisations of the correlation picture: every one up to 64, else 64
// spread evenly.
void chooseSampled(ZdAnalysis* a) {
  const size_t k = a->columns;
  a->nSampled = k < 2 ? 0 : k < ZD_MOST_SAMPLED ? static_cast<int>(k) : ZD_MOST_SAMPLED;
  for (int s = 0; s < a->nSampled; s++) {
    a->sampled[s] = static_cast<size_t>(s) * k / static_cast<size_t>(a->nSampled);
  }
}

// Keeps the run v[i, j) of the sorted first rows as a cluster when it is
// among the ZD_MOST_HEAVY longest (the first of equal length kept).
void keepCluster(ZdAnalysis* a, size_t* lengths, const double* v, size_t i, size_t j,
                 double tolerance) {
  const size_t run = j - i;
  int slot = ZD_MOST_HEAVY;
  while (slot > 0 && (slot > a->nClusters || lengths[slot - 1] < run)) {
    slot--;
  }
  if (slot == ZD_MOST_HEAVY) {
    return;
  }
  for (int h = ZD_MOST_HEAVY - 1; h > slot; h--) {
    lengths[h] = lengths[h - 1];
    a->clusterLow[h] = a->clusterLow[h - 1];
    a->clusterHigh[h] = a->clusterHigh[h - 1];
    a->clusterValue[h] = a->clusterValue[h - 1];
  }
  double sum = 0.0;
  for (size_t k = i; k < j; k++) {
    sum += v[k];
  }
  lengths[slot] = run;
  a->clusterLow[slot] = v[i] - tolerance;
  a->clusterHigh[slot] = v[j - 1] + tolerance;
  a->clusterValue[slot] = sum / static_cast<double>(run) + 0.0;
  a->nClusters = a->nClusters < ZD_MOST_HEAVY ? a->nClusters + 1 : ZD_MOST_HEAVY;
}

// The values that the first rows of the first column hold often (at least
// kHeavyShare of them), equal or all but equal: each run of sorted values
// no further apart than kClusterWidth of their range is one.
bool findClusters(ZdCursor* cursor, const ZdSignalSource* src, ZdAnalysis* a, ZdError* err) {
  const size_t n = std::min(kCandidateRows, src->rows);
  double* v = static_cast<double*>(rt_Malloc(n * sizeof(double) + 1));
  if (v == nullptr) {
    snprintf(err->text, sizeof err->text, "out of memory");
    return false;
  }
  const bool read = zd_ReadDoubles(cursor, src->re[0].part, src->re[0].first, n, v, err);
  size_t finite = 0;
  for (size_t i = 0; read && i < n; i++) {
    if (std::isfinite(v[i])) {
      v[finite++] = v[i];
    }
  }
  std::sort(v, v + finite);
  const double tolerance = finite != 0 ? kClusterWidth * (v[finite - 1] - v[0]) : 0.0;
  size_t lengths[ZD_MOST_HEAVY] = {0, 0};
  for (size_t i = 0; read && i < finite;) {
    size_t j = i + 1;
    while (j < finite && v[j] - v[j - 1] <= tolerance) {
      j++;
    }
    if (j - i >= 2 && static_cast<double>(j - i) >= kHeavyShare * static_cast<double>(finite)) {
      keepCluster(a, lengths, v, i, j, tolerance);
    }
    i = j;
  }
  rt_Free(v);
  return read;
}

// Every sample of a short run, with its x.
bool readWhole(ZdCursor* cursor, ZdCursor* times, const ZdSignalSource* src, ZdAnalysis* a,
               ZdError* err) {
  a->lineCount = src->rows;
  for (int trace = 0; trace < a->traces; trace++) {
    const ZdColumnRef* ref = trace == 0 ? &src->re[0] : &src->im[0];
    if (!zd_ReadDoubles(cursor, ref->part, ref->first, a->lineCount, a->line[trace], err)) {
      return false;
    }
  }
  if (a->xIsTime) {
    if (!zd_SampleTimes(times, &src->time, 0, a->lineCount, a->lineX)) {
      snprintf(err->text, sizeof err->text, "tout cannot be read");
      return false;
    }
    return true;
  }
  for (size_t i = 0; i < a->lineCount; i++) {
    a->lineX[i] = static_cast<double>(i);
  }
  return true;
}

// The x range of the time plot and, for one run, the detail window.
bool readTimesAndDetail(ZdCursor* cursor, ZdCursor* times, const ZdSignalSource* src, ZdAnalysis* a,
                        ZdError* err) {
  const ZdTimeAxis* t = &src->time;
  a->xIsTime = t->rule != ZD_TIME_NONE;
  double ends[2] = {0.0, static_cast<double>(src->rows - 1)};
  if (a->xIsTime && (!zd_SampleTimes(times, t, 0, 1, &ends[0]) ||
                     !zd_SampleTimes(times, t, src->rows - 1, 1, &ends[1]))) {
    snprintf(err->text, sizeof err->text, "tout cannot be read");
    return false;
  }
  a->xLo = ends[0];
  a->xHi = ends[1];
  if (src->columns != 1) {
    return true;
  }
  if (src->rows <= ZD_LINE_SAMPLES && !readWhole(cursor, times, src, a, err)) {
    return false;
  }
  a->detailCount = std::min(static_cast<size_t>(ZD_DETAIL_SAMPLES), src->rows);
  a->detailStart = std::min(src->detailStart, src->rows - a->detailCount);
  for (int trace = 0; trace < a->traces; trace++) {
    const ZdColumnRef* ref = trace == 0 ? &src->re[0] : &src->im[0];
    if (!zd_ReadDoubles(cursor, ref->part, ref->first + a->detailStart, a->detailCount,
                        a->detail[trace], err)) {
      return false;
    }
  }
  if (!a->xIsTime) {
    for (size_t i = 0; i < a->detailCount; i++) {
      a->detailX[i] = static_cast<double>(a->detailStart + i);
    }
    return true;
  }
  if (!zd_SampleTimes(times, t, a->detailStart, a->detailCount, a->detailX)) {
    snprintf(err->text, sizeof err->text, "tout cannot be read");
    return false;
  }
  return true;
}

bool anyPacked(const ZdSignalSource* src, int traces, bool toutTimes) {
  bool packed =
      (toutTimes && isPacked(&src->time.tout->re)) || (traces == 2 && isPacked(src->im[0].part));
  for (size_t c = 0; c < src->columns && !packed; c++) {
    packed = isPacked(src->re[c].part);
  }
  return packed;
}

// The layout of the units and rounds.
void planUnits(Work* w) {
  const ZdSignalSource* src = w->src;
  w->ensemble = src->columns >= 2;
  w->traces = !w->ensemble && src->im != nullptr ? 2 : 1;
  w->toutTimes = src->time.rule == ZD_TIME_TOUT;
  w->streamed = anyPacked(src, w->traces, w->toutTimes);
  w->unitGroups = !w->ensemble ? kRunGroups : w->streamed ? kStreamedGroups : 1;
  w->unitRows = std::max<size_t>(1, std::min(src->rows, w->unitGroups * kGroupRows));
  w->unitColumns = w->ensemble ? kChunkColumns : 1;
  w->rowBlocks = (src->rows + w->unitRows - 1) / w->unitRows;
  w->chunks = w->ensemble ? (src->columns + kChunkColumns - 1) / kChunkColumns
                          : w->rowBlocks * static_cast<size_t>(w->traces);
  w->slots = w->streamed ? 1 : kMostUnits;
}

template <typename T>
T* allocate(size_t count, bool* ok) {
  T* p = static_cast<T*>(rt_Calloc(count != 0 ? count : 1, sizeof(T)));
  *ok = *ok && p != nullptr;
  return p;
}

double* shared(Work* w, int slot, size_t count, bool* ok) {
  double* p = static_cast<double*>(zd_SharedBuffer(w->workers, slot, count * sizeof(double)));
  *ok = *ok && p != nullptr;
  return p;
}

// An ensemble's rows, sampled realisations and co-moments.
bool prepareRows(Work* w) {
  const size_t rows = w->unitRows;
  const size_t sampled = static_cast<size_t>(w->out->nSampled);
  bool ok = true;
  // The large ones kept with the workers from signal to signal.
  w->partials = shared(w, 0, static_cast<size_t>(w->slots) * 3 * rows, &ok);
  w->rowCount = allocate<double>(3 * rows, &ok);
  w->times = w->toutTimes ? allocate<double>(rows, &ok) : nullptr;
  w->sampledRows = shared(w, 1, sampled * rows, &ok);
  w->centred = shared(w, 2, sampled * rows, &ok);
  w->finiteRow = allocate<unsigned char>(rows, &ok);
  w->sampledFinite = allocate<unsigned char>(w->unitGroups * sampled, &ok);
  w->sampledMean = allocate<double>(w->unitGroups * sampled, &ok);
  w->sampledIndex = allocate<int>(w->src->columns, &ok);
  w->groupCorrelation = allocate<GroupCorrelation>(w->unitGroups, &ok);
  if (!ok) {
    return false;
  }
  w->rowMean = w->rowCount + rows;
  w->rowM2 = w->rowMean + rows;
  for (size_t c = 0; c < w->src->columns; c++) {
    w->sampledIndex[c] = -1;
  }
  for (int s = 0; s < w->out->nSampled; s++) {
    w->sampledIndex[w->out->sampled[s]] = s;
  }
  return true;
}

bool prepareWork(Work* w, ZdWorkers* workers) {
  w->workers = workers;
  w->nWorkers = zd_WorkersCount(workers);
  planUnits(w);
  const size_t columns = w->ensemble ? w->src->columns : static_cast<size_t>(w->traces);
  bool ok = true;
  w->columns = allocate<ZdMoments>(2 * columns, &ok);
  w->groups =
      allocate<ZdMoments>(2 * static_cast<size_t>(w->slots) * w->unitColumns * w->unitGroups, &ok);
  w->state = allocate<WorkerState>(static_cast<size_t>(w->nWorkers), &ok);
  w->values = allocate<double*>(static_cast<size_t>(w->nWorkers), &ok);
  if (!ok) {
    return false;
  }
  // A unit's values: an ensemble's columns, or one run's trace and times,
  // in the worker's buffer; a compressed signal's units take turns in one.
  const size_t values = w->unitRows * (w->ensemble ? w->unitColumns : w->toutTimes ? 2 : 1);
  for (int i = 0; i < w->nWorkers; i++) {
    w->values[i] = static_cast<double*>(
        zd_WorkerBuffer(w->workers, w->streamed ? 0 : i, values * sizeof(double)));
    ok = ok && w->values[i] != nullptr;
    startWorkerState(&w->state[i]);
  }
  for (size_t c = 0; c < 2 * columns; c++) {
    w->columns[c] = noMoments();
  }
  return ok && (!w->ensemble || prepareRows(w));
}

void freeWork(Work* w) {
  for (int i = 0; i < w->nPacked; i++) {
    zd_CursorEnd(&w->packed[i].cursor);
  }
  rt_Free(w->values);
  rt_Free(w->columns);
  rt_Free(w->groups);
  rt_Free(w->state);
  rt_Free(w->rowCount);
  rt_Free(w->times);
  rt_Free(w->finiteRow);
  rt_Free(w->sampledFinite);
  rt_Free(w->sampledMean);
  rt_Free(w->sampledIndex);
  rt_Free(w->groupCorrelation);
}

// The workers' histograms, counts and pixel columns into the analysis.
void mergeWorkers(Work* w) {
  ZdAnalysis* a = w->out;
  zd_HistogramStart(&a->histogram);
  for (int p = 0; p < ZD_PLOT_COLUMNS; p++) {
    a->low[0][p] = a->low[1][p] = a->meanLow[p] = a->bandLow[p] = INFINITY;
    a->high[0][p] = a->high[1][p] = a->meanHigh[p] = a->bandHigh[p] = -INFINITY;
  }
  for (int i = 0; i < w->nWorkers; i++) {
    const WorkerState* s = &w->state[i];
    zd_HistogramMerge(&a->histogram, &s->histogram);
    for (int h = 0; h < ZD_MOST_HEAVY; h++) {
      a->clusterCount[h] += s->clusterCount[h];
    }
    a->nan += s->nan;
    a->infinite += s->infinite;
    for (int p = 0; p < ZD_PLOT_COLUMNS; p++) {
      for (int t = 0; t < 2; t++) {
        a->low[t][p] = std::fmin(a->low[t][p], s->low[t][p]);
        a->high[t][p] = std::fmax(a->high[t][p], s->high[t][p]);
      }
      a->meanLow[p] = std::fmin(a->meanLow[p], s->meanLow[p]);
      a->meanHigh[p] = std::fmax(a->meanHigh[p], s->meanHigh[p]);
      a->bandLow[p] = std::fmin(a->bandLow[p], s->bandLow[p]);
      a->bandHigh[p] = std::fmax(a->bandHigh[p], s->bandHigh[p]);
    }
  }
}

// The pixel columns' sums of row means and variances into the mean of the
// means and the root of the mean variance (the spread of the column's rows,
// which a column's rows of no spread, like the zeros of a pulse train's
// gaps, do not hide as a mean of stds would).
void averagePixels(ZdAnalysis* a) {
  for (int p = 0; p < ZD_PLOT_COLUMNS; p++) {
    const double rows = a->pixelRows[p];
    a->meanAverage[p] = rows > 0.0 ? a->meanAverage[p] / rows : NAN;
    a->stdAverage[p] = rows > 0.0 ? std::sqrt(a->stdAverage[p] / rows) : NAN;
  }
}

// The columns' moments into the analysis: all the values' (the real
// trace's, combined column after column), each realisation's mean and std,
// and the correlations from the co-moments.
bool takeColumns(Work* w) {
  ZdAnalysis* a = w->out;
  a->all = noMoments();
  a->rest = noMoments();
  const size_t k = w->ensemble ? a->columns : 1;
  a->columnMean = static_cast<double*>(rt_Malloc(k * sizeof(double)));
  a->columnStd = static_cast<double*>(rt_Malloc(k * sizeof(double)));
  if (a->columnMean == nullptr || a->columnStd == nullptr) {
    return false;
  }
  for (size_t c = 0; c < k; c++) {
    a->all = combined(a->all, w->columns[2 * c]);
    a->rest = combined(a->rest, w->columns[2 * c + 1]);
    a->columnMean[c] = zd_MomentsMean(&w->columns[2 * c]);
    a->columnStd[c] = zd_MomentsStd(&w->columns[2 * c]);
  }
  if (w->traces == 2) {
    a->all = combined(a->all, w->columns[2]);
    a->rest = combined(a->rest, w->columns[3]);
  }
  a->finite = static_cast<uint64_t>(a->all.count);
  a->correlationRows = static_cast<uint64_t>(w->correlationCount);
  for (int i = 0; i < a->nSampled; i++) {
    for (int j = i; j < a->nSampled; j++) {
      const double d = std::sqrt(w->correlationC[i][i] * w->correlationC[j][j]);
      a->correlation[i][j] = a->correlation[j][i] = d > 0.0 ? w->correlationC[i][j] / d : NAN;
    }
  }
  return true;
}

bool mainPass(ZdWorkers* workers, Work* w, ZdError* err) {
  // The units read through the workers' cursors: without threads, the
  // caller alone.
  ZdWorkers* alone = workers == nullptr ? zd_WorkersStart(1) : nullptr;
  if ((workers == nullptr && alone == nullptr) ||
      !prepareWork(w, workers != nullptr ? workers : alone)) {
    zd_WorkersStop(alone);
    snprintf(err->text, sizeof err->text, "out of memory for the picture");
    return false;
  }
  ZdRoundPlan plan;
  memset(&plan, 0, sizeof plan);
  plan.context = w;
  plan.plan = planRound;
  plan.unit = runUnit;
  plan.afterTasks = afterTasks;
  plan.after = afterRound;
  plan.lastTasks = lastTasks;
  plan.last = lastOfRound;
  plan.finish = finishRound;
  const bool passed = zd_RunRounds(w->workers, &plan, err);
  if (passed) {
    mergeWorkers(w);
    averagePixels(w->out);
  }
  const bool ok = passed && takeColumns(w);
  if (passed && !ok) {
    snprintf(err->text, sizeof err->text, "out of memory for the picture");
  }
  zd_WorkersStop(alone);
  w->workers = nullptr;
  return ok;
}

// ---------------------------------------------------------------- the spectrum

struct Spectrum {
  const ZdSignalSource* src;
  ZdSpectrumPlan plan;
  size_t hop;
  size_t perColumn;      // segments of one column
  size_t total;          // of all columns
  size_t chosen;         // the segments taken
  double* periodograms;  // kSegmentsPerBlock of L / 2 + 1
  bool* usable;
  double* work;  // 2 L per worker
  double sum[ZD_MOST_SEGMENT / 2 + 1];
  size_t used;
};

// The global index of segment i of those chosen, spread evenly.
size_t segmentOf(const Spectrum* s, size_t i) {
  return s->chosen == s->total ? i : i * s->total / s->chosen;
}

int describeSegments(void* context, size_t b, ZdRead* reads) {
  const Spectrum* s = static_cast<const Spectrum*>(context);
  const size_t first = b * kSegmentsPerBlock;
  const size_t n = std::min(kSegmentsPerBlock, s->chosen - first);
  const size_t L = s->plan.length;
  for (size_t i = 0; i < n; i++) {
    const size_t g = segmentOf(s, first + i);
    const ZdColumnRef* ref = &s->src->re[g / s->perColumn];
    reads[i] = {ref->access, ref->part, ref->first + (g % s->perColumn) * s->hop, L, i * L};
  }
  return static_cast<int>(n);
}

int segmentTasks(void* context, size_t b) {
  const Spectrum* s = static_cast<const Spectrum*>(context);
  const size_t n = std::min(kSegmentsPerBlock, s->chosen - b * kSegmentsPerBlock);
  return static_cast<int>((n + kSegmentsPerTask - 1) / kSegmentsPerTask);
}

void computeSegments(void* context, size_t b, int task, const double* buffer, int worker) {
  Spectrum* s = static_cast<Spectrum*>(context);
  const size_t n = std::min(kSegmentsPerBlock, s->chosen - b * kSegmentsPerBlock);
  const size_t L = s->plan.length;
  const size_t i1 = std::min(n, (static_cast<size_t>(task) + 1) * kSegmentsPerTask);
  for (size_t i = static_cast<size_t>(task) * kSegmentsPerTask; i < i1; i++) {
    s->usable[i] = zd_Periodogram(&s->plan, buffer + i * L, s->work + 2 * L * worker,
                                  s->periodograms + i * (L / 2 + 1));
  }
}

void finishSegments(void* context, size_t b, const double*) {
  Spectrum* s = static_cast<Spectrum*>(context);
  const size_t n = std::min(kSegmentsPerBlock, s->chosen - b * kSegmentsPerBlock);
  const size_t bins = s->plan.length / 2 + 1;
  for (size_t i = 0; i < n; i++) {
    if (s->usable[i]) {
      for (size_t k = 0; k < bins; k++) {
        s->sum[k] += s->periodograms[i * bins + k];
      }
      s->used++;
    }
  }
}

// Welch's segments of length L: the largest power of two up to a quarter
// of the rows and ZD_MOST_SEGMENT.
size_t segmentLength(size_t rows) {
  size_t L = 1;
  while (L * 2 <= rows / 4 && L * 2 <= ZD_MOST_SEGMENT) {
    L *= 2;
  }
  return L;
}

bool spectrumPass(ZdWorkers* workers, const ZdSignalSource* src, ZdAnalysis* a, ZdError* err) {
  const ZdTimeAxis* t = &src->time;
  a->psdHertz = t->rule != ZD_TIME_NONE && t->step > 0.0;
  a->psdRate = a->psdHertz ? 1.0 / t->step : 1.0;
  a->psdLength = segmentLength(src->rows);
  Spectrum* s = static_cast<Spectrum*>(rt_Calloc(1, sizeof(Spectrum)));
  if (s == nullptr) {
    snprintf(err->text, sizeof err->text, "out of memory for the spectrum");
    return false;
  }
  bool ok = true;
  if (a->psdLength >= 16 && zd_SpectrumPlan(&s->plan, a->psdLength)) {
    const size_t L = a->psdLength;
    s->src = src;
    s->hop = L / 2;
    s->perColumn = (src->rows - L) / s->hop + 1;
    s->total = s->perColumn * src->columns;
    s->chosen = std::min(s->total, kMostSegments);
    s->periodograms =
        static_cast<double*>(rt_Malloc(kSegmentsPerBlock * (L / 2 + 1) * sizeof(double)));
    s->usable = static_cast<bool*>(rt_Calloc(kSegmentsPerBlock, sizeof(bool)));
    s->work = static_cast<double*>(
        rt_Malloc(static_cast<size_t>(zd_WorkersCount(workers)) * 2 * L * sizeof(double)));
    ok = s->periodograms != nullptr && s->usable != nullptr && s->work != nullptr;
    if (!ok) {
      snprintf(err->text, sizeof err->text, "out of memory for the spectrum");
    }
    ZdPassPlan plan;
    memset(&plan, 0, sizeof plan);
    plan.blocks = (s->chosen + kSegmentsPerBlock - 1) / kSegmentsPerBlock;
    plan.bufferValues = kSegmentsPerBlock * L;
    plan.maxReads = static_cast<int>(kSegmentsPerBlock);
    plan.context = s;
    plan.describe = describeSegments;
    plan.tasks = segmentTasks;
    plan.compute = computeSegments;
    plan.finish = finishSegments;
    ok = ok && zd_RunPass(workers, &plan, err);
    a->psdAvailable = s->total;
    a->psdSegments = s->used;
    if (ok && s->used != 0) {
      zd_PsdFromSum(&s->plan, s->sum, s->used, a->psdRate, a->psd);
    }
  }
  rt_Free(s->periodograms);
  rt_Free(s->usable);
  rt_Free(s->work);
  rt_Free(s);
  return ok;
}

}  // namespace

double zd_MomentsMean(const ZdMoments* m) {
  return m->count > 0.0 ? std::ldexp(m->mean, -m->shift) : NAN;
}

double zd_MomentsStd(const ZdMoments* m) {
  return m->count > 1.0   ? std::ldexp(std::sqrt(m->m2 / (m->count - 1.0)), -m->shift)
         : m->count > 0.0 ? 0.0
                          : NAN;
}

bool zd_Analyse(ZdWorkers* workers, const ZdSignalSource* source, ZdAnalysis* analysis,
                ZdError* err) {
  memset(analysis, 0, sizeof *analysis);
  memset(err, 0, sizeof *err);
  analysis->rows = source->rows;
  analysis->columns = source->columns;
  analysis->traces = source->columns == 1 && source->im != nullptr ? 2 : 1;
  chooseSampled(analysis);
  ZdCursor cursor;
  ZdCursor times;
  zd_CursorStart(&cursor, source->re[0].access);
  zd_CursorStart(&times, source->timeAccess != nullptr ? source->timeAccess : source->re[0].access);
  bool ok = findClusters(&cursor, source, analysis, err) &&
            readTimesAndDetail(&cursor, &times, source, analysis, err);
  zd_CursorEnd(&cursor);
  zd_CursorEnd(&times);
  Work* w = static_cast<Work*>(rt_Calloc(1, sizeof(Work)));
  if (ok && w == nullptr) {
    snprintf(err->text, sizeof err->text, "out of memory for the picture");
    ok = false;
  }
  if (ok) {
    w->src = source;
    w->out = analysis;
    ok = mainPass(workers, w, err);
  }
  if (w != nullptr) {
    freeWork(w);
    rt_Free(w);
  }
  return ok && spectrumPass(workers, source, analysis, err);
}

void zd_FreeAnalysis(ZdAnalysis* analysis) {
  rt_Free(analysis->columnMean);
  rt_Free(analysis->columnStd);
  analysis->columnMean = nullptr;
  analysis->columnStd = nullptr;
}
