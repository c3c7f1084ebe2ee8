// The SVG picture of a parsed result file.
//
// The picture draws each signal into a fixed number of pixel columns: a signal
// with more than two samples per column becomes a band from the smallest to
// the largest value in each column, so the SVG's size depends on the number of
// signals only. Non-finite values are left out of plots and histograms.
#include "zvkdump_report.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvkdump_stats.h"
#include "zvkdump_text.h"

namespace {

// ---------------------------------------------------------------- svg

const int kSvgWidth = 960;
const int kHeaderHeight = 74;
const int kPanelHeight = 272;
const int kPlotLeft = 84;
const int kPlotWidth = 560;
const int kHistLeft = 724;
const int kHistWidth = 208;
const int kPlotTop = 56;  // from the top of a panel
const int kPlotHeight = 156;
const int kHistBins = 40;
const int kMaxTraces = 8;
const size_t kMaxPanels = 16;   // signals drawn
const size_t kMaxListed = 200;  // signals named below them
const int kListLine = 15;
const size_t kListedPath = 120;
const char* const kTraceColors[kMaxTraces] = {"#1f5fa8", "#c4352b", "#2e8b3e", "#d9821e",
                                              "#7a4fb0", "#7f5a3a", "#c2478f", "#1a9aa8"};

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

// Grid lines, tick marks and tick labels of both axes of one plot area.
void drawAxes(ZdText* t, const Axis* xAxis, const Axis* yAxis, int left, int top, int width,
              int height) {
  char label[48];
  const int bottom = top + height;
  zd_TextPrintf(t, "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n");
  for (int k = 0; k < 64; k++) {
    double v;
    if (!tickValue(xAxis, k, &v)) {
      break;
    }
    const double x = scale(v, xAxis, left, width);
    zd_TextPrintf(t, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x, top, x, bottom);
  }
  for (int k = 0; k < 64; k++) {
    double v;
    if (!tickValue(yAxis, k, &v)) {
      break;
    }
    const double y = scale(v, yAxis, bottom, -height);
    zd_TextPrintf(t, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", left, y, left + width,
                  y);
  }
  zd_TextPuts(t, "</g>\n");
  zd_TextPrintf(
      t, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#8c8c8c\"/>\n",
      left, top, width, height);
  zd_TextPuts(t, "<g font-size=\"11\" fill=\"#333\" stroke=\"none\">\n");
  for (int k = 0; k < 64; k++) {
    double v;
    if (!tickValue(xAxis, k, &v)) {
      break;
    }
    const double x = scale(v, xAxis, left, width);
    formatTick(label, sizeof label, v, xAxis->step);
    zd_TextPrintf(t, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#8c8c8c\"/>\n", x,
                  bottom, x, bottom + 4);
    zd_TextPrintf(t, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, bottom + 16,
                  label);
  }
  for (int k = 0; k < 64; k++) {
    double v;
    if (!tickValue(yAxis, k, &v)) {
      break;
    }
    const double y = scale(v, yAxis, bottom, -height);
    formatTick(label, sizeof label, v, yAxis->step);
    zd_TextPrintf(t, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#8c8c8c\"/>\n",
                  left - 4, y, left, y);
    zd_TextPrintf(t, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 7, y + 4,
                  label);
  }
  zd_TextPuts(t, "</g>\n");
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

void drawTrace(ZdText* t, const ZdFile* file, const ZdArray* a, const Layout* l, size_t trace,
               const ZdArray* timeBase, const Axis* xAxis, const Axis* yAxis, int top,
               Column* columns) {
  const char* color = kTraceColors[trace % kMaxTraces];
  const int bottom = top + kPlotHeight;
  if (l->nSamples <= static_cast<size_t>(2 * kPlotWidth)) {
    zd_TextPrintf(
        t, "<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"",
        color);
    bool penDown = false;
    for (size_t s = 0; s < l->nSamples; s++) {
      const double x =
          timeBase != nullptr ? zd_PartValue(file, &timeBase->re, s) : static_cast<double>(s + 1);
      const double y = traceValue(file, a, l, trace, s);
      if (!std::isfinite(x) || !std::isfinite(y)) {
        penDown = false;
        continue;
      }
      zd_TextPrintf(t, "%s%.1f,%.1f", penDown ? " L" : (s == 0 ? "M" : " M"),
                    scale(x, xAxis, kPlotLeft, kPlotWidth), scale(y, yAxis, bottom, -kPlotHeight));
      penDown = true;
    }
    zd_TextPuts(t, "\"/>\n");
    return;
  }
  for (int c = 0; c < kPlotWidth; c++) {
    columns[c].used = false;
  }
  for (size_t s = 0; s < l->nSamples; s++) {
    const double x =
        timeBase != nullptr ? zd_PartValue(file, &timeBase->re, s) : static_cast<double>(s + 1);
    const double y = traceValue(file, a, l, trace, s);
    if (!std::isfinite(x) || !std::isfinite(y) || x < xAxis->lo || x > xAxis->hi) {
      continue;
    }
    int c = static_cast<int>((x - xAxis->lo) / (xAxis->hi - xAxis->lo) * kPlotWidth);
    c = c < 0 ? 0 : c >= kPlotWidth ? kPlotWidth - 1 : c;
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
  for (int c = 0; c < kPlotWidth; c++) {
    if (columns[c].used) {
      zd_TextPrintf(t, "%s%.1f,%.1f", started ? " L" : "M", kPlotLeft + c + 0.5,
                    scale(columns[c].hi, yAxis, bottom, -kPlotHeight));
      started = true;
    }
  }
  for (int c = kPlotWidth - 1; c >= 0; c--) {
    if (columns[c].used) {
      zd_TextPrintf(t, " L%.1f,%.1f", kPlotLeft + c + 0.5,
                    scale(columns[c].lo, yAxis, bottom, -kPlotHeight));
    }
  }
  zd_TextPuts(t, started ? " Z\"/>\n" : "\"/>\n");
}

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

void drawHistogram(ZdText* t, const ZdFile* file, const ZdArray* a, const Layout* l,
                   const Range* values, int top) {
  const int bottom = top + kPlotHeight;
  zd_TextPrintf(
      t, "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\">histogram, %d bins</text>\n",
      kHistLeft, top - 6, kHistBins);
  if (values->finite == 0) {
    drawNoData(t, kHistLeft, top, kHistWidth, kPlotHeight, kNoFiniteValues);
    return;
  }
  double lo = values->lo;
  double hi = values->hi;
  widenRange(&lo, &hi);
  const Axis xAxis = roundedAxis(lo, hi, 4);
  if (!std::isfinite(hi - lo) || !axisUsable(&xAxis)) {
    drawNoData(t, kHistLeft, top, kHistWidth, kPlotHeight, kOutOfRange);
    return;
  }
  size_t counts[kHistBins] = {0};
  for (size_t trace = 0; trace < l->nTraces; trace++) {
    for (size_t s = 0; s < l->nSamples; s++) {
      const double v = traceValue(file, a, l, trace, s);
      if (!std::isfinite(v)) {
        continue;
      }
      int bin = static_cast<int>((v - lo) / (hi - lo) * kHistBins);
      bin = bin < 0 ? 0 : bin >= kHistBins ? kHistBins - 1 : bin;
      counts[bin]++;
    }
  }
  size_t largest = 0;
  for (int b = 0; b < kHistBins; b++) {
    largest = counts[b] > largest ? counts[b] : largest;
  }
  Axis yAxis = roundedAxis(0.0, static_cast<double>(largest), 4);
  if (yAxis.step < 1.0) {
    yAxis.step = 1.0;
    yAxis.hi = std::ceil(yAxis.hi);
  }
  yAxis.lo = 0.0;
  drawAxes(t, &xAxis, &yAxis, kHistLeft, top, kHistWidth, kPlotHeight);
  zd_TextPrintf(t, "<g fill=\"%s\" fill-opacity=\"0.8\" stroke=\"none\">\n", kTraceColors[0]);
  const double binSpan = (hi - lo) / kHistBins;
  for (int b = 0; b < kHistBins; b++) {
    if (counts[b] == 0) {
      continue;
    }
    const double x0 = scale(lo + b * binSpan, &xAxis, kHistLeft, kHistWidth);
    const double x1 = scale(lo + (b + 1) * binSpan, &xAxis, kHistLeft, kHistWidth);
    const double gap = x1 - x0 > 2.0 ? 0.3 : 0.0;
    const double y = scale(static_cast<double>(counts[b]), &yAxis, bottom, -kPlotHeight);
    zd_TextPrintf(t, "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n", x0 + gap, y,
                  x1 - x0 - 2 * gap, bottom - y);
  }
  zd_TextPuts(t, "</g>\n");
  zd_TextPrintf(t,
                "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#333\" "
                "text-anchor=\"middle\">value</text>\n",
                kHistLeft + kHistWidth / 2, bottom + 34);
}

// Generous width of one character of the 11-pixel text, for placing texts
// side by side without measuring them.
const double kCharWidth11 = 6.6;

// Colour keys of the traces, left to right above the plot, as far as they
// fit before limit.
void drawLegend(ZdText* t, const ZdArray* a, const Layout* l, int baseline, int limit) {
  double x = kPlotLeft;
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

void drawSignal(ZdText* t, const ZdFile* file, const Signal* signal, const ZdArray* timeBase,
                int panelTop, Column* columns) {
  const ZdArray* a = signal->array;
  const Layout l = signalLayout(a);
  const bool againstTime = timeBase != nullptr && timeBase->count == l.nSamples;
  const int top = panelTop + kPlotTop;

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
    const ZdStats s = zd_ComputeStats(file, &a->re);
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

  Range xs;
  memset(&xs, 0, sizeof xs);
  if (againstTime) {
    for (size_t s = 0; s < l.nSamples; s++) {
      extend(&xs, zd_PartValue(file, &timeBase->re, s));
    }
  } else {
    xs.lo = 1.0;
    xs.hi = static_cast<double>(l.nSamples);
    xs.finite = l.nSamples;
  }
  Axis xAxis = exactAxis(xs.lo, xs.hi, 8);
  if (!againstTime && xAxis.step < 1.0) {
    xAxis.step = 1.0;  // sample indices are whole numbers
  }
  const Axis yAxis = roundedAxis(values.lo, values.hi, 5);
  if (values.finite == 0 || xs.finite == 0) {
    drawNoData(t, kPlotLeft, top, kPlotWidth, kPlotHeight, kNoFiniteValues);
  } else if (!axisUsable(&xAxis) || !axisUsable(&yAxis)) {
    drawNoData(t, kPlotLeft, top, kPlotWidth, kPlotHeight, kOutOfRange);
  } else {
    drawAxes(t, &xAxis, &yAxis, kPlotLeft, top, kPlotWidth, kPlotHeight);
    zd_TextPrintf(
        t,
        "<clipPath id=\"clip%d\"><rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/></clipPath>\n",
        panelTop, kPlotLeft, top, kPlotWidth, kPlotHeight);
    zd_TextPrintf(t, "<g clip-path=\"url(#clip%d)\">\n", panelTop);
    for (size_t trace = 0; trace < l.nTraces; trace++) {
      drawTrace(t, file, a, &l, trace, againstTime ? timeBase : nullptr, &xAxis, &yAxis, top,
                columns);
    }
    zd_TextPuts(t, "</g>\n");
    int noteLeft = kPlotLeft + kPlotWidth;
    if (l.nSamples > static_cast<size_t>(2 * kPlotWidth)) {
      char note[96];
      snprintf(note, sizeof note, "%zu samples: band from min to max per pixel column", l.nSamples);
      zd_TextPrintf(
          t,
          "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\" text-anchor=\"end\">%s</text>\n",
          kPlotLeft + kPlotWidth, top - 6, note);
      noteLeft -= static_cast<int>(strlen(note) * kCharWidth11) + 16;
    }
    if (l.nTraces > 1) {
      drawLegend(t, a, &l, top - 6, noteLeft);
    }
  }
  zd_TextPrintf(
      t,
      "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#333\" text-anchor=\"middle\">%s</text>\n",
      kPlotLeft + kPlotWidth / 2, top + kPlotHeight + 34,
      againstTime ? "time (s), from tout" : "sample index");
  drawHistogram(t, file, a, &l, &values, top);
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

bool zd_WriteSvg(FILE* out, const char* fileName, const ZdFile* file, const ZdSvgOptions* options,
                 char* errorText, size_t errorSize) {
  (void)options;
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
  const size_t nDrawn = svg.nSignals < kMaxPanels ? svg.nSignals : kMaxPanels;
  const size_t nRest = svg.nSignals - nDrawn;
  const size_t nListed = nRest < kMaxListed ? nRest : kMaxListed;
  const int listHeight =
      nRest == 0 ? 0
                 : 40 + kListLine * static_cast<int>(nListed) + (nRest > nListed ? kListLine : 0);
  bool writeFailed = false;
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
        drawSignal(&t, file, &svg.signals[i], svg.timeBase,
                   kHeaderHeight + static_cast<int>(i) * kPanelHeight, columns);
      } else {
        drawList(&t, svg.signals + nDrawn, nRest, nListed,
                 kHeaderHeight + static_cast<int>(nDrawn) * kPanelHeight);
        zd_TextPuts(&t, "</svg>\n");
      }
      if (!t.failed) {
        writeFailed = fwrite(t.data, 1, t.length, out) != t.length;
        zd_TextTruncate(&t, 0);
      }
    }
    writeFailed = writeFailed || fflush(out) != 0 || ferror(out);
  }
  if (svg.noMemory || columns == nullptr || t.failed) {
    zd_SetError(errorText, errorSize, "out of memory");
    ok = false;
  } else if (writeFailed) {
    zd_SetError(errorText, errorSize, "cannot write the picture");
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
