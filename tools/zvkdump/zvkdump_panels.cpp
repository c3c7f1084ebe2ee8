// The panels of the picture (zvkdump_panels.h says what they show).
//
// Every plot has a fixed number of points (pixel columns, bins, spectrum
// lines, at most 64 x 64 correlation cells), so a panel's size does not
// depend on the samples or the realisations. Values that are not finite are
// left out of every plot; a plot with nothing to draw says why.
#include "zvkdump_panels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zvkdump_svg.h"

// Turns the finished analysis of one signal into SVG markup, appended to the caller's ZdText. The
// two public functions at the end lay out a grid of boxes below a given top and hand each box to
// one drawing helper. A helper takes its value range from the analysis, fits two axes, checks that
// they can be drawn, then writes the shapes and the caption. The density plot takes more steps: it
// sets heavy values apart, fits a normal curve, and records where bars and curve lie so that the
// fit's text avoids them. Helpers report a failed allocation of their own by setting the text's
// failed flag.
const int zd_kRunPanelHeight = 458;
// Both heights depend on the layout constants below. A run panel's last row ends at 56 + 150 + 74
// + 130 = 410, an ensemble's at 410 + 76 + 130 = 616, which leaves 48 and 68 pixels for what
// stands under the last plots. Changing a plot height or a row gap means changing these too.
const int zd_kEnsemblePanelHeight = 684;

namespace {

const int kPlotTop = 56;  // from the top of a panel
const int kPlotLeft = 84;
// One pixel for each entry of the analysis's band arrays, so a column of the band is a pixel
// column of the plot.
const int kPlotWidth = ZD_PLOT_COLUMNS;
const int kPlotHeight = 150;
const int kRowGap = 74;  // between the time plot and the small plots
// Three small plots stand side by side: with the gap of 66 they start at x = 84, 386 and 688, and
// the last ends at 924.
const int kSmallWidth = 236;
const int kSmallHeight = 130;
const int kSmallGap = 66;  // room for the y labels of the next plot
const int kSmallRowGap = 76;
const int kCurvePoints = 120;
// Pixels reckoned for each line of the fit's text when a free corner is looked for.
const int kFitLine = 11;
// The share of the finite values that makes a cluster large. The values outside the clusters must
// hold at least this share too before anything is set apart.
const double kHeavyShare = 0.05;
// With fewer occupied bins than this left over, the rest has too little shape to be plotted by
// itself, and the clusters stay in the histogram.
const int kLeastRestBins = 8;
// The largest Kolmogorov-Smirnov distance at which the normal curve is still drawn; above it the
// text calls the fit poor.
const double kGoodFit = 0.02;
const int kValueBins = 24;
const char kApartColor[] = "#d9821e";
const char kTheoryColor[] = "#c4352b";

// ---------------------------------------------------------------- texts

void timeCaption(const ZdTimeAxis* time, char* out, size_t size) {
  // A rule that is neither of the two time rules falls through to the sample index, so a caption
  // is written in every case.
  if (time->rule == ZD_TIME_TOUT) {
    snprintf(out, size, "time (s), from tout");
  } else if (time->rule == ZD_TIME_FIXED_STEP) {
    snprintf(out, size, "time (s): sample k at k \xC3\x97 %.6g s, the step of tout", time->step);
  } else {
    snprintf(out, size, "sample index (no time axis in the file)");
  }
}

// The title of the panel (what the signal is, or its path) and the line
// under it: the path when there is a title, the shape and the statistics.
void drawTitle(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a, int top,
               const char* extra) {
  zd_TextPrintf(t, "<text x=\"24\" y=\"%d\" font-size=\"15\" font-weight=\"bold\" fill=\"#111\">",
                top + 18);
  // The title or path goes through the XML escape, since a character such as & or < would
  // otherwise break the markup.
  zd_AppendXml(t, text->title != nullptr ? text->title : text->path);
  zd_TextPuts(t, "</text>\n");
  // The second line is gathered in a buffer of its own, so that path, shape and numbers are
  // escaped together in one step further down. The buffer has to start zeroed.
  ZdText line;
  memset(&line, 0, sizeof line);
  if (text->title != nullptr) {
    zd_TextPuts(&line, text->path);
    zd_TextPuts(&line, "  \xC2\xB7  ");
  }
  zd_TextPuts(&line, text->shape);
  if (extra != nullptr) {
    zd_TextPuts(&line, extra);
  }
  // An ensemble's line holds more: its numbers in four digits.
  const char* format =
      a->columns > 1
          ? " \xC2\xB7 min %.4g \xC2\xB7 max %.4g \xC2\xB7 mean %.4g \xC2\xB7 std %.4g"
          : "  \xC2\xB7  min %.6g  \xC2\xB7  max %.6g  \xC2\xB7  mean %.6g  \xC2\xB7  std %.6g";
  // The mean and standard deviation are given for real signals only; a complex one gets just its
  // least and largest value. With no finite value at all, neither branch writes numbers.
  if (a->finite != 0 && !text->complex) {
    zd_TextPrintf(&line, format, a->all.min, a->all.max, zd_MomentsMean(&a->all),
                  zd_MomentsStd(&a->all));
  } else if (a->finite != 0) {
    zd_TextPrintf(&line, "  \xC2\xB7  min %.6g  \xC2\xB7  max %.6g", a->all.min, a->all.max);
  }
  if (a->nan + a->infinite != 0) {
    zd_TextPrintf(&line, "  \xC2\xB7  %llu not finite, left out",
                  static_cast<unsigned long long>(a->nan + a->infinite));
  }
  zd_TextPrintf(t, "<text x=\"24\" y=\"%d\" font-size=\"12\" fill=\"#555\">", top + 35);
  // A failure while building the local line must be carried over to the caller's text, or the
  // picture would lack the line without anyone knowing. The buffer is freed on both paths.
  if (line.failed) {
    t->failed = true;
  } else if (line.data != nullptr) {
    zd_AppendXml(t, line.data);
  }
  zd_TextFree(&line);
  zd_TextPuts(t, "</text>\n");
}

// ---------------------------------------------------------------- densities

// A density of the values: the display bins of the rest and the values held
// apart, the rest's mean and deviation and how well a normal density fits.
struct Density {
  ZdDisplayBins bins;
  // The number of values in the displayed bins. It includes the clusters when they were put back
  // into the histogram, so that the bins' shares add up against it.
  uint64_t rest;
  int nApart;
  double apart[ZD_MOST_HEAVY];  // a value of the cluster, in [apartLow, apartHigh]
  double apartLow[ZD_MOST_HEAVY];
  double apartHigh[ZD_MOST_HEAVY];
  double apartShare[ZD_MOST_HEAVY];
  uint64_t apartCount[ZD_MOST_HEAVY];
  // The mean and deviation describe the same values as the bins: the rest when clusters are held
  // apart, all finite values otherwise.
  double mean;
  double std;
  // NaN when no normal could be compared, which drawFitText takes as a sign to write nothing about
  // a fit.
  double ks;
  bool fits;
};

// The values held apart: the clusters, when each holds a share worth
// speaking of, one at least kHeavyShare, and the rest still spreads over
// kLeastRestBins bins or more; else none, and the clusters' values go back
// into the histogram at their values.
void splitApart(const ZdAnalysis* a, ZdHistogram* h, Density* d) {
  *h = a->histogram;
  // Shares are taken of all finite values, clusters included, not of what the histogram alone
  // holds.
  const double total = static_cast<double>(a->finite);
  bool large = false;
  bool worth = a->nClusters != 0;
  for (int k = 0; k < a->nClusters; k++) {
    const double share = static_cast<double>(a->clusterCount[k]) / total;
    // One cluster must reach 5 % and each of them at least 2.5 %. Clusters of 6 % and 4 % are both
    // held apart; with 30 % and 2 % the small one fails the test and both go back into the
    // histogram.
    large = large || share >= kHeavyShare;
    worth = worth && share >= kHeavyShare / 2;
  }
  ZdDisplayBins bins;
  zd_HistogramDisplay(h, &bins);
  // Counts the occupied bins of the histogram while the clusters are still missing from it, so
  // this has to come before any cluster is added back.
  int used = 0;
  for (int b = 0; b < bins.count; b++) {
    used += bins.counts[b] != 0 ? 1 : 0;
  }
  if (worth && large && static_cast<double>(h->total) >= kHeavyShare * total &&
      used >= kLeastRestBins) {
    for (int k = 0; k < a->nClusters; k++) {
      d->apart[k] = a->clusterValue[k];
      d->apartLow[k] = a->clusterLow[k];
      d->apartHigh[k] = a->clusterHigh[k];
      d->apartCount[k] = a->clusterCount[k];
      d->apartShare[k] = static_cast<double>(a->clusterCount[k]) / total;
    }
    d->nApart = a->nClusters;
    // The moments of the rest alone, since the normal curve is compared with bins that no longer
    // hold the clusters.
    d->mean = zd_MomentsMean(&a->rest);
    d->std = zd_MomentsStd(&a->rest);
    return;
  }
  for (int k = 0; k < a->nClusters; k++) {
    // Puts back the whole count of a cluster at its one representative value. This raises the
    // histogram's total, which densityOf reads afterwards, and nApart keeps the zero that
    // densityOf gave it.
    zd_HistogramAddCount(h, a->clusterValue[k], a->clusterCount[k]);
  }
  d->mean = zd_MomentsMean(&a->all);
  d->std = zd_MomentsStd(&a->all);
}

// The share of a normal distribution below x, by the complementary error function: 0.5 at the
// mean, about 0.841 one deviation above it. The deviation must be above 0, which fitOf checks
// before it calls.
double normalShare(double x, double mean, double std) {
  return 0.5 * std::erfc(-(x - mean) / (std * std::sqrt(2.0)));
}

// The Kolmogorov-Smirnov distance of the binned rest from the normal.
void fitOf(Density* d) {
  d->fits = false;
  d->ks = NAN;
  // Written as a negated comparison so that a NaN deviation is turned away as well as a zero one.
  // A rest of 0 would make the shares below divide by zero.
  if (!(d->std > 0.0) || !std::isfinite(d->mean) || d->rest == 0) {
    return;
  }
  double cumulative = 0.0;
  // At the left edge of the first bin the observed share is 0, so the distance there is simply
  // what the normal has below that edge.
  double ks = std::fabs(normalShare(d->bins.first, d->mean, d->std));
  for (int b = 0; b < d->bins.count; b++) {
    cumulative += static_cast<double>(d->bins.counts[b]) / static_cast<double>(d->rest);
    // The shares are compared at the right edge of each bin, where the running count is exact. How
    // the values lie inside a bin is not known here, so a larger distance within one goes unseen.
    const double edge = d->bins.first + (b + 1) * d->bins.width;
    ks = std::fmax(ks, std::fabs(cumulative - normalShare(edge, d->mean, d->std)));
  }
  d->ks = ks;
  d->fits = ks <= kGoodFit;
}

// Fills the density in a fixed order. splitApart works on a copy of the histogram, because it may
// add clusters to it and the analysis is const. The display bins and the total are read only after
// that, and fitOf comes last because it needs bins, rest, mean and deviation. The zeroing at the
// start also sets nApart to 0, which splitApart relies on when it holds nothing apart.
void densityOf(const ZdAnalysis* a, Density* d) {
  memset(d, 0, sizeof *d);
  ZdHistogram* h = static_cast<ZdHistogram*>(rt_Malloc(sizeof(ZdHistogram)));
  if (h == nullptr) {
    return;
  }
  splitApart(a, h, d);
  zd_HistogramDisplay(h, &d->bins);
  d->rest = h->total;
  rt_Free(h);
  fitOf(d);
}

// ---------------------------------------------------------------- the density plot

// Pixel geometry of the drawn bars and curve, to place the fit's text where
// neither reaches.
struct Drawn {
  // Room for one entry per display bin, empty bins included, and one per value held apart, which
  // is just what drawBars records.
  double barTop[ZD_MOST_DISPLAY_BINS + ZD_MOST_HEAVY];
  double barLeft[ZD_MOST_DISPLAY_BINS + ZD_MOST_HEAVY];
  double barRight[ZD_MOST_DISPLAY_BINS + ZD_MOST_HEAVY];
  int bars;
  double curveX[kCurvePoints + 1];
  double curveY[kCurvePoints + 1];
  // Only curve points with a finite height are recorded, so this can be less than kCurvePoints +
  // 1.
  int points;
};

// True when no bar top and no curve point lies in the columns [x0, x1)
// above yBottom (pixels).
bool cornerFree(const Drawn* drawn, double x0, double x1, double yBottom) {
  // Pixel y grows downwards, so a top smaller than yBottom reaches into the height of the text. A
  // bar counts when any part of its width overlaps the columns.
  for (int b = 0; b < drawn->bars; b++) {
    if (drawn->barRight[b] > x0 && drawn->barLeft[b] < x1 && drawn->barTop[b] < yBottom) {
      return false;
    }
  }
  for (int k = 0; k < drawn->points; k++) {
    if (drawn->curveX[k] >= x0 && drawn->curveX[k] < x1 && drawn->curveY[k] < yBottom) {
      return false;
    }
  }
  return true;
}

// log10 of the density of `count` values of a bin: log10 count - log10
// total - log10 width, so that bins of subnormal width still give finite
// heights on the log scale.
double logDensity(double count, const Density* d) {
  // For 50 of 1000 values in a bin 0.1 wide: 1.699 - 3 + 1 = -0.301, a density of 0.5. The count
  // must not be 0; the callers skip empty bins.
  return std::log10(count) - std::log10(static_cast<double>(d->rest)) - std::log10(d->bins.width);
}

// The log10 of the normal density at its mean, 1 / (std x sqrt(2 pi)): about -0.399 for a
// deviation of 1. It needs a deviation above 0, so it is used only when the fit holds.
double logNormalPeak(const Density* d) {
  return -std::log10(d->std) - 0.5 * std::log10(2.0 * 3.14159265358979323846);
}

ZdAxis densityAxis(const Density* d, bool logScale, int height) {
  double largest = -INFINITY;
  double least = INFINITY;
  for (int b = 0; b < d->bins.count; b++) {
    if (d->bins.counts[b] != 0) {
      const double l = logDensity(static_cast<double>(d->bins.counts[b]), d);
      largest = std::fmax(largest, l);
      least = std::fmin(least, l);
    }
  }
  // The curve's peak can stand above the highest bar, so the axis has to make room for it when the
  // curve will be drawn.
  if (d->fits) {
    largest = std::fmax(largest, logNormalPeak(d));
  }
  if (logScale) {
    // With log densities from -2.3 to 0.4 the axis runs from -4 to 1. The extra decade at the
    // bottom gives the lowest bar a visible height.
    const double top = std::ceil(largest);
    const double floor = std::floor(least) - 1.0;
    ZdAxis axis = {floor, top > floor ? top : floor + 1.0, 1.0};
    // Whole decades, as few as keep the labels a line apart.
    axis.step = std::fmax(1.0, std::ceil((axis.hi - axis.lo) * 15.0 / height));
    // On a plot 130 pixels high, 8 decades need 8 x 15 / 130 = 0.92 and are labelled one by one;
    // 20 decades need 2.3 and are labelled every third.
    return axis;
  }
  ZdAxis axis = zd_FittedAxis(0.0, std::pow(10.0, largest), true, height, false);
  // The axis has to start at exactly 0, whatever the fitting chose: the bars stand on the bottom
  // of the box, and their heights compare as densities only if that is zero.
  axis.lo = 0.0;
  return axis;
}

void drawBars(ZdText* t, const Density* d, const ZdAxis* xAxis, const ZdAxis* yAxis,
              const ZdBox* box, bool logScale, Drawn* drawn) {
  const double bottom = box->top + box->height;
  zd_TextPrintf(t, "<g fill=\"%s\" fill-opacity=\"0.6\" stroke=\"none\">\n", zd_kColors[0]);
  for (int b = 0; b < d->bins.count; b++) {
    const double left = zd_Scale(d->bins.first + b * d->bins.width, xAxis, box->left, box->width);
    const double right =
        zd_Scale(d->bins.first + (b + 1) * d->bins.width, xAxis, box->left, box->width);
    // The bar is recorded before its count is looked at. An empty bin keeps the plot's bottom as
    // its top and so never stands in the way of the fit's text.
    drawn->barLeft[drawn->bars] = left;
    drawn->barRight[drawn->bars] = right;
    drawn->barTop[drawn->bars] = bottom;
    if (d->bins.counts[b] != 0) {
      const double l = logDensity(static_cast<double>(d->bins.counts[b]), d);
      // Scaling from the bottom with a negative height makes larger values go up, against the
      // direction of SVG's y axis. The other plots do the same.
      const double top = zd_Scale(logScale ? l : std::pow(10.0, l), yAxis, bottom, -box->height);
      // A gap of 0.3 pixels on both sides separates the bars, but only when they are wider than 2
      // pixels; narrower ones would lose too much of their width.
      const double gap = right - left > 2.0 ? 0.3 : 0.0;
      drawn->barTop[drawn->bars] = top;
      zd_TextPrintf(t, "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n", left + gap,
                    top, right - left - 2 * gap, bottom - top);
    }
    drawn->bars++;
  }
  zd_TextPuts(t, "</g>\n");
  // The values held apart: a bar of the plot's height, their share written.
  for (int k = 0; k < d->nApart; k++) {
    const double x = zd_Scale(d->apart[k], xAxis, box->left, box->width);
    // The mark is 3 pixels wide, centred on the value, and recorded as reaching the top of the
    // plot, so that the fit's text keeps clear of it.
    drawn->barLeft[drawn->bars] = x - 1.5;
    drawn->barRight[drawn->bars] = x + 1.5;
    drawn->barTop[drawn->bars] = box->top;
    drawn->bars++;
    zd_TextPrintf(t,
                  "<rect x=\"%.2f\" y=\"%d\" width=\"3\" height=\"%d\" fill=\"%s\" "
                  "stroke=\"none\"/>\n",
                  x - 1.5, box->top, box->height, kApartColor);
  }
}

void drawCurve(ZdText* t, const Density* d, const ZdAxis* xAxis, const ZdAxis* yAxis,
               const ZdBox* box, bool logScale, Drawn* drawn) {
  const double bottom = box->top + box->height;
  double x[kCurvePoints + 1];
  double y[kCurvePoints + 1];
  for (int k = 0; k <= kCurvePoints; k++) {
    const double v = xAxis->lo + (xAxis->hi - xAxis->lo) * k / kCurvePoints;
    const double z = (v - d->mean) / d->std;
    // The exponent -z²/2 is a natural logarithm, so it is divided by ln 10. At z = 2 the curve
    // lies 2 / 2.303 = 0.87 decades below its peak, a factor of about 0.135.
    const double l = logNormalPeak(d) - 0.5 * z * z / std::log(10.0);
    const double density = logScale ? l : std::pow(10.0, l);
    x[k] = zd_Scale(v, xAxis, box->left, box->width);
    // Points below the axis become NaN and are not recorded either. On the linear scale the axis
    // starts at 0, so this matters for the tails on the log scale, which would run far below the
    // box.
    y[k] = std::isfinite(density) && density >= yAxis->lo
               ? zd_Scale(density, yAxis, bottom, -box->height)
               : NAN;
    if (std::isfinite(y[k])) {
      drawn->curveX[drawn->points] = x[k];
      drawn->curveY[drawn->points] = y[k];
      drawn->points++;
    }
  }
  zd_BeginClip(t, box);
  zd_DrawLine(t, x, y, kCurvePoints + 1, kTheoryColor, 1.5, nullptr);
  zd_EndClip(t);
}

// A value held apart as the plot names it: 0 for a cluster about 0,
// "0.5" for one of 0.5 alone, the cluster's value otherwise.
void apartLabel(const Density* d, int k, char* out, size_t size) {
  // A cluster whose range takes in 0 is named after 0: plainly when it holds nothing else, with
  // the "about" sign when it spreads, as from -1e-9 to 1e-9.
  if (d->apartLow[k] <= 0.0 && d->apartHigh[k] >= 0.0) {
    // The literal is split before its last digit because a hex escape takes in every hex digit
    // that follows; joined, the 0 would become part of the escape.
    snprintf(out, size,
             d->apartLow[k] == 0.0 && d->apartHigh[k] == 0.0 ? "0"
                                                             : "\xE2\x89\x88"
                                                               "0");
  } else {
    snprintf(out, size, "%s%.4g", d->apartLow[k] == d->apartHigh[k] ? "" : "\xE2\x89\x88",
             d->apart[k]);
  }
}

// The fit's lines (and the values held apart) in a free top corner, else
// below the plot in place of its caption; returns that caption.
void drawFitText(ZdText* t, const Density* d, const ZdBox* box, const Drawn* drawn,
                 const char* valueLabel, char* below, size_t belowSize) {
  char lines[5][48];
  int n = 0;
  if (d->fits) {
    snprintf(lines[n++], sizeof lines[0], "normal fit:");
    snprintf(lines[n++], sizeof lines[0], "mean %.3g", d->mean);
    snprintf(lines[n++], sizeof lines[0], "std %.3g", d->std);
    snprintf(lines[n++], sizeof lines[0], "KS %.2g", d->ks);
  } else if (std::isfinite(d->ks)) {
    snprintf(lines[n++], sizeof lines[0], "normal fit poor:");
    snprintf(lines[n++], sizeof lines[0], "KS %.2g > %.2g", d->ks, kGoodFit);
  }
  // The plain label is the default caption. It is replaced only when there is a fit to speak of
  // and neither corner has room.
  snprintf(below, belowSize, "%s", valueLabel);
  if (n == 0) {
    return;
  }
  size_t longest = 0;
  const char* texts[5];
  for (int k = 0; k < n; k++) {
    texts[k] = lines[k];
    longest = std::max(longest, strlen(lines[k]));
  }
  // The width is estimated from the byte length, which works because these lines hold ASCII
  // characters only.
  const double width = static_cast<double>(longest) * kZdCharWidth10;
  // The four lines of a good fit need 4 x 11 + 4 = 48 pixels from the top of the plot.
  const double textBottom = box->top + n * kFitLine + 4.0;
  const double right = box->left + box->width - 4.0;
  const double left = box->left + 4.0;
  const bool rightFree = cornerFree(drawn, right - width, right, textBottom);
  // The right corner is preferred. When it is taken, the call can only have passed because the
  // left is free, so rightFree also tells zd_DrawNote which side to use.
  if (rightFree || cornerFree(drawn, left, left + width, textBottom)) {
    zd_DrawNote(t, box, texts, n, rightFree, kTheoryColor);
    return;
  }
  // Under the plot, in place of the axis caption, which it names too.
  if (d->fits) {
    snprintf(below, belowSize, "%s; normal fit: mean %.3g, std %.3g, KS %.2g", valueLabel, d->mean,
             d->std, d->ks);
  } else if (std::isfinite(d->ks)) {
    snprintf(below, belowSize, "%s; normal fit poor: KS %.2g", valueLabel, d->ks);
  }
}

void drawDensity(ZdText* t, const ZdAnalysis* a, const ZdBox* box, const char* valueLabel,
                 bool logScale, const char* what) {
  Density d;
  densityOf(a, &d);
  char above[128];
  if (d.bins.count == 0 || d.rest == 0) {
    zd_DrawCaption(t, box, "density", valueLabel);
    zd_DrawNoData(t, box, zd_kNoFiniteValues);
    return;
  }
  // A single value has no spread to show as a density, so the plot names the value instead.
  if (a->all.min == a->all.max) {
    char one[96];
    snprintf(one, sizeof one, "every finite value is %.6g", a->all.min);
    zd_DrawCaption(t, box, "density", valueLabel);
    zd_DrawNoData(t, box, one);
    return;
  }
  double lo = d.bins.first;
  double hi = d.bins.first + d.bins.count * d.bins.width;
  // The bins cover only the rest, so the range is widened until the values held apart fall inside
  // the axis as well.
  for (int k = 0; k < d.nApart; k++) {
    lo = std::fmin(lo, d.apart[k]);
    hi = std::fmax(hi, d.apart[k]);
  }
  const ZdAxis xAxis = zd_FittedAxis(lo, hi, true, box->width, true);
  const ZdAxis yAxis = densityAxis(&d, logScale, box->height);
  snprintf(above, sizeof above, "%s%s, %d bins of %.3g%s", what,
           d.nApart != 0 ? " of the rest" : "", d.bins.count, d.bins.width,
           logScale ? ", log scale" : "");
  // The difference is tested as well as the axes, since two finite ends can be too far apart for a
  // double: from -1e308 to 1e308 it overflows to infinity.
  if (!zd_AxisUsable(&xAxis) || !zd_AxisUsable(&yAxis) || !std::isfinite(hi - lo)) {
    zd_DrawCaption(t, box, above, valueLabel);
    zd_DrawNoData(t, box, zd_kOutOfRange);
    return;
  }
  if (d.nApart != 0) {
    // What is held apart, on a line of its own above the caption.
    char apart[128] = "";
    for (int k = 0; k < d.nApart; k++) {
      char value[24];
      apartLabel(&d, k, value, sizeof value);
      const size_t used = strlen(apart);
      // Each piece is appended at the end of the text so far. snprintf always ends the string
      // within the buffer, so `used` stays below its size and the remaining room cannot wrap
      // around.
      snprintf(apart + used, sizeof apart - used, "%s%s holds %.1f%%", k == 0 ? "" : ", ", value,
               100.0 * d.apartShare[k]);
    }
    const size_t used = strlen(apart);
    snprintf(apart + used, sizeof apart - used, " (orange)");
    zd_DrawUpperCaption(t, box, apart);
  }
  zd_DrawAxes(t, &xAxis, &yAxis, box, logScale);
  // The memory has to be zeroed: drawBars and drawCurve append at the counts `bars` and `points`,
  // which must start at 0.
  Drawn* drawn = static_cast<Drawn*>(rt_Calloc(1, sizeof(Drawn)));
  if (drawn == nullptr) {
    t->failed = true;
    return;
  }
  // Bars and curve come before the text, because the search for a free corner reads the places
  // they record, and the caption comes last because drawFitText decides its wording.
  drawBars(t, &d, &xAxis, &yAxis, box, logScale, drawn);
  if (d.fits) {
    drawCurve(t, &d, &xAxis, &yAxis, box, logScale, drawn);
  }
  char below[160];
  drawFitText(t, &d, box, drawn, valueLabel, below, sizeof below);
  zd_DrawCaption(t, box, above, below);
  rt_Free(drawn);
}

// ---------------------------------------------------------------- the spectrum

// Draws the plot's axes when it has values and its axes can be drawn, and
// true; otherwise says why in the plot (`noValues`, or that the values are
// out of range), and false.
bool plotReady(ZdText* t, const ZdBox* box, const ZdAxis* xAxis, const ZdAxis* yAxis,
               bool hasValues, const char* noValues) {
  // The callers pass hi >= lo here. Their ranges start at +infinity and -infinity, so the test
  // fails when no finite value was met, and this reason is given before the axes are looked at.
  if (!hasValues) {
    zd_DrawNoData(t, box, noValues);
    return false;
  }
  if (!zd_AxisUsable(xAxis) || !zd_AxisUsable(yAxis)) {
    zd_DrawNoData(t, box, zd_kOutOfRange);
    return false;
  }
  zd_DrawAxes(t, xAxis, yAxis, box, false);
  return true;
}

void drawSpectrum(ZdText* t, const ZdAnalysis* a, const ZdBox* box) {
  const char* xLabel = a->psdHertz ? "frequency (Hz)" : "frequency (cycles per sample)";
  const char* unit =
      a->psdHertz ? "dB re 1 unit\xC2\xB2/Hz" : "dB re 1 unit\xC2\xB2 per cycle/sample";
  char method[128];
  if (a->psdLength < 16) {
    snprintf(method, sizeof method, "PSD");
  } else if (a->columns > 1) {
    snprintf(method, sizeof method, "PSD: Welch, Hann %zu, %zu segments, all runs", a->psdLength,
             a->psdSegments);
  } else if (a->psdSegments < a->psdAvailable) {
    // When only some of the available segments were used, the caption gives both numbers.
    snprintf(method, sizeof method, "PSD: Welch, Hann %zu, %zu of %zu", a->psdLength,
             a->psdSegments, a->psdAvailable);
  } else {
    snprintf(method, sizeof method, "PSD: Welch, Hann %zu%s", a->psdLength,
             a->traces > 1 ? ", real part" : "");
  }
  zd_DrawUpperCaption(t, box, method);
  zd_DrawCaption(t, box, unit, xLabel);
  if (a->psdLength < 16) {
    zd_DrawNoData(t, box, "too few samples");
    return;
  }
  // A segment of even length N gives N/2 + 1 lines from frequency 0 up to half the rate: 129 for
  // 256 samples. The local arrays are sized for ZD_MOST_SEGMENT, which psdLength must not exceed.
  const size_t bins = a->psdLength / 2 + 1;
  double db[ZD_MOST_SEGMENT / 2 + 1];
  double lo = INFINITY;
  double hi = -INFINITY;
  for (size_t k = 0; k < bins; k++) {
    // A power of 0 has no logarithm, so it becomes NaN and takes no part in the range or the line.
    db[k] = a->psdSegments != 0 && a->psd[k] > 0.0 ? 10.0 * std::log10(a->psd[k]) : NAN;
    if (std::isfinite(db[k])) {
      lo = std::fmin(lo, db[k]);
      hi = std::fmax(hi, db[k]);
    }
  }
  const ZdAxis xAxis = zd_FittedAxis(0.0, a->psdRate / 2, false, box->width, true);
  const ZdAxis yAxis = zd_FittedAxis(lo, hi, true, box->height, false);
  // Tested before plotReady so that missing segments get a reason of their own, apart from a
  // spectrum without power.
  if (a->psdSegments == 0) {
    zd_DrawNoData(t, box, "no finite segments");
    return;
  }
  if (!plotReady(t, box, &xAxis, &yAxis, hi >= lo, "no power: the values do not vary")) {
    return;
  }
  double x[ZD_MOST_SEGMENT / 2 + 1];
  double y[ZD_MOST_SEGMENT / 2 + 1];
  for (size_t k = 0; k < bins; k++) {
    const double f = a->psdRate * static_cast<double>(k) / static_cast<double>(a->psdLength);
    x[k] = zd_Scale(f, &xAxis, box->left, box->width);
    y[k] =
        std::isfinite(db[k]) ? zd_Scale(db[k], &yAxis, box->top + box->height, -box->height) : NAN;
  }
  zd_DrawLine(t, x, y, bins, zd_kColors[0], 1.2, nullptr);
}

// ---------------------------------------------------------------- one run

// The y range of the band arrays of `traces` traces.
void bandRange(const double (*low)[ZD_PLOT_COLUMNS], const double (*high)[ZD_PLOT_COLUMNS],
               int traces, double* lo, double* hi) {
  *lo = INFINITY;
  *hi = -INFINITY;
  for (int trace = 0; trace < traces; trace++) {
    for (int p = 0; p < ZD_PLOT_COLUMNS; p++) {
      // A column whose low is above its high holds no values, and one with a NaN fails the test
      // too. If none passes, lo stays above hi, which the caller reads as nothing to draw.
      if (low[trace][p] <= high[trace][p]) {
        *lo = std::fmin(*lo, low[trace][p]);
        *hi = std::fmax(*hi, high[trace][p]);
      }
    }
  }
}

// Samples (x[i], y[i]) as a line on the axes of the box.
void drawSamples(ZdText* t, const double* x, const double* y, size_t n, const ZdAxis* xAxis,
                 const ZdAxis* yAxis, const ZdBox* box, const char* color) {
  // One block holds both coordinate arrays, so only px is freed. The extra byte keeps the request
  // above zero when n is 0.
  double* px = static_cast<double*>(rt_Malloc(2 * n * sizeof(double) + 1));
  if (px == nullptr) {
    t->failed = true;
    return;
  }
  double* py = px + n;
  for (size_t i = 0; i < n; i++) {
    px[i] = std::isfinite(x[i]) ? zd_Scale(x[i], xAxis, box->left, box->width) : NAN;
    py[i] = std::isfinite(y[i]) ? zd_Scale(y[i], yAxis, box->top + box->height, -box->height) : NAN;
  }
  zd_DrawLine(t, px, py, n, color, 1.2, nullptr);
  rt_Free(px);
}

void drawRunSamples(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a, const ZdBox* box) {
  char xLabel[128];
  timeCaption(text->time, xLabel, sizeof xLabel);
  double lo;
  double hi;
  // The y range comes from the bands even when the samples are drawn as a line.
  bandRange(a->low, a->high, a->traces, &lo, &hi);
  zd_DrawValueLabel(t, box, text->valueLabel);
  const ZdAxis xAxis = zd_FittedAxis(a->xLo, a->xHi, false, box->width, true);
  const ZdAxis yAxis = zd_FittedAxis(lo, hi, true, box->height, false);
  if (plotReady(t, box, &xAxis, &yAxis, hi >= lo, zd_kNoFiniteValues)) {
    zd_BeginClip(t, box);
    for (int trace = 0; trace < a->traces; trace++) {
      // A nonzero lineCount means the samples themselves are there to be drawn as a line;
      // otherwise each pixel column shows only its least and largest value.
      if (a->lineCount != 0) {
        drawSamples(t, a->lineX, a->line[trace], a->lineCount, &xAxis, &yAxis, box,
                    zd_kColors[trace]);
      } else {
        zd_DrawBand(t, box, &yAxis, a->low[trace], a->high[trace], ZD_PLOT_COLUMNS,
                    zd_kColors[trace], 0.45);
      }
    }
    zd_EndClip(t);
  }
  zd_DrawCaption(t, box, nullptr, xLabel);
  char note[128];
  snprintf(note, sizeof note, "%zu samples%s%s", a->rows,
           a->lineCount != 0 ? "" : ": band from min to max per pixel column",
           a->traces > 1 ? "; real part blue, imaginary red" : "");
  zd_TextPrintf(t,
                "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\" "
                "text-anchor=\"end\">%s</text>\n",
                box->left + box->width, box->top - 6, note);
}

// The typical stretch: its samples as a line.
void drawDetail(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a, const ZdBox* box) {
  char above[96];
  char upper[96];
  if (a->detailStart == 0) {
    snprintf(above, sizeof above, "detail: the first %zu samples", a->detailCount);
    upper[0] = '\0';
  } else {
    // The text counts samples from 1 while detailStart counts from 0: a start of 500 with 200
    // samples reads "501 to 700".
    snprintf(above, sizeof above, "detail: samples %zu to %zu", a->detailStart + 1,
             a->detailStart + a->detailCount);
    snprintf(upper, sizeof upper, "once delay line and filter (%zu) are full", text->fillSamples);
  }
  if (upper[0] != '\0') {
    zd_DrawUpperCaption(t, box, upper);
  }
  const char* xLabel = a->xIsTime ? "time (s)" : "sample index";
  double lo = INFINITY;
  double hi = -INFINITY;
  for (int trace = 0; trace < a->traces; trace++) {
    for (size_t i = 0; i < a->detailCount; i++) {
      if (std::isfinite(a->detail[trace][i])) {
        lo = std::fmin(lo, a->detail[trace][i]);
        hi = std::fmax(hi, a->detail[trace][i]);
      }
    }
  }
  const double x0 = a->detailX[0];
  const double x1 = a->detailX[a->detailCount - 1];
  const ZdAxis xAxis = zd_FittedAxis(x0, x1, false, box->width, true);
  const ZdAxis yAxis = zd_FittedAxis(lo, hi, true, box->height, false);
  zd_DrawCaption(t, box, above, xLabel);
  // The x values are tested too, since an end that is not finite would leave the stretch without a
  // usable axis.
  if (!plotReady(t, box, &xAxis, &yAxis, hi >= lo && std::isfinite(x0) && std::isfinite(x1),
                 zd_kNoFiniteValues)) {
    return;
  }
  zd_BeginClip(t, box);
  for (int trace = 0; trace < a->traces; trace++) {
    drawSamples(t, a->detailX, a->detail[trace], a->detailCount, &xAxis, &yAxis, box,
                zd_kColors[trace]);
  }
  zd_EndClip(t);
}

// ---------------------------------------------------------------- an ensemble

void drawEnsembleSamples(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a,
                         const ZdBox* box) {
  char xLabel[128];
  timeCaption(text->time, xLabel, sizeof xLabel);
  double lo = INFINITY;
  double hi = -INFINITY;
  for (int p = 0; p < ZD_PLOT_COLUMNS; p++) {
    if (a->bandLow[p] <= a->bandHigh[p]) {
      lo = std::fmin(lo, a->bandLow[p]);
      hi = std::fmax(hi, a->bandHigh[p]);
    }
  }
  // The theory's mean and one deviation to both sides widen the range, so that the dashed lines
  // stay in view even where the data lie elsewhere.
  if (text->hasTheory) {
    lo = std::fmin(lo, text->theoryMean - text->theoryStd);
    hi = std::fmax(hi, text->theoryMean + text->theoryStd);
  }
  zd_DrawValueLabel(t, box, text->valueLabel);
  const ZdAxis xAxis = zd_FittedAxis(a->xLo, a->xHi, false, box->width, true);
  const ZdAxis yAxis = zd_FittedAxis(lo, hi, true, box->height, false);
  zd_DrawCaption(t, box, nullptr, xLabel);
  char note[200];
  snprintf(note, sizeof note,
           "across the %zu realisations, per pixel column: mean (dark, least to largest), "
           "mean \xC2\xB1 1 std (light: of the column's rows; faint: least to largest)%s",
           a->columns, text->hasTheory ? "; theory dashed" : "");
  zd_TextPrintf(t,
                "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#555\" "
                "text-anchor=\"end\">",
                box->left + box->width, box->top - 6);
  zd_AppendXml(t, note);
  zd_TextPuts(t, "</text>\n");
  if (!plotReady(t, box, &xAxis, &yAxis, hi >= lo, zd_kNoFiniteValues)) {
    return;
  }
  zd_BeginClip(t, box);
  double low[ZD_PLOT_COLUMNS];
  double high[ZD_PLOT_COLUMNS];
  for (int p = 0; p < ZD_PLOT_COLUMNS; p++) {
    low[p] = a->meanAverage[p] - a->stdAverage[p];
    high[p] = a->meanAverage[p] + a->stdAverage[p];
  }
  // The bands are painted from faint and widest to dark, since in SVG later shapes cover earlier
  // ones. The band of the means would be dimmed if it came first.
  zd_DrawBand(t, box, &yAxis, a->bandLow, a->bandHigh, ZD_PLOT_COLUMNS, zd_kColors[0], 0.12);
  zd_DrawBand(t, box, &yAxis, low, high, ZD_PLOT_COLUMNS, zd_kColors[0], 0.3);
  zd_DrawBand(t, box, &yAxis, a->meanLow, a->meanHigh, ZD_PLOT_COLUMNS, zd_kColors[0], 0.9);
  if (text->hasTheory) {
    zd_DrawLevel(t, box, &yAxis, text->theoryMean, kTheoryColor, "6,3");
    zd_DrawLevel(t, box, &yAxis, text->theoryMean - text->theoryStd, kTheoryColor, "2,3");
    zd_DrawLevel(t, box, &yAxis, text->theoryMean + text->theoryStd, kTheoryColor, "2,3");
  }
  zd_EndClip(t);
}

// A histogram of n values in kValueBins bins over their range, with marks
// at `marks` (NaN: none): the theory, or the spread expected.
void drawValues(ZdText* t, const ZdBox* box, const double* v, size_t n, const char* above,
                const char* below, const double* marks, int nMarks, const char* const* notes,
                int nNotes) {
  double lo = INFINITY;
  double hi = -INFINITY;
  for (size_t i = 0; i < n; i++) {
    if (std::isfinite(v[i])) {
      lo = std::fmin(lo, v[i]);
      hi = std::fmax(hi, v[i]);
    }
  }
  // The marks widen the range before the bins are laid out, so a theory far from the values leaves
  // them in fewer and relatively wider bins.
  for (int m = 0; m < nMarks; m++) {
    if (std::isfinite(marks[m])) {
      lo = std::fmin(lo, marks[m]);
      hi = std::fmax(hi, marks[m]);
    }
  }
  zd_DrawCaption(t, box, above, below);
  if (!(hi >= lo)) {
    zd_DrawNoData(t, box, zd_kNoFiniteValues);
    return;
  }
  // Equal values would give bins of no width. A lone value of 5 is shown from 4.5 to 5.5, and 0
  // from -1 to 1.
  if (!(hi > lo)) {
    const double pad = lo == 0.0 ? 1.0 : std::fabs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  }
  uint64_t counts[kValueBins] = {0};
  const int bins = kValueBins;
  uint64_t largest = 0;
  for (size_t i = 0; i < n; i++) {
    if (std::isfinite(v[i])) {
      int b = static_cast<int>((v[i] - lo) / (hi - lo) * bins);
      // The largest value falls on the upper edge and would get index 24, so it is moved into the
      // last bin, 23.
      b = b < 0 ? 0 : b >= bins ? bins - 1 : b;
      counts[b]++;
      largest = std::max(largest, counts[b]);
    }
  }
  const ZdAxis xAxis = zd_FittedAxis(lo, hi, true, box->width, true);
  const ZdAxis yAxis = zd_FittedAxis(0.0, static_cast<double>(largest), true, box->height, false);
  if (!zd_AxisUsable(&xAxis) || !zd_AxisUsable(&yAxis) || !std::isfinite(hi - lo)) {
    zd_DrawNoData(t, box, zd_kOutOfRange);
    return;
  }
  zd_DrawAxes(t, &xAxis, &yAxis, box, false);
  const double bottom = box->top + box->height;
  zd_TextPrintf(t, "<g fill=\"%s\" fill-opacity=\"0.6\" stroke=\"none\">\n", zd_kColors[0]);
  for (int b = 0; b < bins; b++) {
    if (counts[b] == 0) {
      continue;
    }
    // The bin edges come from lo and hi, with which the values were counted, not from the fitted
    // axis, whose ends may differ.
    const double left = zd_Scale(lo + (hi - lo) * b / bins, &xAxis, box->left, box->width);
    const double right = zd_Scale(lo + (hi - lo) * (b + 1) / bins, &xAxis, box->left, box->width);
    const double top = zd_Scale(static_cast<double>(counts[b]), &yAxis, bottom, -box->height);
    // Bars are parted by 0.6 pixels but keep a width of at least 0.5, so that a very narrow bin
    // still shows.
    zd_TextPrintf(t, "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\"/>\n", left + 0.3,
                  top, std::fmax(right - left - 0.6, 0.5), bottom - top);
  }
  zd_TextPuts(t, "</g>\n");
  for (int m = 0; m < nMarks; m++) {
    if (std::isfinite(marks[m])) {
      // The first mark is the central value and gets long dashes; the further ones, the spread
      // around it, get short ones.
      zd_DrawMark(t, box, &xAxis, marks[m], kTheoryColor, m == 0 ? "6,3" : "2,3");
    }
  }
  if (nNotes > 0) {
    zd_DrawNote(t, box, notes, nNotes, true, kTheoryColor);
  }
}

// The colour level of a correlation r on a scale of -limit to +limit, from
// -kLevels (blue) through 0 (white) to +kLevels (red).
const int kLevels = 3;

int correlationLevel(double r, double limit) {
  // A correlation that is not finite counts as 0. Values beyond the limit are held at the
  // strongest level. With a limit of 0.4, r = 0.2 gives 0.5 x 3 = 1.5, rounded to level 2, and r =
  // 0.05 gives 0.375, level 0.
  double s = std::isfinite(r) ? r / limit : 0.0;
  s = s < -1.0 ? -1.0 : s > 1.0 ? 1.0 : s;
  return static_cast<int>(std::lround(s * kLevels));
}

void levelColour(int level, char* out, size_t size) {
  // Integer division gives 189, 122 and 55 for levels 1 to 3. Level 1 is thus #ffbdbd and level -3
  // is #3737ff.
  const int fade = 255 - 200 * std::abs(level) / kLevels;
  if (level >= 0) {
    snprintf(out, size, "#%02x%02x%02x", 255, fade, fade);
  } else {
    snprintf(out, size, "#%02x%02x%02x", fade, fade, 255);
  }
}

// The cells of one colour level as one path, a rectangle per run of such
// cells along a row, in cell units (the group scales them); the diagonal
// is drawn grey.
void drawLevel(ZdText* t, const ZdAnalysis* a, double limit, int level, bool diagonal) {
  const int m = a->nSampled;
  char colour[16];
  if (diagonal) {
    snprintf(colour, sizeof colour, "#bdbdbd");
  } else {
    levelColour(level, colour, sizeof colour);
  }
  zd_TextPrintf(t, "<path fill=\"%s\" d=\"", colour);
  for (int i = 0; i < m; i++) {
    // The loop has no step of its own: j moves on by one past a cell of another level, or jumps to
    // the end of the run just drawn.
    for (int j = 0; j < m;) {
      const bool cellOn =
          diagonal ? i == j : i != j && correlationLevel(a->correlation[i][j], limit) == level;
      if (!cellOn) {
        j++;
        continue;
      }
      int end = j + 1;
      // The run stops at the diagonal, which is drawn in a pass of its own, and in that pass each
      // cell stands alone.
      while (!diagonal && end < m && end != i &&
             correlationLevel(a->correlation[i][end], limit) == level) {
        end++;
      }
      // The column is x and the row is y. Row 2 with columns 4 to 6 at this level becomes "M4
      // 2h3v1h-3z".
      zd_TextPrintf(t, "M%d %dh%dv1h-%dz", j, i, end - j, end - j);
      j = end;
    }
  }
  zd_TextPuts(t, "\"/>\n");
}

void drawCorrelationPicture(ZdText* t, const ZdAnalysis* a, const ZdBox* box) {
  const int m = a->nSampled;
  char above[96];
  snprintf(above, sizeof above,
           m < static_cast<int>(a->columns) ? "correlations of %d of the realisations, spread"
                                            : "correlations of the %d realisations",
           m);
  // The colours end at four times 1/√rows, because chance correlations shrink as the rows grow and
  // would all look white on a fixed scale. 400 rows give 0.2; with 16 rows or fewer the limit is
  // 1.
  const double limit = std::fmin(1.0, 4.0 / std::sqrt(static_cast<double>(a->rows)));
  char below[96];
  snprintf(below, sizeof below, "colour: r from -%.2g (blue) to +%.2g (red)", limit, limit);
  zd_DrawCaption(t, box, above, below);
  if (m < 2 || a->correlationRows < 2) {
    zd_DrawNoData(t, box, "too few rows");
    return;
  }
  const int side = box->height;
  const double left = box->left + (box->width - side) / 2.0;
  // The group turns cell units into pixels, so the paths can use whole numbers. The picture is a
  // square as high as the box, centred in its width: 64 cells on 130 pixels scale by 2.0313.
  zd_TextPrintf(t, "<g stroke=\"none\" transform=\"translate(%.1f %d) scale(%.4f)\">\n", left,
                box->top, static_cast<double>(side) / m);
  for (int level = -kLevels; level <= kLevels; level++) {
    // Level 0 is white and is left to the background, which saves a path that could cover most of
    // the cells.
    if (level != 0) {
      drawLevel(t, a, limit, level, false);
    }
  }
  drawLevel(t, a, limit, 0, true);
  zd_TextPuts(t, "</g>\n");
  zd_TextPrintf(t,
                "<rect x=\"%.1f\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                "stroke=\"#8c8c8c\"/>\n",
                left, box->top, side, side);
}

void drawPairwise(ZdText* t, const ZdAnalysis* a, const ZdBox* box) {
  const int m = a->nSampled;
  // Every pair is counted once, above the diagonal: 64 realisations make 2016 pairs. None or one
  // makes 0, and the allocation then still asks for room for one value.
  const size_t pairs = static_cast<size_t>(m) * static_cast<size_t>(m - 1) / 2;
  double* r = static_cast<double*>(rt_Malloc((pairs != 0 ? pairs : 1) * sizeof(double)));
  if (r == nullptr) {
    t->failed = true;
    return;
  }
  size_t n = 0;
  double sum = 0.0;
  for (int i = 0; i < m; i++) {
    for (int j = i + 1; j < m; j++) {
      r[n] = a->correlation[i][j];
      sum += std::isfinite(r[n]) ? r[n] : 0.0;
      n++;
    }
  }
  double squares = 0.0;
  const double mean = n != 0 ? sum / static_cast<double>(n) : NAN;
  for (size_t k = 0; k < n; k++) {
    squares += std::isfinite(r[k]) ? (r[k] - mean) * (r[k] - mean) : 0.0;
  }
  // Independent realisations of n rows correlate by chance with a spread of about 1/√n, 0.1 for
  // 100 rows. A measured deviation well above this hints that the runs are not independent.
  const double expected = 1.0 / std::sqrt(static_cast<double>(a->correlationRows));
  char lines[2][48];
  // The sample deviation divides by n - 1, so it needs at least two pairs.
  snprintf(lines[0], sizeof lines[0], "std %.2g", n > 1 ? std::sqrt(squares / (n - 1)) : NAN);
  snprintf(lines[1], sizeof lines[1], "1/\xE2\x88\x9An %.2g", expected);
  const char* notes[2] = {lines[0], lines[1]};
  char above[96];
  snprintf(above, sizeof above, "pairwise correlations, %zu pairs", n);
  const double marks[3] = {0.0, -expected, expected};
  drawValues(t, box, r, n, above, "r; expected spread \xC2\xB1 1/\xE2\x88\x9An dotted", marks, 3,
             notes, 2);
  rt_Free(r);
}

void drawRealisations(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a, const ZdBox* means,
                      const ZdBox* stds) {
  const double rootN = std::sqrt(static_cast<double>(a->rows));
  // Marks start as NaN, which drawValues passes over, so without a theory the same calls simply
  // draw none.
  double meanMarks[3] = {NAN, NAN, NAN};
  double stdMarks[1] = {NAN};
  if (text->hasTheory) {
    meanMarks[0] = text->theoryMean;
    // The mean of n independent samples scatters by σ/√n: with a deviation of 0.5 and 100 rows the
    // short dashes stand 0.05 to both sides of the theory's mean.
    meanMarks[1] = text->theoryMean - text->theoryStd / rootN;
    meanMarks[2] = text->theoryMean + text->theoryStd / rootN;
    stdMarks[0] = text->theoryStd;
  }
  char below[96];
  snprintf(below, sizeof below, "mean of a realisation%s",
           text->hasTheory ? "; theory \xC2\xB1 \xCF\x83/\xE2\x88\x9An" : "");
  drawValues(t, means, a->columnMean, a->columns, "the realisations' means", below, meanMarks, 3,
             nullptr, 0);
  drawValues(t, stds, a->columnStd, a->columns, "the realisations' standard deviations",
             text->hasTheory ? "std of a realisation; theory dashed" : "std of a realisation",
             stdMarks, 1, nullptr, 0);
}

}  // namespace

void zd_DrawRunPanel(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a, int top) {
  drawTitle(t, text, a, top, nullptr);
  const ZdBox whole = {kPlotLeft, top + kPlotTop, kPlotWidth, kPlotHeight};
  drawRunSamples(t, text, a, &whole);
  // The small plots start 56 + 150 + 74 = 280 pixels below the top of the panel.
  const int lowerTop = whole.top + kPlotHeight + kRowGap;
  const ZdBox detail = {kPlotLeft, lowerTop, kSmallWidth, kSmallHeight};
  drawDetail(t, text, a, &detail);
  const ZdBox density = {kPlotLeft + kSmallWidth + kSmallGap, lowerTop, kSmallWidth, kSmallHeight};
  drawDensity(t, a, &density, text->valueLabel, text->logDensity, "density");
  const ZdBox spectrum = {kPlotLeft + 2 * (kSmallWidth + kSmallGap), lowerTop, kSmallWidth,
                          kSmallHeight};
  drawSpectrum(t, a, &spectrum);
}

void zd_DrawEnsemblePanel(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a, int top) {
  char extra[96];
  snprintf(extra, sizeof extra, " \xC2\xB7 %zu realisations", a->columns);
  drawTitle(t, text, a, top, extra);
  const ZdBox whole = {kPlotLeft, top + kPlotTop, kPlotWidth, kPlotHeight};
  drawEnsembleSamples(t, text, a, &whole);
  // The two rows of small plots start 280 and 486 pixels below the top, and both use the same
  // three x positions, so the plots line up in columns.
  const int second = whole.top + kPlotHeight + kRowGap;
  const int third = second + kSmallHeight + kSmallRowGap;
  const int x[3] = {kPlotLeft, kPlotLeft + kSmallWidth + kSmallGap,
                    kPlotLeft + 2 * (kSmallWidth + kSmallGap)};
  const ZdBox spectrum = {x[0], second, kSmallWidth, kSmallHeight};
  drawSpectrum(t, a, &spectrum);
  const ZdBox density = {x[1], second, kSmallWidth, kSmallHeight};
  drawDensity(t, a, &density, text->valueLabel, text->logDensity, "pooled density");
  const ZdBox picture = {x[2], second, kSmallWidth, kSmallHeight};
  drawCorrelationPicture(t, a, &picture);
  const ZdBox pairwise = {x[0], third, kSmallWidth, kSmallHeight};
  drawPairwise(t, a, &pairwise);
  const ZdBox means = {x[1], third, kSmallWidth, kSmallHeight};
  const ZdBox stds = {x[2], third, kSmallWidth, kSmallHeight};
  drawRealisations(t, text, a, &means, &stds);
}
