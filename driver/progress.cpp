// Progress line for long runs.
//
// Shown on standard error only when it is a terminal, so piped and scripted
// output stays exactly as it is. The run loop pays one increment and one
// comparison per step; the wall clock is read only when the step count
// reaches the next check point, which is placed about a quarter of a second
// ahead from the rate measured so far. The line is redrawn in place with a
// carriage return and erased before the end-of-run messages.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"

namespace {

const double checkIntervalSeconds = 0.25;
const long long firstCheckSteps = 1024;

double wallSeconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void formatDuration(char* out, size_t size, double seconds) {
  if (!(seconds >= 0.0) || seconds > 359999.0) {
    std::snprintf(out, size, "--:--");
    return;
  }
  const long whole = static_cast<long>(seconds + 0.5);
  if (whole >= 3600) {
    std::snprintf(out, size, "%ld:%02ld:%02ld", whole / 3600, (whole / 60) % 60, whole % 60);
  } else {
    std::snprintf(out, size, "%ld:%02ld", whole / 60, whole % 60);
  }
}

}  // namespace

void rt_ProgressStart(ProgressMeter* meter, double tFinal, int enabled, double showAfterSeconds) {
  std::memset(meter, 0, sizeof *meter);
  meter->enabled = enabled;
  meter->tFinal = tFinal;
  meter->showAfterSeconds = showAfterSeconds;
  meter->startSeconds = wallSeconds();
  meter->lastCheckSeconds = meter->startSeconds;
  // A disabled meter never reaches its check point.
  meter->nextCheckStep = enabled ? firstCheckSteps : static_cast<long long>(~0ull >> 1);
}

void rt_ProgressCheck(ProgressMeter* meter, double t) {
  const double now = wallSeconds();
  const double sinceLast = now - meter->lastCheckSeconds;
  const long long stepsSinceLast = meter->steps - meter->lastCheckSteps;
  const double rate = sinceLast > 0.0 ? stepsSinceLast / sinceLast : 0.0;
  const double simulatedRate = sinceLast > 0.0 ? (t - meter->lastCheckTime) / sinceLast : 0.0;
  meter->lastCheckSeconds = now;
  meter->lastCheckSteps = meter->steps;
  meter->lastCheckTime = t;

  // Next check about a quarter of a second ahead, never fewer than 1024 steps on.
  long long ahead =
      rate > 0.0 ? static_cast<long long>(rate * checkIntervalSeconds) : firstCheckSteps;
  if (ahead < firstCheckSteps) ahead = firstCheckSteps;
  meter->nextCheckStep = meter->steps + ahead;

  if (now - meter->startSeconds < meter->showAfterSeconds) return;

  char line[160];
  int length;
  if (meter->tFinal > 0.0 && meter->tFinal != -1.0) {
    const double fraction = t / meter->tFinal;
    char left[32];
    formatDuration(left, sizeof left,
                   simulatedRate > 0.0 ? (meter->tFinal - t) / simulatedRate : -1.0);
    length =
        std::snprintf(line, sizeof line, "  t = %.4f / %.4f s  %5.1f %%  %.0f steps/s  %s left", t,
                      meter->tFinal, 100.0 * fraction, rate, left);
  } else {
    length = std::snprintf(line, sizeof line, "  t = %.4f s  %.0f steps/s", t, rate);
  }
  if (length < 0) return;
  if (length >= static_cast<int>(sizeof line)) length = static_cast<int>(sizeof line) - 1;
  // Pad with blanks over what a longer earlier line left on screen.
  const int pad = meter->lineLength > length ? meter->lineLength - length : 0;
  std::fprintf(stderr, "\r%s%*s", line, pad, "");
  meter->lineLength = length + pad;
}

void rt_ProgressErase(ProgressMeter* meter) {
  if (meter->lineLength == 0) return;
  std::fprintf(stderr, "\r%*s\r", meter->lineLength, "");
  meter->lineLength = 0;
}
