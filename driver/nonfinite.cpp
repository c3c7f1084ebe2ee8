// Non-finite constants, and the count of the logged values that are not
// finite.
//
// rtInf, rtMinusInf and rtNaN are built once at start-up from their bit
// patterns, field by field, in the host's own byte order, so that they hold
// the same values on either byte order. Nothing of the run reads them: the
// logging tells a run without end by its final time alone (std::isinf).
//
// A model made with values it cannot mean (a gain of 1e308) computes
// infinities and NaNs. They are written as computed; the run says so in one
// line on standard error, counting them over what the file holds and
// naming the time of the first. The logging counts them where the rows
// pass anyway (logging/nonfinite.cpp); a logging point's sample k is that
// of step k, at the time the timing engine gives tick k: tStart + k x step.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "logging/logging.h"
#include "model/model.h"
#include "platform/platform.h"
#include "sim/sim.h"

double rtInf = 0.0;
double rtMinusInf = 0.0;
double rtNaN = 0.0;

namespace {

// An IEEE double from its sign, 11-bit exponent and the two halves of its
// 52-bit fraction; the words are stored in the host's order.
void putDouble(double* slot, uint32_t sign, uint32_t exponent, uint32_t fracHigh, uint32_t fracLow,
               bool littleEndian) {
  const uint32_t highWord = (sign << 31) | (exponent << 20) | (fracHigh & 0xFFFFFu);
  uint32_t words[2];
  words[littleEndian ? 1 : 0] = highWord;
  words[littleEndian ? 0 : 1] = fracLow;
  std::memcpy(slot, words, sizeof words);
}

// An IEEE single in the first 4 bytes of the slot; the other 4 keep what they held.
void putSingle(double* slot, uint32_t sign, uint32_t exponent, uint32_t fraction) {
  const uint32_t word = (sign << 31) | (exponent << 23) | (fraction & 0x7FFFFFu);
  std::memcpy(slot, &word, sizeof word);
}

}  // namespace

void rt_SetupNonFinites(int realSize) {
  const bool littleEndian = rt_HostIsLittleEndian();
  if (realSize == 8) {
    putDouble(&rtInf, 0, 0x7FF, 0, 0, littleEndian);
    putDouble(&rtMinusInf, 1, 0x7FF, 0, 0, littleEndian);             // rtInf with the sign set
    putDouble(&rtNaN, 0, 0x7FF, 0xFFFFF, 0xFFFFFFFFu, littleEndian);  // every fraction bit set
  } else if (realSize == 4) {
    putSingle(&rtInf, 0, 0xFF, 0);
    putSingle(&rtMinusInf, 1, 0xFF, 0);
    putSingle(&rtNaN, 0, 0xFF, 0x7FFFFF);
  } else {
    std::fprintf(stderr, "Unable to initialize rtInf, rtMinusInf and rtNaN\n");
    std::exit(1);
  }
}

void rt_CountNonFinite(const SimModel* model, NonFiniteCount* count) {
  count->values = 0;
  count->firstTime = 0.0;
  count->firstSignal[0] = '\0';
  const StructLogVariable* points[2] = {modelStates.outputLogVar, modelStates.noiseLogVar};
  for (const StructLogVariable* point : points) {
    if (point == nullptr) continue;
    for (const LogVariable* v = point->signals.values; v != nullptr; v = v->next) {
      int64_t row = 0;
      const int64_t found = log_NonFiniteRows(v, &row);
      if (found == 0) continue;
      const double time = model->tStart + static_cast<double>(row) * model->stepSize;
      if (count->values == 0 || time < count->firstTime) {
        count->firstTime = time;
        std::snprintf(count->firstSignal, sizeof count->firstSignal, "%s", point->name);
      }
      count->values += found;
    }
  }
}

void rt_ReportNonFinite(const NonFiniteCount* count) {
  if (count->values == 0) return;
  std::fprintf(stderr,
               "trelvane: %" PRId64
               " logged value%s not finite (NaN or infinite), the first at "
               "t = %.10g s in %s; the file holds them as computed\n",
               count->values, count->values == 1 ? " is" : "s are", count->firstTime,
               count->firstSignal);
}