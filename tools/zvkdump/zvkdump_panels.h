// The panels of the picture: one run's (its samples against time, a detail
// window of a typical stretch, its density and its spectrum) and an
// ensemble's (the realisations' mean and spread against time, the averaged
// spectrum, the pooled density, the correlations between realisations and
// the spread of their own means and deviations), drawn from an analysis
// (zvkdump_analysis.h).
//
// A density holds the values apart that hold a large share of the samples
// (at least kHeavyShare, when the rest still spreads over several bins),
// drawn as a bar of their own with their share, the rest on its own scale;
// the normal density of the rest's mean and deviation is drawn over it
// only where it fits: where the largest distance between the samples'
// cumulative share and the normal's at the bins' edges (the
// Kolmogorov-Smirnov distance of the binned samples) is at most
// kGoodFit; otherwise the panel says that it is poor, and how poor.
#ifndef ZVKDUMP_PANELS_H
#define ZVKDUMP_PANELS_H

#include "zvkdump_analysis.h"
#include "zvkdump_model.h"
#include "zvkdump_text.h"

// What a panel says of its signal besides the analysis.
struct ZdPanelText {
  const char* path;
  const char* title;       // what the signal is, or NULL: the path is the title
  const char* valueLabel;  // the value axis's name and unit
  const char* shape;       // "double 50001x1"
  bool complex;
  bool hasTheory;
  double theoryMean;
  double theoryStd;
  size_t fillSamples;  // samples the delay line and the filter take to fill (0: not known)
  const ZdTimeAxis* time;
  bool logDensity;
};

extern const int zd_kRunPanelHeight;
extern const int zd_kEnsemblePanelHeight;

void zd_DrawRunPanel(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a, int top);
void zd_DrawEnsemblePanel(ZdText* t, const ZdPanelText* text, const ZdAnalysis* a, int top);

#endif
