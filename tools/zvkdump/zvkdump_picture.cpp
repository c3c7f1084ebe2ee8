// The SVG picture of one result file, or of several files of one shape
// taken as one ensemble.
//
// Each signal (every numeric array of two or more values but tout, the
// dimensions fields and the fields of trelvaneRun) gets a panel: one run's
// when it has one column (a row vector is one run along its columns), an
// ensemble's when it has two or more, whose columns are its realisations
// (of several files, the columns of the first file's, then the second's,
// and so on). Panels go out one by one as they are drawn, so the text held
// is one panel's; at most kMaxPanels are drawn and the next kMaxListed
// named. The header names the file(s), says what the first holds and what
// made it (zvkdump_model.h).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal/decimal.h"
#include "zvkdump_analysis.h"
#include "zvkdump_model.h"
#include "zvkdump_panels.h"
#include "zvkdump_report.h"
#include "zvkdump_svg.h"
#include "zvkdump_text.h"

namespace {

const int kSvgWidth = 960;
const int kHeaderHeight = 96;
const size_t kMaxPanels = 16;   // signals drawn
const size_t kMaxListed = 200;  // signals named below them
const int kListLine = 15;
const size_t kListedPath = 120;
const size_t kMostRealisations = 65536;  // columns an ensemble panel is drawn for

struct Signal {
  const ZdArray* array;  // in the first file
  char* path;
};

struct Signals {
  const ZdArray* timeBase;
  Signal* items;
  size_t count;
  size_t capacity;
  bool noMemory;
};

bool isTimeBaseCandidate(const ZdArray* a, int depth) {
  return depth == 0 && a->kind == ZD_ARRAY_NUMERIC && !a->isComplex && a->count >= 2 &&
         a->labelLength == 4 && memcmp(a->label, "tout", 4) == 0;
}

bool findTimeBase(void* context, const ZdArray* a, const char*, int depth) {
  Signals* s = static_cast<Signals*>(context);
  if (s->timeBase == nullptr && isTimeBaseCandidate(a, depth)) {
    s->timeBase = a;
  }
  return true;
}

bool isSignal(const Signals* s, const ZdArray* a, const char* path) {
  return a->kind == ZD_ARRAY_NUMERIC && a->count >= 2 && a != s->timeBase &&
         !(a->labelLength == 10 && memcmp(a->label, "dimensions", 10) == 0) &&
         // The run's account of its making (trelvane -p, -run) holds no signal.
         strncmp(path, "trelvaneRun.", 12) != 0;
}

bool collectSignal(void* context, const ZdArray* a, const char* path, int) {
  Signals* s = static_cast<Signals*>(context);
  if (!isSignal(s, a, path)) {
    return true;
  }
  if (s->count == s->capacity) {
    const size_t grown = s->capacity == 0 ? 8 : s->capacity * 2;
    Signal* bigger = static_cast<Signal*>(rt_Realloc(s->items, grown * sizeof(Signal)));
    if (bigger == nullptr) {
      s->noMemory = true;
      return false;
    }
    s->items = bigger;
    s->capacity = grown;
  }
  const size_t n = strlen(path);
  char* copy = static_cast<char*>(rt_Malloc(n + 1));
  if (copy == nullptr) {
    s->noMemory = true;
    return false;
  }
  memcpy(copy, path, n + 1);
  s->items[s->count].array = a;
  s->items[s->count].path = copy;
  s->count++;
  return true;
}

bool collectSignals(const ZdFile* file, Signals* s) {
  memset(s, 0, sizeof *s);
  return zd_WalkArrays(file, findTimeBase, s) == ZD_WALK_DONE &&
         zd_WalkArrays(file, collectSignal, s) == ZD_WALK_DONE && !s->noMemory;
}

void freeSignals(Signals* s) {
  for (size_t i = 0; i < s->count; i++) {
    rt_Free(s->items[i].path);
  }
  rt_Free(s->items);
  memset(s, 0, sizeof *s);
}

// ---------------------------------------------------------------- the header

void appendFileNames(ZdText* t, const ZdPictureFile* files, int nFiles) {
  ZdText name;
  memset(&name, 0, sizeof name);
  zd_AppendName(&name, reinterpret_cast<const unsigned char*>(files[0].name),
                strlen(files[0].name));
  if (nFiles > 1) {
    zd_TextPuts(&name, " \xE2\x80\xA6 ");
    zd_AppendName(&name, reinterpret_cast<const unsigned char*>(files[nFiles - 1].name),
                  strlen(files[nFiles - 1].name));
    zd_TextPrintf(&name, ": %d files of one shape", nFiles);
  }
  if (name.failed) {
    t->failed = true;
  } else {
    zd_AppendXml(t, name.data);
  }
  zd_TextFree(&name);
}

// "run 3", "runs 1 to 100", "100 runs".
void appendRuns(ZdText* t, const ZdMaking* m) {
  char first[32];
  char last[32];
  dec_FormatShortest(first, sizeof first, m->firstRun);
  dec_FormatShortest(last, sizeof last, m->lastRun);
  if (m->runs == 1) {
    zd_TextPrintf(t, "  \xC2\xB7  run %s", first);
  } else if (m->runsConsecutive) {
    zd_TextPrintf(t, "  \xC2\xB7  runs %s to %s", first, last);
  } else {
    zd_TextPrintf(t, "  \xC2\xB7  %zu runs, %s to %s", m->runs, first, last);
  }
}

// What made the file(s), from trelvaneRun.
void appendMaking(ZdText* t, const ZdMaking* m) {
  if (!m->hasRecord) {
    zd_TextPuts(t, m->programFile
                       ? "no trelvaneRun record: the file does not say which run made it (a run "
                         "without -p or -run: every parameter at its default)"
                       : "no trelvaneRun record: the file does not say what made it");
    return;
  }
  char a[32];
  char b[32];
  zd_TextPrintf(t, "made by trelvane %s", m->version[0] != '\0' ? m->version : "(no version)");
  if (m->runs != 0) {
    appendRuns(t, m);
  }
  dec_FormatShortest(a, sizeof a, m->noise1Seed);
  dec_FormatShortest(b, sizeof b, m->noise2Seed);
  zd_TextPrintf(t, "  \xC2\xB7  seeds %s and %s", a, b);
  if (m->runs == 1 && std::isfinite(m->startState1) && std::isfinite(m->startState2)) {
    dec_FormatShortest(a, sizeof a, m->startState1);
    dec_FormatShortest(b, sizeof b, m->startState2);
    zd_TextPrintf(t, ", start states %s and %s", a, b);
  }
  if (std::isfinite(m->finalTime) || std::isinf(m->finalTime)) {
    dec_FormatShortest(a, sizeof a, m->finalTime);
    zd_TextPrintf(t, "  \xC2\xB7  final time %s s", a);
  }
}

void appendParameters(ZdText* t, const ZdMaking* m) {
  if (!m->hasRecord) {
    return;
  }
  if (m->nChanged == 0) {
    zd_TextPuts(t, "every parameter at its default");
  } else {
    zd_TextPrintf(t, "off their defaults: ");
    zd_TextPuts(t, m->changed);
  }
  if (m->recordsDiffer) {
    zd_TextPuts(t, "  \xC2\xB7  the files' records differ beyond their runs");
  }
}

// A line of the header's 12-pixel text.
void headerLine(ZdText* t, int y, const ZdText* line) {
  zd_TextPrintf(t, "<text x=\"24\" y=\"%d\" font-size=\"12\" fill=\"#555\">", y);
  if (line->failed) {
    t->failed = true;
  } else if (line->data != nullptr) {
    zd_AppendXml(t, line->data);
  }
  zd_TextPuts(t, "</text>\n");
}

void drawHeader(ZdText* t, const ZdPictureFile* files, int nFiles, const Signals* s,
                const ZdMaking* making, int height) {
  const ZdFile* file = &files[0].open->file;
  zd_TextPrintf(t,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                "viewBox=\"0 0 %d %d\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\">\n",
                kSvgWidth, height, kSvgWidth, height);
  zd_TextPrintf(t, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", kSvgWidth, height);
  zd_TextPuts(t, "<text x=\"24\" y=\"32\" font-size=\"19\" font-weight=\"bold\" fill=\"#111\">");
  appendFileNames(t, files, nFiles);
  zd_TextPuts(t, "</text>\n");
  ZdText line;
  memset(&line, 0, sizeof line);
  zd_TextPrintf(&line, "%zu variable%s, %s", file->nVars, file->nVars == 1 ? "" : "s",
                file->bigEndian ? "big-endian" : "little-endian");
  if (s->timeBase != nullptr) {
    double ends[2] = {NAN, NAN};
    ZdCursor cursor;
    ZdError err;
    zd_CursorStart(&cursor, &file->access);
    if (zd_ReadDoubles(&cursor, &s->timeBase->re, 0, 1, &ends[0], &err) &&
        zd_ReadDoubles(&cursor, &s->timeBase->re, s->timeBase->count - 1, 1, &ends[1], &err)) {
      zd_TextPrintf(&line, "  \xC2\xB7  time base tout: %zu samples from %.6g to %.6g s",
                    s->timeBase->count, ends[0], ends[1]);
    }
    zd_CursorEnd(&cursor);
  }
  zd_TextPrintf(&line, "  \xC2\xB7  %zu signal%s", s->count, s->count == 1 ? "" : "s");
  headerLine(t, 54, &line);
  zd_TextTruncate(&line, 0);
  appendMaking(&line, making);
  headerLine(t, 70, &line);
  zd_TextTruncate(&line, 0);
  appendParameters(&line, making);
  if (line.length != 0) {
    headerLine(t, 86, &line);
  }
  zd_TextFree(&line);
  zd_TextPrintf(t, "<line x1=\"24\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#cccccc\"/>\n",
                kHeaderHeight - 4, kSvgWidth - 24, kHeaderHeight - 4);
  if (s->count == 0) {
    zd_TextPrintf(t,
                  "<text x=\"24\" y=\"%d\" font-size=\"13\" fill=\"#555\">no numeric arrays of 2 "
                  "or more samples to plot</text>\n",
                  kHeaderHeight + 30);
  }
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
    zd_AppendXml(t, path);
    zd_TextPuts(t, "</text>\n");
  }
  if (nRest > nListed) {
    zd_TextPrintf(t, "<text x=\"36\" y=\"%d\">... and %zu more</text>\n", y + kListLine,
                  nRest - nListed);
  }
  zd_TextPuts(t, "</g>\n");
}

// ---------------------------------------------------------------- one signal

struct Layout {
  size_t rows;
  size_t columns;  // of one file
};

Layout layoutOf(const ZdArray* a) {
  const size_t rows = zd_MatrixRows(a);
  if (rows <= 1) {
    return {a->count, 1};  // a row vector is one run along its columns
  }
  return {rows, zd_MatrixCols(a)};
}

bool isEnsemble(const ZdArray* a, int nFiles) {
  return layoutOf(a).columns * static_cast<size_t>(nFiles) >= 2;
}

int panelHeight(const ZdArray* a, int nFiles) {
  return isEnsemble(a, nFiles) ? zd_kEnsemblePanelHeight : zd_kRunPanelHeight;
}

// The columns of signal `index` in every file: the source of its analysis.
bool sourceOf(const ZdPictureFile* files, int nFiles, const Signals* const* perFile, size_t index,
              ZdSignalSource* source, ZdColumnRef** refs) {
  const ZdArray* first = perFile[0]->items[index].array;
  const Layout l = layoutOf(first);
  memset(source, 0, sizeof *source);
  source->rows = l.rows;
  source->columns = l.columns * static_cast<size_t>(nFiles);
  *refs = static_cast<ZdColumnRef*>(rt_Calloc(source->columns + 1, sizeof(ZdColumnRef)));
  if (*refs == nullptr) {
    return false;
  }
  for (int f = 0; f < nFiles; f++) {
    const ZdPart* values =
        files[f].parts != nullptr ? &files[f].parts[index] : &perFile[f]->items[index].array->re;
    for (size_t c = 0; c < l.columns; c++) {
      (*refs)[static_cast<size_t>(f) * l.columns + c] = {&files[f].open->file.access, values,
                                                         c * l.rows};
    }
  }
  source->re = *refs;
  if (first->isComplex && source->columns == 1) {
    (*refs)[1] = {&files[0].open->file.access, &first->im, 0};
    source->im = &(*refs)[1];
  }
  const ZdFile* file = &files[0].open->file;
  source->time = zd_TimeAxis(file, l.rows);
  source->timeAccess = &file->access;
  return true;
}

void shapeText(const ZdArray* a, size_t columns, char* out, size_t size) {
  ZdText t;
  memset(&t, 0, sizeof t);
  zd_AppendClass(&t, a);
  zd_TextPuts(&t, " ");
  zd_AppendDims(&t, a);
  if (columns != layoutOf(a).columns) {
    zd_TextPrintf(&t, " in each file");
  }
  if (a->isComplex && columns > 1) {
    zd_TextPuts(&t, " (real parts)");
  }
  snprintf(out, size, "%s", t.failed || t.data == nullptr ? "" : t.data);
  zd_TextFree(&t);
}

// Analyses and draws the panel of signal `index` at `top`.
bool drawSignal(ZdText* t, const ZdPictureFile* files, int nFiles, const Signals* const* perFile,
                size_t index, const ZdMaking* making, const ZdSvgOptions* options,
                ZdWorkers* workers, int top, char* errorText, size_t errorSize) {
  const Signal* signal = &perFile[0]->items[index];
  const ZdFile* file = &files[0].open->file;
  ZdSignalSource source;
  ZdColumnRef* refs = nullptr;
  ZdAnalysis* a = static_cast<ZdAnalysis*>(rt_Malloc(sizeof(ZdAnalysis)));
  bool ok = a != nullptr && sourceOf(files, nFiles, perFile, index, &source, &refs);
  if (!ok) {
    zd_SetError(errorText, errorSize, "out of memory");
  }
  const ZdSignalKind kind = zd_SignalKind(file, signal->path);
  char shape[128];
  shapeText(signal->array, source.columns, shape, sizeof shape);
  ZdPanelText text;
  memset(&text, 0, sizeof text);
  text.path = signal->path;
  text.title = zd_SignalTitle(kind);
  text.valueLabel = zd_ValueLabel(kind);
  text.shape = shape;
  text.complex = signal->array->isComplex;
  text.hasTheory = zd_Theory(making, kind, &text.theoryMean, &text.theoryStd);
  text.fillSamples = kind != ZD_SIGNAL_OTHER ? zd_FillSamples(making) : 0;
  text.time = &source.time;
  text.logDensity = options->logDensity;
  source.detailStart = text.fillSamples;
  if (ok && source.columns > kMostRealisations) {
    snprintf(errorText, errorSize, "%s: %zu realisations, more than the %zu drawn", signal->path,
             source.columns, kMostRealisations);
    ok = false;
  }
  ZdError err;
  if (ok && !zd_Analyse(workers, &source, a, &err)) {
    snprintf(errorText, errorSize, "%s: %s", signal->path, err.text);
    ok = false;
  }
  if (ok) {
    if (source.columns >= 2) {
      zd_DrawEnsemblePanel(t, &text, a, top);
    } else {
      zd_DrawRunPanel(t, &text, a, top);
    }
  }
  if (a != nullptr) {
    zd_FreeAnalysis(a);
  }
  rt_Free(a);
  rt_Free(refs);
  return ok;
}

// ---------------------------------------------------------------- the picture

// Writes and empties the text; false when the output refuses it.
bool flushText(ZdOutput* out, ZdText* t, int* writeError) {
  errno = 0;
  const bool written = zd_OutputWrite(out, t->data, t->length);
  *writeError = errno;
  zd_TextTruncate(t, 0);
  return written;
}

struct Picture {
  Signals* perFile;  // nFiles of them
  const Signals** views;
  size_t nDrawn;
  size_t nRest;
  size_t nListed;
  int height;
};

bool preparePicture(const ZdPictureFile* files, int nFiles, Picture* p) {
  p->perFile = static_cast<Signals*>(rt_Calloc(static_cast<size_t>(nFiles), sizeof(Signals)));
  p->views =
      static_cast<const Signals**>(rt_Calloc(static_cast<size_t>(nFiles), sizeof(const Signals*)));
  if (p->perFile == nullptr || p->views == nullptr) {
    return false;
  }
  for (int f = 0; f < nFiles; f++) {
    p->views[f] = &p->perFile[f];
    if (f > 0 && files[f].parts != nullptr) {
      if (files[f].nParts != p->perFile[0].count) {
        return false;
      }
      continue;  // its values' places are kept in parts
    }
    if (!collectSignals(&files[f].open->file, &p->perFile[f]) ||
        p->perFile[f].count != p->perFile[0].count) {
      return false;
    }
  }
  // At most kMaxPanels signals are drawn and kMaxListed more named, so the
  // picture's size has a bound whatever the file holds. A panel is some 10
  // to 50 KB whatever it shows, so small files get fewer (one per KB of
  // file, at least two): a file of many tiny arrays cannot make a picture
  // hundreds of times its size.
  const size_t size = files[0].open->file.size;
  size_t panels = size / 1024 < kMaxPanels ? size / 1024 : kMaxPanels;
  panels = panels < 2 ? 2 : panels;
  const Signals* s = &p->perFile[0];
  p->nDrawn = s->count < panels ? s->count : panels;
  p->nRest = s->count - p->nDrawn;
  p->nListed = p->nRest < kMaxListed ? p->nRest : kMaxListed;
  const int listHeight = p->nRest == 0 ? 0
                                       : 40 + kListLine * static_cast<int>(p->nListed) +
                                             (p->nRest > p->nListed ? kListLine : 0);
  p->height = kHeaderHeight + listHeight + 10 + (s->count == 0 ? 60 : 0);
  for (size_t i = 0; i < p->nDrawn; i++) {
    p->height += panelHeight(s->items[i].array, nFiles);
  }
  return true;
}

void freePicture(Picture* p, int nFiles) {
  for (int f = 0; p->perFile != nullptr && f < nFiles; f++) {
    freeSignals(&p->perFile[f]);
  }
  rt_Free(p->perFile);
  rt_Free(p->views);
}

// The shape of a file: a line "path\tkind class dims" per array.
bool addShapeLine(void* context, const ZdArray* a, const char* path, int) {
  ZdText* t = static_cast<ZdText*>(context);
  zd_TextPuts(t, path);
  zd_TextPrintf(t, "\t%d ", static_cast<int>(a->kind));
  zd_AppendClass(t, a);
  zd_TextPuts(t, " ");
  zd_AppendDims(t, a);
  zd_TextPuts(t, "\n");
  return !t->failed;
}

// The next line of a shape from *at, without its newline, as [*line, *end).
bool nextLine(const ZdText* t, size_t* at, const char** line, size_t* length) {
  if (t->data == nullptr || *at >= t->length) {
    return false;
  }
  *line = t->data + *at;
  const char* newline = static_cast<const char*>(memchr(*line, '\n', t->length - *at));
  *length = static_cast<size_t>(newline - *line);
  *at += *length + 1;
  return true;
}

// The path and the description ("double 25001x1") of a shape line.
void splitLine(const char* line, size_t length, char* path, size_t pathSize, char* what,
               size_t whatSize) {
  const char* tab = static_cast<const char*>(memchr(line, '\t', length));
  const char* kind = static_cast<const char*>(memchr(tab, ' ', length - (tab - line)));
  snprintf(path, pathSize, "%.*s", static_cast<int>(tab - line), line);
  snprintf(what, whatSize, "%.*s", static_cast<int>(length - (kind + 1 - line)), kind + 1);
}

// The first difference of two shapes, one of them possibly at its end.
void describeDifference(const char* lineA, size_t lengthA, const char* lineB, size_t lengthB,
                        char* why, size_t size) {
  char pathA[128] = "";
  char whatA[64] = "";
  char pathB[128] = "";
  char whatB[64] = "";
  if (lineA != nullptr) {
    splitLine(lineA, lengthA, pathA, sizeof pathA, whatA, sizeof whatA);
  }
  if (lineB != nullptr) {
    splitLine(lineB, lengthB, pathB, sizeof pathB, whatB, sizeof whatB);
  }
  if (lineB == nullptr) {
    snprintf(why, size, "it has no \"%s\" (%s), which the first file holds", pathA, whatA);
  } else if (lineA == nullptr) {
    snprintf(why, size, "it holds \"%s\" (%s), which the first file has not", pathB, whatB);
  } else if (strcmp(pathA, pathB) == 0) {
    snprintf(why, size, "\"%s\" is %s where the first file's is %s", pathB, whatB, whatA);
  } else {
    snprintf(why, size, "it holds \"%s\" (%s) where the first file holds \"%s\" (%s)", pathB, whatB,
             pathA, whatA);
  }
}

}  // namespace

bool zd_SameShape(const ZdFile* first, const ZdFile* other, char* why, size_t size) {
  ZdText a;
  ZdText b;
  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  bool same = zd_WalkArrays(first, addShapeLine, &a) == ZD_WALK_DONE &&
              zd_WalkArrays(other, addShapeLine, &b) == ZD_WALK_DONE;
  if (!same) {
    snprintf(why, size, "out of memory");
  }
  size_t atA = 0;
  size_t atB = 0;
  while (same) {
    const char* lineA = nullptr;
    const char* lineB = nullptr;
    size_t lengthA = 0;
    size_t lengthB = 0;
    const bool moreA = nextLine(&a, &atA, &lineA, &lengthA);
    const bool moreB = nextLine(&b, &atB, &lineB, &lengthB);
    if (!moreA && !moreB) {
      break;
    }
    if (moreA && moreB && lengthA == lengthB && memcmp(lineA, lineB, lengthA) == 0) {
      continue;
    }
    same = false;
    describeDifference(moreA ? lineA : nullptr, lengthA, moreB ? lineB : nullptr, lengthB, why,
                       size);
  }
  zd_TextFree(&a);
  zd_TextFree(&b);
  return same;
}

bool zd_TakeFurtherFile(ZdPictureFile* file, ZdOpenFile* open, ZdMaking* making) {
  ZdMaking further;
  zd_ReadMaking(&open->file, &further);
  zd_AddMaking(making, &further);
  if (!open->atOffsets || open->file.nUnreadable != 0) {
    return true;  // kept whole: a file in memory, or one with messages to come
  }
  Signals s;
  if (!collectSignals(&open->file, &s)) {
    freeSignals(&s);
    return false;
  }
  ZdPart* parts = static_cast<ZdPart*>(rt_Calloc(s.count + 1, sizeof(ZdPart)));
  bool inFile = parts != nullptr;
  for (size_t i = 0; inFile && i < s.count; i++) {
    parts[i] = s.items[i].array->re;
    inFile = parts[i].bytes == nullptr;  // values in memory go with the structure
  }
  const size_t count = s.count;
  freeSignals(&s);
  if (!inFile) {
    rt_Free(parts);
    return parts != nullptr;
  }
  file->parts = parts;
  file->nParts = count;
  zd_LetStructureGo(open);
  return true;
}

void zd_FreePictureFile(ZdPictureFile* file) {
  rt_Free(file->parts);
  file->parts = nullptr;
  file->nParts = 0;
}

bool zd_WriteSvg(ZdOutput* out, const ZdPictureFile* files, int nFiles, const ZdMaking* making,
                 const ZdSvgOptions* options, ZdWorkers* workers, char* errorText,
                 size_t errorSize) {
  Picture p;
  memset(&p, 0, sizeof p);
  ZdText t;
  memset(&t, 0, sizeof t);
  bool ok = preparePicture(files, nFiles, &p);
  if (!ok) {
    zd_SetError(errorText, errorSize, "out of memory");
  }
  bool writeFailed = false;
  int writeError = 0;  // errno of the write that failed
  if (ok) {
    drawHeader(&t, files, nFiles, &p.perFile[0], making, p.height);
    writeFailed = !t.failed && !flushText(out, &t, &writeError);
  }
  int top = kHeaderHeight;
  // Panels go out one by one so the text buffer stays small.
  for (size_t i = 0; ok && i < p.nDrawn && !t.failed && !writeFailed; i++) {
    ok = drawSignal(&t, files, nFiles, p.views, i, making, options, workers, top, errorText,
                    errorSize);
    top += panelHeight(p.perFile[0].items[i].array, nFiles);
    writeFailed = ok && !t.failed && !flushText(out, &t, &writeError);
  }
  if (ok && !t.failed && !writeFailed) {
    drawList(&t, p.perFile[0].items + p.nDrawn, p.nRest, p.nListed, top);
    zd_TextPuts(&t, "</svg>\n");
    writeFailed = !t.failed && !flushText(out, &t, &writeError);
  }
  if (ok && t.failed) {
    zd_SetError(errorText, errorSize, "out of memory");
    ok = false;
  } else if (ok && writeFailed) {
    snprintf(errorText, errorSize, "cannot write the picture%s%s", writeError != 0 ? ": " : "",
             writeError != 0 ? strerror(writeError) : "");
    ok = false;
  }
  zd_TextFree(&t);
  freePicture(&p, nFiles);
  return ok;
}
