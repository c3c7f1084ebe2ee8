// Progress line for long runs.
//
// Shown on standard error only when it is a terminal, so piped and scripted
// output stays exactly as it is. The run loop pays one increment and one
// comparison per step; the wall clock is read only when the step count
// reaches the next check point, which is placed about a quarter of a second
// ahead from the rate measured so far. The line is redrawn in place with a
// carriage return and erased before the end-of-run messages. It is fitted
// to the terminal's width (80 columns when the width cannot be told) and
// kept one column short of it, so it never wraps and leaves no stale line:
// the parts that matter least (the rate, then the times) are dropped first.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "platform/platform.h"

namespace {

const double checkIntervalSeconds = 0.25;
const long long firstCheckSteps = 1024;
const int fallbackColumns = 80;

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

// The rate in steps per second with a unit prefix: "950 steps/s",
// "12.3 k steps/s", "9.3 M steps/s".
void formatRate(char* out, size_t size, double rate) {
  if (!(rate < 999.5)) {
    const char* const prefixes[] = {"k", "M", "G"};
    double scaled = rate / 1000.0;
    int unit = 0;
    while (unit < 2 && !(scaled < 999.95)) {
      scaled /= 1000.0;
      ++unit;
    }
    std::snprintf(out, size, "%.1f %s steps/s", scaled, prefixes[unit]);
  } else {
    std::snprintf(out, size, "%.0f steps/s", rate > 0.0 ? rate : 0.0);
  }
}

// The fullest of `count` candidates that fits `limit` columns into out[size];
// the shortest is cut when even it does not. Returns the length written.
int fitted(char* out, size_t size, int limit, const char (*candidates)[160], int count) {
  int chosen = count - 1;
  for (int i = 0; i < count; ++i) {
    if (std::strlen(candidates[i]) <= static_cast<size_t>(limit)) {
      chosen = i;
      break;
    }
  }
  size_t length = std::strlen(candidates[chosen]);
  if (length > static_cast<size_t>(limit)) length = static_cast<size_t>(limit);
  if (length > size - 1) length = size - 1;
  std::memcpy(out, candidates[chosen], length);
  out[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace

int rt_ProgressFormat(char* out, size_t size, int columns, double t, double tFinal, double rate,
                      double secondsLeft) {
  if (size == 0) return 0;
  out[0] = '\0';
  const int limit = (columns > 0 ? columns : fallbackColumns) - 1;
  if (limit < 1) return 0;
  char rateText[32];
  formatRate(rateText, sizeof rateText, rate);
  char candidates[4][160];
  int numCandidates;
  if (tFinal > 0.0) {
    char left[32];
    formatDuration(left, sizeof left, secondsLeft);
    const double percent = 100.0 * t / tFinal;
    std::snprintf(candidates[0], sizeof candidates[0], "  t = %.4f / %.4f s  %5.1f %%  %s  %s left",
                  t, tFinal, percent, rateText, left);
    std::snprintf(candidates[1], sizeof candidates[1], "  t = %.4f / %.4f s  %5.1f %%  %s left", t,
                  tFinal, percent, left);
    std::snprintf(candidates[2], sizeof candidates[2], "  %5.1f %%  %s left", percent, left);
    std::snprintf(candidates[3], sizeof candidates[3], "  %5.1f %%", percent);
    numCandidates = 4;
  } else {
    std::snprintf(candidates[0], sizeof candidates[0], "  t = %.4f s  %s", t, rateText);
    std::snprintf(candidates[1], sizeof candidates[1], "  t = %.4f s", t);
    numCandidates = 2;
  }
  return fitted(out, size, limit, candidates, numCandidates);
}

int rt_ProgressFormatRuns(char* out, size_t size, int columns, long long done, long long total,
                          double rate, double secondsLeft) {
  if (size == 0) return 0;
  out[0] = '\0';
  const int limit = (columns > 0 ? columns : fallbackColumns) - 1;
  if (limit < 1) return 0;
  char left[32];
  formatDuration(left, sizeof left, secondsLeft);
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / total : 0.0;
  char candidates[4][160];
  std::snprintf(candidates[0], sizeof candidates[0],
                "  %lld / %lld runs  %5.1f %%  %.0f runs/s  %s left", done, total, percent,
                rate > 0.0 ? rate : 0.0, left);
  std::snprintf(candidates[1], sizeof candidates[1], "  %lld / %lld runs  %5.1f %%  %s left", done,
                total, percent, left);
  std::snprintf(candidates[2], sizeof candidates[2], "  %5.1f %%  %s left", percent, left);
  std::snprintf(candidates[3], sizeof candidates[3], "  %5.1f %%", percent);
  return fitted(out, size, limit, candidates, 4);
}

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

  const double secondsLeft =
      simulatedRate > 0.0 && meter->tFinal > 0.0 ? (meter->tFinal - t) / simulatedRate : -1.0;
  const int columns = rt_StderrColumns();
  char line[160];
  const int length =
      rt_ProgressFormat(line, sizeof line, columns, t, meter->tFinal, rate, secondsLeft);
  if (length == 0) return;
  const int limit = (columns > 0 ? columns : fallbackColumns) - 1;
  // Pad with blanks over what a longer earlier line left on screen.
  // Never past the width: a line that shrank with the terminal is not padded out.
  int pad = meter->lineLength > length ? meter->lineLength - length : 0;
  if (length + pad > limit) pad = limit - length;
  std::fprintf(stderr, "\r%s%*s", line, pad, "");
  meter->lineLength = length + pad;
}

void rt_ProgressErase(ProgressMeter* meter) {
  if (meter->lineLength == 0) return;
  std::fprintf(stderr, "\r%*s\r", meter->lineLength, "");
  meter->lineLength = 0;
}
