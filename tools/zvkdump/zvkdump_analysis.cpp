// The analysis of one signal for the picture (zvkdump_analysis.h says what
// it computes).
//
// The main pass reads blocks of kRunRows rows of one run (its real and
// imaginary trace, and tout where the times come from it), or of
// kEnsembleRows rows of a tile of realisations whose block holds about
// kTileValues values. Its tasks: each group of kGroupRows rows of a column
// gives its moments (kept for the block, combined into the column's in the
// finish step, group after group), its values to the worker's histogram,
// and for one run to the worker's pixel columns; an ensemble's rows take
// the tile's realisations in order into their running mean and deviation,
// and the sampled realisations' rows are copied aside. After the last tile
// of a row block, its rows give their pixel columns, and each group of rows
// the co-moments of the sampled realisations, combined group after group.
// The workers' histograms and pixel columns are merged at the end, which
// least and largest values and counts allow in any order.
#include "zvkdump_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const size_t kGroupRows = 4096;
const size_t kRunRows = 256 * kGroupRows;     // a block of one run: 8 MB a trace
const size_t kEnsembleRows = 4 * kGroupRows;  // a row block of an ensemble
const size_t kTileValues = size_t{1} << 20;   // an ensemble's block: 8 MB
const size_t kGroupsPerTask = 16;
const int kRowTasks = 8;
const int kPairTasks = 8;
const size_t kMostSegments = 2048;
const size_t kSegmentsPerBlock = 256;
const size_t kSegmentsPerTask = 16;
const size_t kCandidateRows = 4096;
const double kHeavyShare = 0.05;    // of the first rows, for a candidate
const double kClusterWidth = 1e-9;  // of the first rows' range: values closer are one
const int kPlainExponent = 400;     // magnitudes summed as they are (zvkdump_stats.cpp)

// ---------------------------------------------------------------- moments

ZdMoments noMoments() { return {0.0, 0.0, 0.0, NAN, NAN, 0}; }

// The moments of v[0, n), every value finite: two passes, scaled when the
// largest magnitude is far from 1.
ZdMoments momentsOf(const double* v, size_t n) {
  ZdMoments m = noMoments();
  if (n == 0) {
    return m;
  }
  double sum = 0.0;
  double lo = v[0];
  double hi = v[0];
  for (size_t i = 0; i < n; i++) {
    const double x = v[i];
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
    sum += x;
  }
  m.min = lo;
  m.max = hi;
  m.count = static_cast<double>(n);
  int exponent = 0;
  const double largest = std::fmax(std::fabs(lo), std::fabs(hi));
  if (largest != 0.0) {
    std::frexp(largest, &exponent);
  }
  m.shift = exponent > kPlainExponent || exponent < -kPlainExponent ? -exponent : 0;
  if (m.shift != 0) {
    sum = 0.0;
    for (size_t i = 0; i < n; i++) {
      sum += std::ldexp(v[i], m.shift);
    }
  }
  m.mean = sum / m.count;
  double squares = 0.0;
  if (m.shift == 0) {
    for (size_t i = 0; i < n; i++) {
      const double d = v[i] - m.mean;
      squares += d * d;
    }
  } else {
    for (size_t i = 0; i < n; i++) {
      const double d = std::ldexp(v[i], m.shift) - m.mean;
      squares += d * d;
    }
  }
  m.m2 = squares;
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

struct Work {
  const ZdSignalSource* src;
  ZdAnalysis* out;
  int workers;
  bool ensemble;
  int traces;
  bool toutTimes;  // the rows' times come from tout's values
  size_t blockRows;
  size_t tileColumns;
  size_t rowBlocks;
  size_t tiles;
  size_t groupsPerBlock;
  size_t bufferValues;
  // Moments in pairs: of all the values and of those outside the clusters.
  ZdMoments* columns;  // K x traces pairs, combined group after group
  ZdMoments* groups;   // the block's groups: tileColumns x traces x groupsPerBlock pairs
  WorkerState* state;
  // An ensemble's rows, for the block's rows.
  double* rowCount;
  double* rowMean;
  double* rowM2;
  double* sampledRows;  // nSampled x blockRows
  int* sampledIndex;    // of each column of the tile: its place among the sampled, or -1
  GroupCorrelation* groupCorrelation;  // groupsPerBlock of them
  double correlationCount;
  double correlationMean[ZD_MOST_SAMPLED];
  double correlationC[ZD_MOST_SAMPLED][ZD_MOST_SAMPLED];
};

struct Block {
  size_t r0;
  size_t rows;
  size_t c0;
  size_t columns;
  bool lastTile;
};

Block blockOf(const Work* w, size_t b) {
  Block k;
  const size_t rowBlock = b / w->tiles;
  const size_t tile = b % w->tiles;
  k.r0 = rowBlock * w->blockRows;
  k.rows = w->src->rows - k.r0 < w->blockRows ? w->src->rows - k.r0 : w->blockRows;
  k.c0 = tile * w->tileColumns;
  k.columns = w->src->columns - k.c0 < w->tileColumns ? w->src->columns - k.c0 : w->tileColumns;
  k.lastTile = tile + 1 == w->tiles;
  return k;
}

size_t groupsIn(size_t rows) { return (rows + kGroupRows - 1) / kGroupRows; }

// The buffer's place of tout's rows: after the tile's columns (and traces).
size_t timesAt(const Work* w) { return w->blockRows * (w->ensemble ? w->tileColumns : 2); }

int pixelOf(const ZdAnalysis* a, double x) {
  if (!(a->xHi > a->xLo) || !std::isfinite(x)) {
    return 0;
  }
  const double p = (x - a->xLo) / (a->xHi - a->xLo) * ZD_PLOT_COLUMNS;
  return p < 0.0 ? 0 : p >= ZD_PLOT_COLUMNS ? ZD_PLOT_COLUMNS - 1 : static_cast<int>(p);
}

// The x of row r of the block (its time, or its index).
double xOf(const Work* w, const double* buffer, const Block& k, size_t i) {
  const ZdTimeAxis* t = &w->src->time;
  if (w->toutTimes) {
    return buffer[timesAt(w) + i];
  }
  const size_t row = k.r0 + i;
  return t->rule == ZD_TIME_FIXED_STEP ? static_cast<double>(row) * t->step
                                       : static_cast<double>(row);
}

// ---------------------------------------------------------------- the pass

int describeBlock(void* context, size_t b, ZdRead* reads) {
  const Work* w = static_cast<const Work*>(context);
  const Block k = blockOf(w, b);
  int n = 0;
  for (size_t c = 0; c < k.columns; c++) {
    const ZdColumnRef* ref = &w->src->re[k.c0 + c];
    reads[n++] = {ref->access, ref->part, ref->first + k.r0, k.rows, c * w->blockRows};
  }
  if (w->traces == 2) {
    const ZdColumnRef* ref = &w->src->im[0];
    reads[n++] = {ref->access, ref->part, ref->first + k.r0, k.rows, w->blockRows};
  }
  if (w->toutTimes) {
    reads[n++] = {w->src->timeAccess, &w->src->time.tout->re, k.r0, k.rows, timesAt(w)};
  }
  return n;
}

// Tasks of a block: one run's groups in runs of kGroupsPerTask; an
// ensemble's columns, one each, then its row ranges.
int blockTasks(void* context, size_t b) {
  const Work* w = static_cast<const Work*>(context);
  const Block k = blockOf(w, b);
  if (!w->ensemble) {
    return static_cast<int>((groupsIn(k.rows) + kGroupsPerTask - 1) / kGroupsPerTask);
  }
  return static_cast<int>(k.columns) + kRowTasks;
}

// A group of rows of a column (trace): its finite values outside the
// clusters and in them, counted, the others into the worker's histogram;
// the moments of those outside and of all, those of the two sets combined.
void takeGroup(Work* w, WorkerState* s, const double* v, size_t n, size_t slot) {
  const ZdAnalysis* a = w->out;
  // Every value goes to both lists and counts in one of them: the clusters
  // hold values at random, so no branch decides it. A cluster not in use
  // holds nothing.
  const double lo0 = a->nClusters > 0 ? a->clusterLow[0] : INFINITY;
  const double hi0 = a->nClusters > 0 ? a->clusterHigh[0] : -INFINITY;
  const double lo1 = a->nClusters > 1 ? a->clusterLow[1] : INFINITY;
  const double hi1 = a->nClusters > 1 ? a->clusterHigh[1] : -INFINITY;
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
  w->groups[2 * slot + 1] = outside;
  w->groups[2 * slot] =
      clustered == 0 ? outside : combined(outside, momentsOf(inClusters, clustered));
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

// The last row of [i, i1) in pixel column p, the rows' columns rising with
// them: binary search.
size_t lastInPixel(const Work* w, const double* buffer, const Block& k, size_t i, size_t i1,
                   int p) {
  size_t lo = i;
  size_t hi = i1 - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (pixelOf(w->out, xOf(w, buffer, k, mid)) == p) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// One run's pixel columns of trace `trace` over rows [i0, i1) of the block.
// On a time axis of its own step or on the index, the rows' pixel columns
// rise with them: each run of rows of one column is found by a binary
// search and taken at once; times from tout are taken row by row.
void takePixels(const Work* w, WorkerState* s, const double* buffer, const Block& k, int trace,
                size_t i0, size_t i1) {
  const double* v = buffer + static_cast<size_t>(trace) * w->blockRows;
  if (w->toutTimes) {
    for (size_t i = i0; i < i1; i++) {
      takeRun(s, trace, pixelOf(w->out, xOf(w, buffer, k, i)), v, i, i + 1);
    }
    return;
  }
  for (size_t i = i0; i < i1;) {
    const int p = pixelOf(w->out, xOf(w, buffer, k, i));
    const size_t last = pixelOf(w->out, xOf(w, buffer, k, i1 - 1)) == p
                            ? i1 - 1
                            : lastInPixel(w, buffer, k, i, i1, p);
    takeRun(s, trace, p, v, i, last + 1);
    i = last + 1;
  }
}

void runGroups(Work* w, const double* buffer, const Block& k, int task, int worker) {
  WorkerState* s = &w->state[worker];
  const size_t g0 = static_cast<size_t>(task) * kGroupsPerTask;
  const size_t g1 = std::min(groupsIn(k.rows), g0 + kGroupsPerTask);
  for (int trace = 0; trace < w->traces; trace++) {
    for (size_t g = g0; g < g1; g++) {
      const size_t i0 = g * kGroupRows;
      const size_t n = std::min(kGroupRows, k.rows - i0);
      const double* v = buffer + static_cast<size_t>(trace) * w->blockRows + i0;
      takeGroup(w, s, v, n, static_cast<size_t>(trace) * w->groupsPerBlock + g);
      takePixels(w, s, buffer, k, trace, i0, i0 + n);
    }
  }
}

void runColumn(Work* w, const double* buffer, const Block& k, size_t c, int worker) {
  WorkerState* s = &w->state[worker];
  const double* column = buffer + c * w->blockRows;
  for (size_t g = 0; g < groupsIn(k.rows); g++) {
    const size_t i0 = g * kGroupRows;
    const size_t n = std::min(kGroupRows, k.rows - i0);
    takeGroup(w, s, column + i0, n, c * w->groupsPerBlock + g);
  }
  const int sampled = w->sampledIndex[k.c0 + c];
  if (sampled >= 0) {
    memcpy(w->sampledRows + static_cast<size_t>(sampled) * w->blockRows, column,
           k.rows * sizeof(double));
  }
}

// Rows [i0, i1) of the block take the tile's realisations in order.
void runRows(Work* w, const double* buffer, const Block& k, int task) {
  const size_t i0 = k.rows * static_cast<size_t>(task) / kRowTasks;
  const size_t i1 = k.rows * static_cast<size_t>(task + 1) / kRowTasks;
  if (k.c0 == 0) {
    for (size_t i = i0; i < i1; i++) {
      w->rowCount[i] = w->rowMean[i] = w->rowM2[i] = 0.0;
    }
  }
  for (size_t c = 0; c < k.columns; c++) {
    const double* v = buffer + c * w->blockRows;
    for (size_t i = i0; i < i1; i++) {
      const double x = v[i];
      if (std::isfinite(x)) {
        const double n = w->rowCount[i] + 1.0;
        const double delta = x - w->rowMean[i];
        w->rowMean[i] += delta / n;
        w->rowM2[i] += delta * (x - w->rowMean[i]);
        w->rowCount[i] = n;
      }
    }
  }
}

void computeBlock(void* context, size_t b, int task, const double* buffer, int worker) {
  Work* w = static_cast<Work*>(context);
  const Block k = blockOf(w, b);
  if (!w->ensemble) {
    runGroups(w, buffer, k, task, worker);
  } else if (static_cast<size_t>(task) < k.columns) {
    runColumn(w, buffer, k, static_cast<size_t>(task), worker);
  } else {
    runRows(w, buffer, k, task - static_cast<int>(k.columns));
  }
}

int afterTasks(void* context, size_t b) {
  const Work* w = static_cast<const Work*>(context);
  const Block k = blockOf(w, b);
  if (!w->ensemble || !k.lastTile) {
    return 0;
  }
  return kRowTasks + static_cast<int>(groupsIn(k.rows)) * (w->out->nSampled >= 2 ? kPairTasks : 0);
}

// The standard deviation across the realisations of row i of the block.
double rowStd(const Work* w, size_t i) {
  return w->rowCount[i] > 1.0 ? std::sqrt(w->rowM2[i] / (w->rowCount[i] - 1.0)) : 0.0;
}

// The pixel columns of rows [i0, i1): their mean and band across the
// realisations.
void finishRows(Work* w, const double* buffer, const Block& k, int task, int worker) {
  WorkerState* s = &w->state[worker];
  const size_t i0 = k.rows * static_cast<size_t>(task) / kRowTasks;
  const size_t i1 = k.rows * static_cast<size_t>(task + 1) / kRowTasks;
  for (size_t i = i0; i < i1; i++) {
    if (w->rowCount[i] == 0.0) {
      continue;
    }
    const double mean = w->rowMean[i];
    const double std = rowStd(w, i);
    const int p = pixelOf(w->out, xOf(w, buffer, k, i));
    s->meanLow[p] = std::fmin(s->meanLow[p], mean);
    s->meanHigh[p] = std::fmax(s->meanHigh[p], mean);
    s->bandLow[p] = std::fmin(s->bandLow[p], mean - std);
    s->bandHigh[p] = std::fmax(s->bandHigh[p], mean + std);
  }
}

// The block's row means and variances into their pixel columns' sums, row after
// row (alone, block after block: the sums do not depend on the threads).
void sumPixelRows(Work* w, const double* buffer, const Block& k) {
  ZdAnalysis* a = w->out;
  for (size_t i = 0; i < k.rows; i++) {
    if (w->rowCount[i] != 0.0) {
      const int p = pixelOf(a, xOf(w, buffer, k, i));
      a->meanAverage[p] += w->rowMean[i];
      const double std = rowStd(w, i);
      a->stdAverage[p] += std * std;
      a->pixelRows[p] += 1.0;
    }
  }
}

// The co-moments over group g of the block of the sampled rows a with
// a % kPairTasks == part, and every b >= a; rows with a value that is not
// finite are left out.
void groupCorrelation(Work* w, const Block& k, size_t g, int part) {
  const int m = w->out->nSampled;
  const size_t i0 = g * kGroupRows;
  const size_t n = std::min(kGroupRows, k.rows - i0);
  GroupCorrelation* gc = &w->groupCorrelation[g];
  bool finite[kGroupRows];
  double count = 0.0;
  for (size_t i = 0; i < n; i++) {
    finite[i] = true;
    for (int a = 0; a < m && finite[i]; a++) {
      finite[i] = std::isfinite(w->sampledRows[static_cast<size_t>(a) * w->blockRows + i0 + i]);
    }
    count += finite[i] ? 1.0 : 0.0;
  }
  double mean[ZD_MOST_SAMPLED];
  for (int a = 0; a < m; a++) {
    const double* x = w->sampledRows + static_cast<size_t>(a) * w->blockRows + i0;
    double sum = 0.0;
    for (size_t i = 0; i < n; i++) {
      sum += finite[i] ? x[i] : 0.0;
    }
    mean[a] = count > 0.0 ? sum / count : 0.0;
    if (a % kPairTasks == part) {
      gc->mean[a] = mean[a];
    }
  }
  if (part == 0) {
    gc->count = count;
  }
  for (int a = part; a < m; a += kPairTasks) {
    const double* x = w->sampledRows + static_cast<size_t>(a) * w->blockRows + i0;
    for (int b = a; b < m; b++) {
      const double* y = w->sampledRows + static_cast<size_t>(b) * w->blockRows + i0;
      double c = 0.0;
      for (size_t i = 0; i < n; i++) {
        c += finite[i] ? (x[i] - mean[a]) * (y[i] - mean[b]) : 0.0;
      }
      gc->c[a][b] = c;
    }
  }
}

void afterBlock(void* context, size_t b, int task, const double* buffer, int worker) {
  Work* w = static_cast<Work*>(context);
  const Block k = blockOf(w, b);
  if (task < kRowTasks) {
    finishRows(w, buffer, k, task, worker);
    return;
  }
  const int t = task - kRowTasks;
  groupCorrelation(w, k, static_cast<size_t>(t / kPairTasks), t % kPairTasks);
}

// The group co-moments of a block into the totals, group after group.
void foldCorrelation(Work* w, const Block& k) {
  const int m = w->out->nSampled;
  for (size_t g = 0; g < groupsIn(k.rows); g++) {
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

void finishBlock(void* context, size_t b, const double* buffer) {
  Work* w = static_cast<Work*>(context);
  const Block k = blockOf(w, b);
  const size_t groups = groupsIn(k.rows);
  const size_t slots = w->ensemble ? k.columns : static_cast<size_t>(w->traces);
  for (size_t c = 0; c < slots; c++) {
    ZdMoments* column = &w->columns[2 * (w->ensemble ? k.c0 + c : c)];
    for (size_t g = 0; g < groups; g++) {
      const size_t slot = c * w->groupsPerBlock + g;
      column[0] = combined(column[0], w->groups[2 * slot]);
      column[1] = combined(column[1], w->groups[2 * slot + 1]);
    }
  }
  if (w->ensemble && k.lastTile && w->out->nSampled >= 2) {
    foldCorrelation(w, k);
  }
  if (w->ensemble && k.lastTile) {
    sumPixelRows(w, buffer, k);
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

bool prepareWork(Work* w, ZdWorkers* workers) {
  const ZdSignalSource* src = w->src;
  w->workers = zd_WorkersCount(workers);
  w->ensemble = src->columns >= 2;
  w->traces = !w->ensemble && src->im != nullptr ? 2 : 1;
  w->toutTimes = src->time.rule == ZD_TIME_TOUT;
  if (w->ensemble) {
    w->blockRows = std::min(src->rows, kEnsembleRows);
    w->tileColumns = std::max<size_t>(1, std::min(src->columns, kTileValues / w->blockRows));
  } else {
    w->blockRows = std::min(src->rows, kRunRows);
    w->tileColumns = 1;
  }
  w->rowBlocks = (src->rows + w->blockRows - 1) / w->blockRows;
  w->tiles = (src->columns + w->tileColumns - 1) / w->tileColumns;
  w->groupsPerBlock = groupsIn(w->blockRows);
  w->bufferValues = w->blockRows * ((w->ensemble ? w->tileColumns : 2) + 1);
  const size_t slots = w->ensemble ? w->tileColumns : 2;
  const size_t columns = w->ensemble ? src->columns : 2;
  w->columns = static_cast<ZdMoments*>(rt_Calloc(2 * columns, sizeof(ZdMoments)));
  w->groups = static_cast<ZdMoments*>(rt_Calloc(2 * slots * w->groupsPerBlock, sizeof(ZdMoments)));
  w->state =
      static_cast<WorkerState*>(rt_Malloc(static_cast<size_t>(w->workers) * sizeof(WorkerState)));
  if (w->columns == nullptr || w->groups == nullptr || w->state == nullptr) {
    return false;
  }
  for (size_t c = 0; c < 2 * columns; c++) {
    w->columns[c] = noMoments();
  }
  for (int i = 0; i < w->workers; i++) {
    startWorkerState(&w->state[i]);
  }
  if (!w->ensemble) {
    return true;
  }
  w->rowCount = static_cast<double*>(rt_Calloc(3 * w->blockRows, sizeof(double)));
  w->sampledRows = static_cast<double*>(
      rt_Calloc(static_cast<size_t>(w->out->nSampled) * w->blockRows, sizeof(double)));
  w->sampledIndex = static_cast<int*>(rt_Calloc(src->columns, sizeof(int)));
  w->groupCorrelation =
      static_cast<GroupCorrelation*>(rt_Calloc(w->groupsPerBlock, sizeof(GroupCorrelation)));
  if (w->rowCount == nullptr || w->sampledRows == nullptr || w->sampledIndex == nullptr ||
      w->groupCorrelation == nullptr) {
    return false;
  }
  w->rowMean = w->rowCount + w->blockRows;
  w->rowM2 = w->rowMean + w->blockRows;
  for (size_t c = 0; c < src->columns; c++) {
    w->sampledIndex[c] = -1;
  }
  for (int s = 0; s < w->out->nSampled; s++) {
    w->sampledIndex[w->out->sampled[s]] = s;
  }
  return true;
}

void freeWork(Work* w) {
  rt_Free(w->columns);
  rt_Free(w->groups);
  rt_Free(w->state);
  rt_Free(w->rowCount);
  rt_Free(w->sampledRows);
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
  for (int i = 0; i < w->workers; i++) {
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
  if (!prepareWork(w, workers)) {
    snprintf(err->text, sizeof err->text, "out of memory for the picture");
    return false;
  }
  ZdPassPlan plan;
  memset(&plan, 0, sizeof plan);
  plan.blocks = w->rowBlocks * w->tiles;
  plan.bufferValues = w->bufferValues;
  plan.maxReads = static_cast<int>(w->tileColumns) + 3;
  plan.context = w;
  plan.describe = describeBlock;
  plan.tasks = blockTasks;
  plan.compute = computeBlock;
  plan.finish = finishBlock;
  plan.afterTasks = afterTasks;
  plan.after = afterBlock;
  if (!zd_RunPass(workers, &plan, err)) {
    return false;
  }
  mergeWorkers(w);
  averagePixels(w->out);
  if (!takeColumns(w)) {
    snprintf(err->text, sizeof err->text, "out of memory for the picture");
    return false;
  }
  return true;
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
