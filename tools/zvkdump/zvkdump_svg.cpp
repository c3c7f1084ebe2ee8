// The SVG picture of a parsed result file.
//
// Each signal gets a panel: its samples against time (seconds where the file
// gives a time axis, see zvkdump_time.h; the sample index otherwise), a
// detail window with the first samples as a line, a density histogram with
// the normal density of the same mean and standard deviation, and the power
// spectral density by Welch's method. A signal with more than two samples per
// pixel column is drawn as a band from the smallest to the largest value in
// each column, and every plot has a fixed number of points, so the SVG's size
// depends on the number of signals only; at most kMaxPanels are drawn and the
// rest named. Tick labels are spaced so that they never overlap. Non-finite
// values are left out of every plot.
#include "zvkdump_report.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvkdump_psd.h"
#include "zvkdump_stats.h"
#include "zvkdump_text.h"
#include "zvkdump_time.h"

namespace {

const int kSvgWidth = 960;
const int kHeaderHeight = 74;
const int kPanelHeight = 446;
const int kPlotTop = 56;  // from the top of a panel
const int kPlotLeft = 84;
const int kPlotWidth = 840;
const int kPlotHeight = 150;
const int kRowGap = 62;  // between the time plot and the small plots
const int kSmallWidth = 236;
const int kSmallHeight = 130;
const int kSmallGap = 66;  // room for the y labels of the next plot
const int kHistBins = 40;
const int kCurvePoints = 120;
const int kFitLine = 11;  // line spacing of the fitted normal's 10-pixel text
const size_t kDetailSamples = 300;
const size_t kLeastSegment = 16;  // Welch segment lengths
const size_t kMostSegment = 1024;
const int kMaxTicks = 64;
const int kMaxTraces = 8;
const size_t kMaxPanels = 16;   // signals drawn
const size_t kMaxListed = 200;  // signals named below them
const int kListLine = 15;
const size_t kListedPath = 120;
const char* const kTraceColors[kMaxTraces] = {"#1f5fa8", "#c4352b", "#2e8b3e", "#d9821e",
                                              "#7a4fb0", "#7f5a3a", "#c2478f", "#1a9aa8"};

// A plot area in pixels.
struct Box {
  int left;
  int top;
  int width;
  int height;
};

struct Signal {
  const ZdArray* array;
  char* path;
};

struct SvgContext {
  const ZdArray* timeBase;
  Signal* signals;
  size_t nSignals;
  size_t capacity;
  bool noMemory;
};

bool isTimeBaseCandidate(const ZdArray* a, int depth) {
  return depth == 0 && a->kind == ZD_ARRAY_NUMERIC && !a->isComplex && a->count >= 2 &&
         a->labelLength == 4 && memcmp(a->label, "tout", 4) == 0;
}

bool findTimeBase(void* context, const ZdArray* a, const char*, int depth) {
  SvgContext* svg = static_cast<SvgContext*>(context);
  if (svg->timeBase == nullptr && isTimeBaseCandidate(a, depth)) {
    svg->timeBase = a;
  }
  return true;
}

bool collectSignal(void* context, const ZdArray* a, const char* path, int) {
  SvgContext* svg = static_cast<SvgContext*>(context);
  if (a->kind != ZD_ARRAY_NUMERIC || a->count < 2 || a == svg->timeBase) {
    return true;
  }
  if (a->labelLength == 10 && memcmp(a->label, "dimensions", 10) == 0) {
    return true;
  }
  // The run's account of its making (trelvane -p, -run) holds no signal.
  if (strncmp(path, "trelvaneRun.", 12) == 0) {
    return true;
  }
  if (svg->nSignals == svg->capacity) {
    const size_t grown = svg->capacity == 0 ? 8 : svg->capacity * 2;
    Signal* bigger = static_cast<Signal*>(realloc(svg->signals, grown * sizeof(Signal)));
    if (bigger == nullptr) {
      svg->noMemory = true;
      return false;
    }
    svg->signals = bigger;
    svg->capacity = grown;
  }
  const size_t n = strlen(path);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) {
    svg->noMemory = true;
    return false;
  }
  memcpy(copy, path, n + 1);
  svg->signals[svg->nSignals].array = a;
  svg->signals[svg->nSignals].path = copy;
  svg->nSignals++;
  return true;
}

void appendXml(ZdText* t, const char* s) {
  for (; *s != '\0'; s++) {
    switch (*s) {
      case '&':
        zd_TextPuts(t, "&amp;");
        break;
      case '<':
        zd_TextPuts(t, "&lt;");
        break;
      case '>':
        zd_TextPuts(t, "&gt;");
        break;
      case '"':
        zd_TextPuts(t, "&quot;");
        break;
      default:
        zd_TextAppend(t, s, 1);
        break;
    }
  }
}

// A step of 1, 2 or 5 times a power of ten that splits range into about
// target intervals.
double niceStep(double range, int target) {
  const double raw = range / target;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / magnitude;
  const double nice = f < 1.5 ? 1.0 : f < 3.0 ? 2.0 : f < 7.0 ? 5.0 : 10.0;
  return nice * magnitude;
}

void formatTick(char* out, size_t size, double v, double step) {
  if (std::fabs(v) < step * 1e-6) {
    v = 0.0;  // no "-0" from rounding
  }
  const double largest = std::fabs(v);
  if (largest >= 1e6 || step < 1e-5) {
    snprintf(out, size, "%.4g", v);
    return;
  }
  int decimals = 0;
  if (step < 1.0) {
    decimals = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  }
  snprintf(out, size, "%.*f", decimals, v);
}

// A data range widened when it is empty so that it can be scaled.
void widenRange(double* lo, double* hi) {
  if (*hi > *lo) {
    return;
  }
  const double pad = *lo == 0.0 ? 1.0 : std::fabs(*lo) * 0.1;
  *lo -= pad;
  *hi += pad;
}

struct Axis {
  double lo;
  double hi;
  double step;
};

// An axis whose ends are rounded out to whole steps.
Axis roundedAxis(double lo, double hi, int target) {
  widenRange(&lo, &hi);
  Axis axis;
  axis.step = niceStep(hi - lo, target);
  axis.lo = std::floor(lo / axis.step) * axis.step;
  axis.hi = std::ceil(hi / axis.step) * axis.step;
  if (!(axis.hi > axis.lo)) {
    axis.lo = lo;
    axis.hi = hi;
  }
  return axis;
}

// An axis that keeps the data's own ends.
Axis exactAxis(double lo, double hi, int target) {
  widenRange(&lo, &hi);
  Axis axis;
  axis.lo = lo;
  axis.hi = hi;
  axis.step = niceStep(hi - lo, target);
  return axis;
}

// An axis can be drawn when its ends, their distance and its step are
// finite numbers; values near the ends of the double range are not.
bool axisUsable(const Axis* axis) {
  return std::isfinite(axis->lo) && std::isfinite(axis->hi) && axis->hi > axis->lo &&
         std::isfinite(axis->hi - axis->lo) && std::isfinite(axis->step) && axis->step > 0.0 &&
         (axis->hi - axis->lo) / axis->step < 64.0;
}

double scale(double v, const Axis* axis, double from, double length) {
  return from + (v - axis->lo) / (axis->hi - axis->lo) * length;
}

// The k-th round tick value of an axis, counting from the first at or above
// its low end; false once past its high end.
bool tickValue(const Axis* axis, int k, double* v) {
  *v = std::ceil(axis->lo / axis->step - 1e-9) * axis->step + k * axis->step;
  return *v <= axis->hi + axis->step * 1e-9;
}

// How one signal's values are laid out as traces of samples.
struct Layout {
  size_t nSamples;
  size_t nTraces;  // columns of the real part, then of the imaginary part
  size_t nColumns;
  size_t totalTraces;  // before the cap at kMaxTraces
};

Layout signalLayout(const ZdArray* a) {
  Layout l;
  const size_t rows = zd_MatrixRows(a);
  if (rows <= 1) {
    l.nSamples = a->count;  // a row vector is one trace along its columns
    l.nColumns = 1;
  } else {
    l.nSamples = rows;
    l.nColumns = zd_MatrixCols(a);
  }
  l.totalTraces = l.nColumns * (a->isComplex ? 2 : 1);
  l.nTraces = l.totalTraces < static_cast<size_t>(kMaxTraces) ? l.totalTraces
                                                              : static_cast<size_t>(kMaxTraces);
  return l;
}

double traceValue(const ZdFile* file, const ZdArray* a, const Layout* l, size_t trace,
                  size_t sample) {
  const bool imaginary = trace >= l->nColumns;
  const size_t column = imaginary ? trace - l->nColumns : trace;
  return zd_PartValue(file, imaginary ? &a->im : &a->re, column * l->nSamples + sample);
}

struct Range {
  double lo;
  double hi;
  size_t finite;
};

void extend(Range* r, double v) {
  if (!std::isfinite(v)) {
    return;
  }
  if (r->finite == 0 || v < r->lo) {
    r->lo = v;
  }
  if (r->finite == 0 || v > r->hi) {
    r->hi = v;
  }
  r->finite++;
}

// The envelope needs one min/max slot per pixel column.
struct Column {
  double lo;
  double hi;
  bool used;
};

void drawNoData(ZdText* t, int left, int top, int width, int height, const char* why) {
  zd_TextPrintf(
      t,
      "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fafafa\" stroke=\"#8c8c8c\"/>\n",
      left, top, width, height);
  zd_TextPrintf(
      t,
      "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#666\" text-anchor=\"middle\">%s</text>\n",
      left + width / 2, top + height / 2, why);
}

const char kNoFiniteValues[] = "no finite values";
const char kOutOfRange[] = "values out of the plotting range";

// Grid lines, tick marks and tick labels of both axes of one plot area. The
// y labels are formatted by yLabel when it is given (the log density axis).
void drawAxes(ZdText* t, const Axis* xAxis, const Axis* yAxis, int left, int top, int width,
              int height, bool logY = false) {
  char label[48];
  const int bottom = top + height;
  zd_TextPrintf(t, "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n");
  double v;
  for (int k = 0; k < kMaxTicks && tickValue(xAxis, k, &v); k++) {
    const double x = scale(v, xAxis, left, width);
    zd_TextPrintf(t, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x, top, x, bottom);
  }
  for (int k = 0; k < kMaxTicks && tickValue(yAxis, k, &v); k++) {
    const double y = scale(v, yAxis, bottom, -height);
    zd_TextPrintf(t, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", left, y, left + width,
                  y);
  }
  zd_TextPuts(t, "</g>\n");
  zd_TextPrintf(
      t, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#8c8c8c\"/>\n",
      left, top, width, height);
  zd_TextPuts(t, "<g font-size=\"11\" fill=\"#333\" stroke=\"none\">\n");
  for (int k = 0; k < kMaxTicks && tickValue(xAxis, k, &v); k++) {
    const double x = scale(v, xAxis, left, width);
    formatTick(label, sizeof label, v, xAxis->step);
    zd_TextPrintf(t, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#8c8c8c\"/>\n", x,
                  bottom, x, bottom + 4);
    zd_TextPrintf(t, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, bottom + 16,
                  label);
  }
  for (int k = 0; k < kMaxTicks && tickValue(yAxis, k, &v); k++) {
    const double y = scale(v, yAxis, bottom, -height);
    if (logY) {
      snprintf(label, sizeof label, "1e%d", static_cast<int>(std::lround(v)));
    } else {
      formatTick(label, sizeof label, v, yAxis->step);
    }
    zd_TextPrintf(t, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#8c8c8c\"/>\n",
                  left - 4, y, left, y);
    zd_TextPrintf(t, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 7, y + 4,
                  label);
  }
  zd_TextPuts(t, "</g>\n");
}

// Generous width of one character of the 11-pixel text, for placing texts
// side by side without measuring them.
const double kCharWidth11 = 6.6;
const double kCharWidth10 = 6.0;

// The widest tick label of an axis, in pixels.
double widestLabel(const Axis* axis) {
  char label[48];
  double widest = 0.0;
  double v;
  for (int k = 0; k < kMaxTicks && tickValue(axis, k, &v); k++) {
    formatTick(label, sizeof label, v, axis->step);
    const double w = static_cast<double>(strlen(label)) * kCharWidth11;
    widest = w > widest ? w : widest;
  }
  return widest;
}

int tickCount(const Axis* axis) {
  double v;
  int n = 0;
  while (n < kMaxTicks && tickValue(axis, n, &v)) {
    n++;
  }
  return n;
}

// An axis over [lo, hi] whose tick labels fit the pixels they get: x labels
// side by side with a gap, y labels a line apart. Fewer ticks are tried
// until they fit; the last resort is one interval.
Axis fittedAxis(double lo, double hi, bool rounded, int pixels, bool horizontal) {
  Axis axis = {lo, hi, 1.0};
  for (int target = horizontal ? 8 : 5; target >= 1; target--) {
    axis = rounded ? roundedAxis(lo, hi, target) : exactAxis(lo, hi, target);
    if (!axisUsable(&axis)) {
      return axis;
    }
    const int n = tickCount(&axis);
    const double room = n <= 1 ? pixels : pixels * (axis.step / (axis.hi - axis.lo));
    const double need = horizontal ? widestLabel(&axis) + 10.0 : 15.0;
    if (room >= need) {
      return axis;
    }
  }
  return axis;
}

// The x of a sample: its time where the file gives one, else its index.
double sampleX(const ZdFile* file, const ZdTimeAxis* time, size_t k) {
  return time->rule == ZD_TIME_NONE ? static_cast<double>(k) : zd_SampleTime(file, time, k);
}

void drawTrace(ZdText* t, const ZdFile* file, const ZdArray* a, const Layout* l, size_t trace,
               size_t nSamples, const ZdTimeAxis* time, const Axis* xAxis, const Axis* yAxis,
               const Box* box, Column* columns) {
  const char* color = kTraceColors[trace % kMaxTraces];
  const int bottom = box->top + box->height;
  if (nSamples <= static_cast<size_t>(2 * box->width)) {
    zd_TextPrintf(
        t, "<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"",
        color);
    bool penDown = false;
    for (size_t s = 0; s < nSamples; s++) {
      const double x = sampleX(file, time, s);
      const double y = traceValue(file, a, l, trace, s);
      if (!std::isfinite(x) || !std::isfinite(y)) {
        penDown = false;
        continue;
      }
      zd_TextPrintf(t, "%s%.1f,%.1f", penDown ? " L" : (s == 0 ? "M" : " M"),
                    scale(x, xAxis, box->left, box->width), scale(y, yAxis, bottom, -box->height));
      penDown = true;
    }
    zd_TextPuts(t, "\"/>\n");
    return;
  }
  for (int c = 0; c < box->width; c++) {
    columns[c].used = false;
  }
  for (size_t s = 0; s < nSamples; s++) {
    const double x = sampleX(file, time, s);
    const double y = traceValue(file, a, l, trace, s);
    if (!std::isfinite(x) || !std::isfinite(y) || x < xAxis->lo || x > xAxis->hi) {
      continue;
    }
    int c = static_cast<int>((x - xAxis->lo) / (xAxis->hi - xAxis->lo) * box->width);
    c = c < 0 ? 0 : c >= box->width ? box->width - 1 : c;
    Column* col = &columns[c];
    if (!col->used) {
      col->lo = col->hi = y;
      col->used = true;
    } else {
      col->lo = y < col->lo ? y : col->lo;
      col->hi = y > col->hi ? y : col->hi;
    }
  }
  zd_TextPrintf(t,
                "<path fill=\"%s\" fill-opacity=\"0.45\" stroke=\"%s\" stroke-width=\"0.8\" d=\"",
                color, color);
  bool started = false;
  for (int c = 0; c < box->width; c++) {
    if (columns[c].used) {
      zd_TextPrintf(t, "%s%.1f,%.1f", started ? " L" : "M", box->left + c + 0.5,
                    scale(columns[c].hi, yAxis, bottom, -box->height));
      started = true;
    }
  }
  for (int c = box->width - 1; c >= 0; c--) {
    if (columns[c].used) {
      zd_TextPrintf(t, " L%.1f,%.1f", box->left + c + 0.5,
                    scale(columns[c].lo, yAxis, bottom, -box->height));
    }
  }
  zd_TextPuts(t, started ? " Z\"/>\n" : "\"/>\n");
}

void drawCaption(ZdText* t, const Box* box, const char* above, const char* below) {
  if (above != nullptr) {
    zd_TextPrintf(t, "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\">", box->left,
                  box->top - 6);
    appendXml(t, above);
    zd_TextPuts(t, "</text>\n");
  }
  zd_TextPrintf(t,
                "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#333\" "
                "text-anchor=\"middle\">",
                box->left + box->width / 2, box->top + box->height + 32);
  appendXml(t, below);
  zd_TextPuts(t, "</text>\n");
}

// Samples [0, nSamples) of every trace against x, clipped to the box.
void drawSamples(ZdText* t, const ZdFile* file, const ZdArray* a, const Layout* l, size_t nSamples,
                 const ZdTimeAxis* time, const Box* box, Column* columns, const char* above,
                 const char* xLabel) {
  Range values;
  memset(&values, 0, sizeof values);
  Range xs;
  memset(&xs, 0, sizeof xs);
  for (size_t s = 0; s < nSamples; s++) {
    extend(&xs, sampleX(file, time, s));
    for (size_t trace = 0; trace < l->nTraces; trace++) {
      extend(&values, traceValue(file, a, l, trace, s));
    }
  }
  const Axis xAxis = fittedAxis(xs.lo, xs.hi, false, box->width, true);
  const Axis yAxis = fittedAxis(values.lo, values.hi, true, box->height, false);
  if (values.finite == 0 || xs.finite == 0) {
    drawNoData(t, box->left, box->top, box->width, box->height, kNoFiniteValues);
  } else if (!axisUsable(&xAxis) || !axisUsable(&yAxis)) {
    drawNoData(t, box->left, box->top, box->width, box->height, kOutOfRange);
  } else {
    drawAxes(t, &xAxis, &yAxis, box->left, box->top, box->width, box->height);
    zd_TextPrintf(t,
                  "<clipPath id=\"clip%d_%d\"><rect x=\"%d\" y=\"%d\" width=\"%d\" "
                  "height=\"%d\"/></clipPath>\n",
                  box->top, box->left, box->left, box->top, box->width, box->height);
    zd_TextPrintf(t, "<g clip-path=\"url(#clip%d_%d)\">\n", box->top, box->left);
    for (size_t trace = 0; trace < l->nTraces; trace++) {
      drawTrace(t, file, a, l, trace, nSamples, time, &xAxis, &yAxis, box, columns);
    }
    zd_TextPuts(t, "</g>\n");
  }
  drawCaption(t, box, above, xLabel);
}

// Colour keys of the traces, left to right above the plot, as far as they
// fit before limit.
void drawLegend(ZdText* t, const ZdArray* a, const Layout* l, int left, int baseline, int limit) {
  double x = left;
  zd_TextPrintf(t, "<g font-size=\"11\" fill=\"#555\">\n");
  for (size_t trace = 0; trace < l->nTraces; trace++) {
    char label[48];
    const bool imaginary = trace >= l->nColumns;
    const size_t column = (imaginary ? trace - l->nColumns : trace) + 1;
    if (l->nColumns == 1) {
      snprintf(label, sizeof label, "%s", imaginary ? "imaginary" : "real");
    } else if (a->isComplex) {
      snprintf(label, sizeof label, "%s %zu", imaginary ? "im" : "re", column);
    } else {
      snprintf(label, sizeof label, "column %zu", column);
    }
    const double width = 16 + strlen(label) * kCharWidth11 + 12;
    if (x + width > limit) {
      zd_TextPrintf(t, "<text x=\"%.1f\" y=\"%d\">...</text>\n", x, baseline);
      break;
    }
    zd_TextPrintf(t, "<rect x=\"%.1f\" y=\"%d\" width=\"12\" height=\"3\" fill=\"%s\"/>\n", x,
                  baseline - 4, kTraceColors[trace % kMaxTraces]);
    zd_TextPrintf(t, "<text x=\"%.1f\" y=\"%d\">%s</text>\n", x + 16, baseline, label);
    x += width;
  }
  zd_TextPuts(t, "</g>\n");
}

// Mean and sample standard deviation of the plotted values, in two passes.
void traceMoments(const ZdFile* file, const ZdArray* a, const Layout* l, double* mean,
                  double* std) {
  double sum = 0.0;
  size_t n = 0;
  for (size_t trace = 0; trace < l->nTraces; trace++) {
    for (size_t s = 0; s < l->nSamples; s++) {
      const double v = traceValue(file, a, l, trace, s);
      if (std::isfinite(v)) {
        sum += v;
        n++;
      }
    }
  }
  *mean = n != 0 ? sum / static_cast<double>(n) : NAN;
  double squares = 0.0;
  for (size_t trace = 0; trace < l->nTraces; trace++) {
    for (size_t s = 0; s < l->nSamples; s++) {
      const double v = traceValue(file, a, l, trace, s);
      if (std::isfinite(v)) {
        squares += (v - *mean) * (v - *mean);
      }
    }
  }
  *std = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : NAN;
}

// The text of the fitted normal goes in a top corner of the plot that no bar
// and no point of the curve reaches, or below the plot when neither is free.
// True when no bar top and no curve point lies in the columns [x0, x1) above
// yBottom (pixels).
bool cornerFree(const double* barTop, const double* barLeft, const double* barRight,
                const double* curveX, const double* curveY, int nCurve, double x0, double x1,
                double yBottom) {
  for (int b = 0; b < kHistBins; b++) {
    if (barRight[b] > x0 && barLeft[b] < x1 && barTop[b] < yBottom) {
      return false;
    }
  }
  for (int k = 0; k < nCurve; k++) {
    if (curveX[k] >= x0 && curveX[k] < x1 && curveY[k] < yBottom) {
      return false;
    }
  }
  return true;
}

// The density histogram of the plotted values, with the normal density of
// their mean and standard deviation over it; on a log10 scale when asked.
// Densities are computed as logarithms, count / (total x bin width) as
// log10 count - log10 total - log10 width, so that bins of subnormal width
// give finite heights on the log scale; on the linear scale a density past
// the double range is said to be out of the plotting range.
void drawHistogram(ZdText* t, const ZdFile* file, const ZdArray* a, const Layout* l,
                   const Range* values, const Box* box, bool logDensity) {
  const int bottom = box->top + box->height;
  if (values->finite == 0) {
    drawCaption(t, box, "histogram", "value");
    drawNoData(t, box->left, box->top, box->width, box->height, kNoFiniteValues);
    return;
  }
  double lo = values->lo;
  double hi = values->hi;
  widenRange(&lo, &hi);
  const Axis xAxis = fittedAxis(lo, hi, true, box->width, true);
  if (!std::isfinite(hi - lo) || !axisUsable(&xAxis)) {
    drawCaption(t, box, "histogram", "value");
    drawNoData(t, box->left, box->top, box->width, box->height, kOutOfRange);
    return;
  }
  size_t counts[kHistBins] = {0};
  size_t total = 0;
  for (size_t trace = 0; trace < l->nTraces; trace++) {
    for (size_t s = 0; s < l->nSamples; s++) {
      const double v = traceValue(file, a, l, trace, s);
      if (!std::isfinite(v)) {
        continue;
      }
      int bin = static_cast<int>((v - lo) / (hi - lo) * kHistBins);
      bin = bin < 0 ? 0 : bin >= kHistBins ? kHistBins - 1 : bin;
      counts[bin]++;
      total++;
    }
  }
  // log10 of one count's density: every bin's is log10 count above it.
  const double logUnit = -std::log10(static_cast<double>(total)) - std::log10(hi - lo) +
                         std::log10(static_cast<double>(kHistBins));
  double mean;
  double std;
  traceMoments(file, a, l, &mean, &std);
  const bool curve = std::isfinite(mean) && std::isfinite(std) && std > 0.0;
  const double logPeak =
      curve ? -std::log10(std) - 0.5 * std::log10(2.0 * 3.14159265358979323846) : 0.0;
  double logLargest = logUnit;
  for (int b = 0; b < kHistBins; b++) {
    if (counts[b] != 0) {
      logLargest = std::fmax(logLargest, logUnit + std::log10(static_cast<double>(counts[b])));
    }
  }
  if (curve) {
    logLargest = std::fmax(logLargest, logPeak);
  }
  // The density of bin b, or its log10.
  const auto density = [&](int b) {
    const double logD = logUnit + std::log10(static_cast<double>(counts[b]));
    return logDensity ? logD : std::pow(10.0, logD);
  };
  const auto curveAt = [&](double z) {
    const double logD = logPeak - 0.5 * z * z / std::log(10.0);
    return logDensity ? logD : std::pow(10.0, logD);
  };
  Axis yAxis;
  if (logDensity) {
    const double top = std::ceil(logLargest);
    const double floor = std::floor(logUnit) - 1.0;
    yAxis = {floor, top > floor ? top : floor + 1.0, 1.0};
    // Whole decades, as few as keep the labels a line apart.
    yAxis.step = std::fmax(1.0, std::ceil((yAxis.hi - yAxis.lo) * 15.0 / box->height));
  } else {
    yAxis = fittedAxis(0.0, std::pow(10.0, logLargest), true, box->height, false);
    yAxis.lo = 0.0;
  }
  char above[96];
  snprintf(above, sizeof above, "density, %d bins%s", kHistBins, logDensity ? ", log scale" : "");
  if (!axisUsable(&yAxis)) {
    drawCaption(t, box, above, "value");
    drawNoData(t, box->left, box->top, box->width, box->height, kOutOfRange);
    return;
  }
  drawAxes(t, &xAxis, &yAxis, box->left, box->top, box->width, box->height, logDensity);
  double barTop[kHistBins];
  double barLeft[kHistBins];
  double barRight[kHistBins];
  zd_TextPrintf(t, "<g fill=\"%s\" fill-opacity=\"0.6\" stroke=\"none\">\n", kTraceColors[0]);
  for (int b = 0; b < kHistBins; b++) {
    barLeft[b] = scale(lo + (hi - lo) * b / kHistBins, &xAxis, box->left, box->width);
    barRight[b] = scale(lo + (hi - lo) * (b + 1) / kHistBins, &xAxis, box->left, box->width);
    barTop[b] = bottom;
    if (counts[b] == 0) {
      continue;
    }
    const double gap = barRight[b] - barLeft[b] > 2.0 ? 0.3 : 0.0;
    barTop[b] = scale(density(b), &yAxis, bottom, -box->height);
    zd_TextPrintf(t, "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n",
                  barLeft[b] + gap, barTop[b], barRight[b] - barLeft[b] - 2 * gap,
                  bottom - barTop[b]);
  }
  zd_TextPuts(t, "</g>\n");
  if (!curve) {
    drawCaption(t, box, above, "value");
    return;
  }
  // The fitted normal density, clipped to the plot.
  double curveX[kCurvePoints + 1];
  double curveY[kCurvePoints + 1];
  int nCurve = 0;
  zd_TextPrintf(t,
                "<clipPath id=\"hclip%d\"><rect x=\"%d\" y=\"%d\" width=\"%d\" "
                "height=\"%d\"/></clipPath>\n",
                box->top, box->left, box->top, box->width, box->height);
  zd_TextPrintf(t,
                "<path clip-path=\"url(#hclip%d)\" fill=\"none\" stroke=\"%s\" "
                "stroke-width=\"1.5\" d=\"",
                box->top, kTraceColors[1]);
  bool penDown = false;
  for (int k = 0; k <= kCurvePoints; k++) {
    const double x = xAxis.lo + (xAxis.hi - xAxis.lo) * k / kCurvePoints;
    const double d = curveAt((x - mean) / std);
    if (!std::isfinite(d) || d < yAxis.lo) {
      penDown = false;
      continue;
    }
    curveX[nCurve] = scale(x, &xAxis, box->left, box->width);
    curveY[nCurve] = scale(d, &yAxis, bottom, -box->height);
    zd_TextPrintf(t, "%s%.1f,%.1f", penDown ? " L" : (k == 0 ? "M" : " M"), curveX[nCurve],
                  curveY[nCurve]);
    nCurve++;
    penDown = true;
  }
  zd_TextPuts(t, "\"/>\n");
  // Three short lines in a free top corner, else one line below the plot.
  char lines[3][40];
  snprintf(lines[0], sizeof lines[0], "normal fit:");
  snprintf(lines[1], sizeof lines[1], "mean %.3g", mean);
  snprintf(lines[2], sizeof lines[2], "std %.3g", std);
  size_t longest = 0;
  for (const char* line : lines) {
    longest = strlen(line) > longest ? strlen(line) : longest;
  }
  const double width = static_cast<double>(longest) * kCharWidth10;
  const double textBottom = box->top + 3 * kFitLine + 4.0;
  const double right = box->left + box->width - 4.0;
  const double left = box->left + 4.0;
  const bool rightFree = cornerFree(barTop, barLeft, barRight, curveX, curveY, nCurve,
                                    right - width, right, textBottom);
  if (rightFree || cornerFree(barTop, barLeft, barRight, curveX, curveY, nCurve, left, left + width,
                              textBottom)) {
    zd_TextPrintf(t, "<g font-size=\"10\" fill=\"%s\" text-anchor=\"%s\">\n", kTraceColors[1],
                  rightFree ? "end" : "start");
    for (int k = 0; k < 3; k++) {
      zd_TextPrintf(t, "<text x=\"%.1f\" y=\"%d\">%s</text>\n", rightFree ? right : left,
                    box->top + (k + 1) * kFitLine, lines[k]);
    }
    zd_TextPuts(t, "</g>\n");
    drawCaption(t, box, above, "value");
  } else {
    // Under the plot, in place of the axis caption, which it names too.
    char below[112];
    snprintf(below, sizeof below, "value; normal fit: %s, %s", lines[1], lines[2]);
    drawCaption(t, box, above, below);
  }
}

// The power spectral density of the first trace by Welch's method.
void drawSpectrum(ZdText* t, const ZdFile* file, const ZdArray* a, const Layout* l,
                  const ZdTimeAxis* time, const Box* box) {
  const bool hertz = time->rule != ZD_TIME_NONE && time->step > 0.0;
  const double rate = hertz ? 1.0 / time->step : 1.0;
  const char* xLabel = hertz ? "frequency (Hz)" : "frequency (cycles per sample)";
  size_t L = 1;
  while (L * 2 <= l->nSamples / 4 && L * 2 <= kMostSegment) {
    L *= 2;
  }
  // Two lines above the plot: the method, then the unit of the y axis (the
  // density's, a power of the signal's own unit per frequency unit).
  char method[96];
  snprintf(method, sizeof method, "PSD: Welch, Hann %zu%s", L,
           l->totalTraces > 1 ? ", first trace" : "");
  const char* unit = hertz ? "dB re 1 unit\xC2\xB2/Hz" : "dB re 1 unit\xC2\xB2 per cycle/sample";
  zd_TextPrintf(t, "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\">%s</text>\n", box->left,
                box->top - 20, L < kLeastSegment ? "PSD" : method);
  if (L < kLeastSegment) {
    drawCaption(t, box, unit, xLabel);
    drawNoData(t, box->left, box->top, box->width, box->height, "too few samples");
    return;
  }
  double* x = static_cast<double*>(malloc(sizeof(double) * (l->nSamples + L / 2 + 1)));
  if (x == nullptr) {
    t->failed = true;
    return;
  }
  double* psd = x + l->nSamples;
  for (size_t s = 0; s < l->nSamples; s++) {
    x[s] = traceValue(file, a, l, 0, s);
  }
  const size_t segments = zd_WelchPsd(x, l->nSamples, rate, L, psd);
  Range db;
  memset(&db, 0, sizeof db);
  for (size_t k = 0; k <= L / 2 && segments != 0; k++) {
    psd[k] = psd[k] > 0.0 ? 10.0 * std::log10(psd[k]) : NAN;
    extend(&db, psd[k]);
  }
  drawCaption(t, box, unit, xLabel);
  const Axis xAxis = fittedAxis(0.0, rate / 2, false, box->width, true);
  const Axis yAxis = fittedAxis(db.lo, db.hi, true, box->height, false);
  if (segments == 0 || db.finite == 0) {
    drawNoData(t, box->left, box->top, box->width, box->height, "no finite segments");
  } else if (!axisUsable(&xAxis) || !axisUsable(&yAxis)) {
    drawNoData(t, box->left, box->top, box->width, box->height, kOutOfRange);
  } else {
    drawAxes(t, &xAxis, &yAxis, box->left, box->top, box->width, box->height);
    zd_TextPrintf(t,
                  "<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" "
                  "stroke-linejoin=\"round\" d=\"",
                  kTraceColors[0]);
    bool penDown = false;
    for (size_t k = 0; k <= L / 2; k++) {
      if (!std::isfinite(psd[k])) {
        penDown = false;
        continue;
      }
      const double f = rate * static_cast<double>(k) / static_cast<double>(L);
      zd_TextPrintf(t, "%s%.1f,%.1f", penDown ? " L" : (k == 0 ? "M" : " M"),
                    scale(f, &xAxis, box->left, box->width),
                    scale(psd[k], &yAxis, box->top + box->height, -box->height));
      penDown = true;
    }
    zd_TextPuts(t, "\"/>\n");
  }
  free(x);
}

// What the x axis of a signal's plots is, for their captions.
void timeLabel(const ZdTimeAxis* time, char* out, size_t size) {
  if (time->rule == ZD_TIME_TOUT) {
    snprintf(out, size, "time (s), from tout");
  } else if (time->rule == ZD_TIME_FIXED_STEP) {
    snprintf(out, size, "time (s): sample k at k \xC3\x97 %.6g s, the step of tout", time->step);
  } else {
    snprintf(out, size, "sample index (no time axis in the file)");
  }
}

void drawSignal(ZdText* t, const ZdFile* file, const Signal* signal, int panelTop, Column* columns,
                const ZdSvgOptions* options) {
  const ZdArray* a = signal->array;
  const Layout l = signalLayout(a);
  const ZdTimeAxis time = zd_TimeAxis(file, l.nSamples);

  zd_TextPuts(t, "<text x=\"24\" font-size=\"15\" font-weight=\"bold\" fill=\"#111\" y=\"");
  zd_TextPrintf(t, "%d\">", panelTop + 18);
  appendXml(t, signal->path);
  zd_TextPuts(t, "</text>\n");

  Range values;
  memset(&values, 0, sizeof values);
  for (size_t trace = 0; trace < l.nTraces; trace++) {
    for (size_t s = 0; s < l.nSamples; s++) {
      extend(&values, traceValue(file, a, &l, trace, s));
    }
  }
  ZdText summary;
  memset(&summary, 0, sizeof summary);
  zd_AppendClass(&summary, a);
  zd_TextPuts(&summary, " ");
  zd_AppendDims(&summary, a);
  if (values.finite != 0) {
    ZdStats s;
    memset(&s, 0, sizeof s);
    double* all = static_cast<double*>(malloc(sizeof(double) * a->re.count));
    if (all != nullptr) {
      for (size_t i = 0; i < a->re.count; i++) {
        all[i] = zd_PartValue(file, &a->re, i);
      }
      s = zd_StatsOf(all, nullptr, a->re.count, a->re.elementType);
      free(all);
    }
    zd_TextPrintf(&summary, "  \xC2\xB7  min %.6g  \xC2\xB7  max %.6g", values.lo, values.hi);
    if (!a->isComplex && std::isfinite(s.mean) && std::isfinite(s.std)) {
      zd_TextPrintf(&summary, "  \xC2\xB7  mean %.6g  \xC2\xB7  std %.6g", s.mean, s.std);
    }
  }
  if (l.totalTraces > l.nTraces) {
    zd_TextPrintf(&summary, "  \xC2\xB7  first %zu of %zu traces shown", l.nTraces, l.totalTraces);
  } else if (l.nColumns > 1) {
    zd_TextPrintf(&summary, "  \xC2\xB7  %zu columns", l.nColumns);
  }
  zd_TextPrintf(t, "<text x=\"24\" y=\"%d\" font-size=\"12\" fill=\"#555\">", panelTop + 35);
  if (summary.failed) {
    t->failed = true;
  } else {
    appendXml(t, summary.data);
  }
  zd_TextFree(&summary);
  zd_TextPuts(t, "</text>\n");

  char xLabel[128];
  timeLabel(&time, xLabel, sizeof xLabel);
  const Box whole = {kPlotLeft, panelTop + kPlotTop, kPlotWidth, kPlotHeight};
  drawSamples(t, file, a, &l, l.nSamples, &time, &whole, columns, nullptr, xLabel);
  int noteLeft = kPlotLeft + kPlotWidth;
  if (l.nSamples > static_cast<size_t>(2 * kPlotWidth)) {
    char note[96];
    snprintf(note, sizeof note, "%zu samples: band from min to max per pixel column", l.nSamples);
    zd_TextPrintf(
        t, "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\" text-anchor=\"end\">%s</text>\n",
        kPlotLeft + kPlotWidth, whole.top - 6, note);
    noteLeft -= static_cast<int>(strlen(note) * kCharWidth11) + 16;
  }
  if (l.nTraces > 1) {
    drawLegend(t, a, &l, kPlotLeft, whole.top - 6, noteLeft);
  }

  const int lowerTop = whole.top + kPlotHeight + kRowGap;
  const Box detail = {kPlotLeft, lowerTop, kSmallWidth, kSmallHeight};
  const size_t nDetail = l.nSamples < kDetailSamples ? l.nSamples : kDetailSamples;
  char detailCaption[64];
  snprintf(detailCaption, sizeof detailCaption, "detail: the first %zu samples", nDetail);
  drawSamples(t, file, a, &l, nDetail, &time, &detail, columns, detailCaption,
              time.rule == ZD_TIME_NONE ? "sample index" : "time (s)");
  const Box histogram = {kPlotLeft + kSmallWidth + kSmallGap, lowerTop, kSmallWidth, kSmallHeight};
  drawHistogram(t, file, a, &l, &values, &histogram, options->logDensity);
  const Box spectrum = {kPlotLeft + 2 * (kSmallWidth + kSmallGap), lowerTop, kSmallWidth,
                        kSmallHeight};
  drawSpectrum(t, file, a, &l, &time, &spectrum);
}

// The signals past the drawn panels, one path a line (cut to kListedPath
// bytes), then how many more there are.
void drawList(ZdText* t, const Signal* rest, size_t nRest, size_t nListed, int top) {
  if (nRest == 0) {
    return;
  }
  zd_TextPrintf(t,
                "<text x=\"24\" y=\"%d\" font-size=\"13\" fill=\"#111\">%zu more signal%s, "
                "not drawn:</text>\n",
                top + 24, nRest, nRest == 1 ? "" : "s");
  zd_TextPrintf(t, "<g font-size=\"11\" fill=\"#555\">\n");
  int y = top + 24;
  for (size_t i = 0; i < nListed; i++) {
    y += kListLine;
    char path[kListedPath + 4];
    const size_t n = strlen(rest[i].path);
    snprintf(path, sizeof path, "%.*s%s", static_cast<int>(kListedPath), rest[i].path,
             n > kListedPath ? "..." : "");
    zd_TextPrintf(t, "<text x=\"36\" y=\"%d\">", y);
    appendXml(t, path);
    zd_TextPuts(t, "</text>\n");
  }
  if (nRest > nListed) {
    zd_TextPrintf(t, "<text x=\"36\" y=\"%d\">... and %zu more</text>\n", y + kListLine,
                  nRest - nListed);
  }
  zd_TextPuts(t, "</g>\n");
}
}  // namespace

bool zd_WriteSvg(ZdOutput* out, const char* fileName, const ZdFile* file,
                 const ZdSvgOptions* options, char* errorText, size_t errorSize) {
  SvgContext svg;
  memset(&svg, 0, sizeof svg);
  bool ok = zd_WalkArrays(file, findTimeBase, &svg) == ZD_WALK_DONE &&
            zd_WalkArrays(file, collectSignal, &svg) == ZD_WALK_DONE && !svg.noMemory;
  Column* columns = ok ? static_cast<Column*>(malloc(sizeof(Column) * kPlotWidth)) : nullptr;
  ok = ok && columns != nullptr;

  ZdText t;
  memset(&t, 0, sizeof t);
  // At most kMaxPanels signals are drawn and kMaxListed more named, so the
  // picture's size has a bound whatever the file holds.
  // A panel is some 10 to 50 KB whatever it shows, so small files get fewer
  // (one per KB of file, at least two): a file of many tiny arrays cannot
  // make a picture hundreds of times its size.
  size_t panels = file->size / 1024 < kMaxPanels ? file->size / 1024 : kMaxPanels;
  panels = panels < 2 ? 2 : panels;
  const size_t nDrawn = svg.nSignals < panels ? svg.nSignals : panels;
  const size_t nRest = svg.nSignals - nDrawn;
  const size_t nListed = nRest < kMaxListed ? nRest : kMaxListed;
  const int listHeight =
      nRest == 0 ? 0
                 : 40 + kListLine * static_cast<int>(nListed) + (nRest > nListed ? kListLine : 0);
  bool writeFailed = false;
  int writeError = 0;  // errno of the write that failed
  if (ok) {
    const int height = kHeaderHeight +
                       (svg.nSignals == 0 ? 60 : static_cast<int>(nDrawn) * kPanelHeight) +
                       listHeight + 10;
    zd_TextPrintf(
        &t,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 "
        "%d %d\" "
        "font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\">\n",
        kSvgWidth, height, kSvgWidth, height);
    zd_TextPrintf(&t, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", kSvgWidth, height);
    ZdText name;
    memset(&name, 0, sizeof name);
    zd_AppendName(&name, reinterpret_cast<const unsigned char*>(fileName), strlen(fileName));
    zd_TextPuts(&t, "<text x=\"24\" y=\"32\" font-size=\"19\" font-weight=\"bold\" fill=\"#111\">");
    if (name.failed) {
      t.failed = true;
    } else {
      appendXml(&t, name.data);
    }
    zd_TextPuts(&t, "</text>\n");
    zd_TextFree(&name);
    zd_TextPrintf(&t, "<text x=\"24\" y=\"54\" font-size=\"12\" fill=\"#555\">%zu variable%s, %s",
                  file->nVars, file->nVars == 1 ? "" : "s",
                  file->bigEndian ? "big-endian" : "little-endian");
    if (svg.timeBase != nullptr) {
      char lo[32];
      char hi[32];
      snprintf(lo, sizeof lo, "%.6g", zd_PartValue(file, &svg.timeBase->re, 0));
      snprintf(hi, sizeof hi, "%.6g",
               zd_PartValue(file, &svg.timeBase->re, svg.timeBase->count - 1));
      zd_TextPrintf(&t, "  \xC2\xB7  time base tout: %zu samples from %s to %s s",
                    svg.timeBase->count, lo, hi);
    }
    zd_TextPrintf(&t, "  \xC2\xB7  %zu signal%s</text>\n", svg.nSignals,
                  svg.nSignals == 1 ? "" : "s");
    zd_TextPrintf(&t, "<line x1=\"24\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#cccccc\"/>\n",
                  kHeaderHeight - 8, kSvgWidth - 24, kHeaderHeight - 8);
    if (svg.nSignals == 0) {
      zd_TextPrintf(
          &t,
          "<text x=\"24\" y=\"%d\" font-size=\"13\" fill=\"#555\">no numeric arrays of 2 or more "
          "samples to plot</text>\n",
          kHeaderHeight + 30);
    }
    // Panels go out one by one so the text buffer stays small.
    for (size_t i = 0; i <= nDrawn && !t.failed && !writeFailed; i++) {
      if (i < nDrawn) {
        drawSignal(&t, file, &svg.signals[i], kHeaderHeight + static_cast<int>(i) * kPanelHeight,
                   columns, options);
      } else {
        drawList(&t, svg.signals + nDrawn, nRest, nListed,
                 kHeaderHeight + static_cast<int>(nDrawn) * kPanelHeight);
        zd_TextPuts(&t, "</svg>\n");
      }
      if (!t.failed) {
        errno = 0;
        writeFailed = !zd_OutputWrite(out, t.data, t.length);
        writeError = errno;
        zd_TextTruncate(&t, 0);
      }
    }
  }
  if (svg.noMemory || columns == nullptr || t.failed) {
    zd_SetError(errorText, errorSize, "out of memory");
    ok = false;
  } else if (writeFailed) {
    snprintf(errorText, errorSize, "cannot write the picture%s%s", writeError != 0 ? ": " : "",
             writeError != 0 ? strerror(writeError) : "");
    ok = false;
  }
  zd_TextFree(&t);
  free(columns);
  for (size_t i = 0; i < svg.nSignals; i++) {
    free(svg.signals[i].path);
  }
  free(svg.signals);
  return ok;
}
