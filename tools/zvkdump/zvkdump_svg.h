// The drawing primitives of the picture: plot boxes, axes whose tick labels
// never overlap, captions, bands and lines, written as SVG text.
#ifndef ZVKDUMP_SVG_H
#define ZVKDUMP_SVG_H

#include <cstddef>

#include "zvkdump_text.h"

// A plot area in pixels.
struct ZdBox {
  int left;
  int top;
  int width;
  int height;
};

struct ZdAxis {
  double lo;
  double hi;
  double step;
};

extern const char* const zd_kColors[8];
extern const char zd_kNoFiniteValues[];
extern const char zd_kOutOfRange[];

// Generous widths of one character of the 11- and 10-pixel text, for
// placing texts side by side without measuring them.
const double kZdCharWidth11 = 6.6;
const double kZdCharWidth10 = 6.0;

void zd_AppendXml(ZdText* t, const char* s);

// An axis over [lo, hi] whose tick labels fit the pixels they get: x labels
// side by side with a gap, y labels a line apart; `rounded` rounds its ends
// out to whole steps.
ZdAxis zd_FittedAxis(double lo, double hi, bool rounded, int pixels, bool horizontal);

// An axis can be drawn when its ends, their distance and its step are
// finite numbers; values near the ends of the double range are not.
bool zd_AxisUsable(const ZdAxis* axis);

// The pixel of v on an axis drawn from `from` over `length` pixels.
double zd_Scale(double v, const ZdAxis* axis, double from, double length);

// Grid lines, tick marks and tick labels of both axes of a box; with logY
// the y labels are the decades 1eN.
void zd_DrawAxes(ZdText* t, const ZdAxis* xAxis, const ZdAxis* yAxis, const ZdBox* box, bool logY);

// A caption above the box (when given) and one centred below it.
void zd_DrawCaption(ZdText* t, const ZdBox* box, const char* above, const char* below);

// A second line above the box, over the caption's.
void zd_DrawUpperCaption(ZdText* t, const ZdBox* box, const char* text);

// The value axis's label, along the left side of the box.
void zd_DrawValueLabel(ZdText* t, const ZdBox* box, const char* label);

// An empty box saying why nothing is drawn in it.
void zd_DrawNoData(ZdText* t, const ZdBox* box, const char* why);

// A clip path of the box, named by the box's corner, and the group that
// uses it; zd_EndClip closes the group.
void zd_BeginClip(ZdText* t, const ZdBox* box);
void zd_EndClip(ZdText* t);

// A line through the points (x[i], y[i]) in pixels; points that are not
// finite break it.
void zd_DrawLine(ZdText* t, const double* x, const double* y, size_t n, const char* color,
                 double width, const char* dash);

// A band between low[p] and high[p] (values on yAxis) over the box's pixel
// columns p; columns with no value (low above high) are left out.
void zd_DrawBand(ZdText* t, const ZdBox* box, const ZdAxis* yAxis, const double* low,
                 const double* high, int columns, const char* color, double opacity);

// A horizontal line at value v across the box.
void zd_DrawLevel(ZdText* t, const ZdBox* box, const ZdAxis* yAxis, double v, const char* color,
                  const char* dash);

// A vertical line at value v across the box.
void zd_DrawMark(ZdText* t, const ZdBox* box, const ZdAxis* xAxis, double v, const char* color,
                 const char* dash);

// Lines of 10-pixel text in a top corner of the box (the right one when
// `right`), one per line, in `color`.
void zd_DrawNote(ZdText* t, const ZdBox* box, const char* const* lines, int n, bool right,
                 const char* color);

#endif
