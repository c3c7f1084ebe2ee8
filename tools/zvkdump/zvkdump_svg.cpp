// The picture's drawing primitives (zvkdump_svg.h).
//
// Tick labels are spaced so that they never overlap: an axis tries fewer
// ticks until its labels fit the pixels they get. Coordinates are written
// with one decimal; a value that is not finite is never written.
#include "zvkdump_svg.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const int kMaxTicks = 64;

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

// An axis whose ends are rounded out to whole steps.
ZdAxis roundedAxis(double lo, double hi, int target) {
  widenRange(&lo, &hi);
  ZdAxis axis;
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
ZdAxis exactAxis(double lo, double hi, int target) {
  widenRange(&lo, &hi);
  ZdAxis axis;
  axis.lo = lo;
  axis.hi = hi;
  axis.step = niceStep(hi - lo, target);
  return axis;
}

// An axis can be drawn when its ends, their distance and its step are
// finite numbers; values near the ends of the double range are not.
bool axisUsable(const ZdAxis* axis) {
  return std::isfinite(axis->lo) && std::isfinite(axis->hi) && axis->hi > axis->lo &&
         std::isfinite(axis->hi - axis->lo) && std::isfinite(axis->step) && axis->step > 0.0 &&
         (axis->hi - axis->lo) / axis->step < 64.0;
}

double scale(double v, const ZdAxis* axis, double from, double length) {
  return from + (v - axis->lo) / (axis->hi - axis->lo) * length;
}

// The k-th round tick value of an axis, counting from the first at or above
// its low end; false once past its high end.
bool tickValue(const ZdAxis* axis, int k, double* v) {
  *v = std::ceil(axis->lo / axis->step - 1e-9) * axis->step + k * axis->step;
  return *v <= axis->hi + axis->step * 1e-9;
}

// The widest tick label of an axis, in pixels.
double widestLabel(const ZdAxis* axis) {
  char label[48];
  double widest = 0.0;
  double v;
  for (int k = 0; k < kMaxTicks && tickValue(axis, k, &v); k++) {
    formatTick(label, sizeof label, v, axis->step);
    const double w = static_cast<double>(strlen(label)) * kZdCharWidth11;
    widest = w > widest ? w : widest;
  }
  return widest;
}

int tickCount(const ZdAxis* axis) {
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
ZdAxis fittedAxisOf(double lo, double hi, bool rounded, int pixels, bool horizontal) {
  ZdAxis axis = {lo, hi, 1.0};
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

// A coordinate in tenths of a pixel, held far inside what a long long holds
// (a point that far off is clipped all the same).
long long tenths(double v) {
  const double far = 1e7;
  return std::llround((v < -far ? -far : v > far ? far : v) * 10.0);
}

// "12.3", "-0.5", "4": a number of tenths.
void putTenths(ZdText* t, long long v) {
  const long long magnitude = v < 0 ? -v : v;
  zd_TextPrintf(t, "%s%lld", v < 0 ? "-" : "", magnitude / 10);
  if (magnitude % 10 != 0) {
    zd_TextPrintf(t, ".%lld", magnitude % 10);
  }
}

}  // namespace

const char* const zd_kColors[8] = {"#1f5fa8", "#c4352b", "#2e8b3e", "#d9821e",
                                   "#7a4fb0", "#7f5a3a", "#c2478f", "#1a9aa8"};
const char zd_kNoFiniteValues[] = "no finite values";
const char zd_kOutOfRange[] = "values out of the plotting range";

void zd_AppendXml(ZdText* t, const char* s) {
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

ZdAxis zd_FittedAxis(double lo, double hi, bool rounded, int pixels, bool horizontal) {
  return fittedAxisOf(lo, hi, rounded, pixels, horizontal);
}

bool zd_AxisUsable(const ZdAxis* axis) { return axisUsable(axis); }

double zd_Scale(double v, const ZdAxis* axis, double from, double length) {
  return scale(v, axis, from, length);
}

void zd_DrawAxes(ZdText* t, const ZdAxis* xAxis, const ZdAxis* yAxis, const ZdBox* box, bool logY) {
  const int left = box->left;
  const int top = box->top;
  const int width = box->width;
  const int height = box->height;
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

void zd_DrawCaption(ZdText* t, const ZdBox* box, const char* above, const char* below) {
  if (above != nullptr) {
    zd_TextPrintf(t, "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\">", box->left,
                  box->top - 6);
    zd_AppendXml(t, above);
    zd_TextPuts(t, "</text>\n");
  }
  zd_TextPrintf(t,
                "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#333\" "
                "text-anchor=\"middle\">",
                box->left + box->width / 2, box->top + box->height + 32);
  zd_AppendXml(t, below);
  zd_TextPuts(t, "</text>\n");
}

void zd_DrawUpperCaption(ZdText* t, const ZdBox* box, const char* text) {
  zd_TextPrintf(t, "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\">", box->left,
                box->top - 20);
  zd_AppendXml(t, text);
  zd_TextPuts(t, "</text>\n");
}

void zd_DrawValueLabel(ZdText* t, const ZdBox* box, const char* label) {
  const int x = box->left - 52;
  const int y = box->top + box->height / 2;
  zd_TextPrintf(t,
                "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#333\" "
                "text-anchor=\"middle\" transform=\"rotate(-90 %d %d)\">",
                x, y, x, y);
  zd_AppendXml(t, label);
  zd_TextPuts(t, "</text>\n");
}

void zd_DrawNoData(ZdText* t, const ZdBox* box, const char* why) {
  zd_TextPrintf(t,
                "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fafafa\" "
                "stroke=\"#8c8c8c\"/>\n",
                box->left, box->top, box->width, box->height);
  zd_TextPrintf(t,
                "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#666\" "
                "text-anchor=\"middle\">",
                box->left + box->width / 2, box->top + box->height / 2);
  zd_AppendXml(t, why);
  zd_TextPuts(t, "</text>\n");
}

void zd_BeginClip(ZdText* t, const ZdBox* box) {
  zd_TextPrintf(t,
                "<clipPath id=\"clip%d_%d\"><rect x=\"%d\" y=\"%d\" width=\"%d\" "
                "height=\"%d\"/></clipPath>\n",
                box->top, box->left, box->left, box->top, box->width, box->height);
  zd_TextPrintf(t, "<g clip-path=\"url(#clip%d_%d)\">\n", box->top, box->left);
}

void zd_EndClip(ZdText* t) { zd_TextPuts(t, "</g>\n"); }

void zd_DrawLine(ZdText* t, const double* x, const double* y, size_t n, const char* color,
                 double width, const char* dash) {
  zd_TextPrintf(t,
                "<path fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\" "
                "stroke-linejoin=\"round\"%s%s%s d=\"",
                color, width, dash != nullptr ? " stroke-dasharray=\"" : "",
                dash != nullptr ? dash : "", dash != nullptr ? "\"" : "");
  bool penDown = false;
  bool any = false;
  for (size_t i = 0; i < n; i++) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
      penDown = false;
      continue;
    }
    zd_TextPrintf(t, "%s%.1f,%.1f", penDown ? " L" : (any ? " M" : "M"), x[i], y[i]);
    penDown = true;
    any = true;
  }
  zd_TextPuts(t, "\"/>\n");
}

void zd_DrawBand(ZdText* t, const ZdBox* box, const ZdAxis* yAxis, const double* low,
                 const double* high, int columns, const char* color, double opacity) {
  const double bottom = box->top + box->height;
  const double pixel = static_cast<double>(box->width) / columns;
  // One closed shape per run of pixel columns that hold values: the top
  // from left to right, the bottom back, each point but the first as a step
  // from the one before in whole tenths, so that the steps add up to the
  // rounded points (a band is drawn as 2 x 840 points: steps keep it short).
  for (int p = 0; p < columns;) {
    if (!(low[p] <= high[p])) {
      p++;
      continue;
    }
    int end = p;
    while (end < columns && low[end] <= high[end]) {
      end++;
    }
    // A faint band's outline is faint too, so that it does not read as a line.
    const double outline = opacity < 0.2 ? 0.3 : 1.0;
    zd_TextPrintf(t,
                  "<path fill=\"%s\" fill-opacity=\"%.2f\" stroke=\"%s\" stroke-opacity=\"%.1f\" "
                  "stroke-width=\"0.8\" d=\"M",
                  color, opacity, color, outline);
    long long x0 = 0;
    long long y0 = 0;
    for (int k = 0; k < 2 * (end - p); k++) {
      const bool top = k < end - p;
      const int c = top ? p + k : end - 1 - (k - (end - p));
      const long long x = tenths(box->left + (c + 0.5) * pixel);
      const long long y = tenths(zd_Scale(top ? high[c] : low[c], yAxis, bottom, -box->height));
      if (k != 0) {
        zd_TextPuts(t, k == 1 ? "l" : " ");
      }
      putTenths(t, k == 0 ? x : x - x0);
      zd_TextPuts(t, ",");
      putTenths(t, k == 0 ? y : y - y0);
      x0 = x;
      y0 = y;
    }
    zd_TextPuts(t, "Z\"/>\n");
    p = end;
  }
}

void zd_DrawLevel(ZdText* t, const ZdBox* box, const ZdAxis* yAxis, double v, const char* color,
                  const char* dash) {
  const double y = zd_Scale(v, yAxis, box->top + box->height, -box->height);
  if (!std::isfinite(y) || y < box->top || y > box->top + box->height) {
    return;
  }
  const double x[2] = {static_cast<double>(box->left), static_cast<double>(box->left + box->width)};
  const double ys[2] = {y, y};
  zd_DrawLine(t, x, ys, 2, color, 1.2, dash);
}

void zd_DrawMark(ZdText* t, const ZdBox* box, const ZdAxis* xAxis, double v, const char* color,
                 const char* dash) {
  const double x = zd_Scale(v, xAxis, box->left, box->width);
  if (!std::isfinite(x) || x < box->left || x > box->left + box->width) {
    return;
  }
  const double xs[2] = {x, x};
  const double y[2] = {static_cast<double>(box->top), static_cast<double>(box->top + box->height)};
  zd_DrawLine(t, xs, y, 2, color, 1.2, dash);
}

void zd_DrawNote(ZdText* t, const ZdBox* box, const char* const* lines, int n, bool right,
                 const char* color) {
  const int x = right ? box->left + box->width - 4 : box->left + 4;
  zd_TextPrintf(t, "<g font-size=\"10\" fill=\"%s\" text-anchor=\"%s\">\n", color,
                right ? "end" : "start");
  for (int k = 0; k < n; k++) {
    zd_TextPrintf(t, "<text x=\"%d\" y=\"%d\">", x, box->top + (k + 1) * 11);
    zd_AppendXml(t, lines[k]);
    zd_TextPuts(t, "</text>\n");
  }
  zd_TextPuts(t, "</g>\n");
}
