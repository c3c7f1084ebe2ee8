// Iterative radix-2 FFT (bit-reversal permutation, then butterflies with
// twiddles computed per stage from cos and sin directly, so that rounding
// does not build up along a stage) and Welch's method on top of it.
//
// A spectrum plan computes the twiddles of the largest stage once: the
// twiddle k of a stage of `length` is entry k * (L / length) of the table,
// the same double, since -2 pi k / length and -2 pi (k L / length) / L
// differ by exact scalings by powers of two only. So a periodogram through
// a plan is the very one zd_Fft gives, at a fraction of its cost.
#include "zvkdump_psd.h"

#include <cmath>
#include <cstdlib>

namespace {

const double kPi = 3.14159265358979323846;

void bitReverse(double* re, double* im, size_t n) {
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) {
      j ^= bit;
    }
    j |= bit;
    if (i < j) {
      double t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
}

// One stage's butterflies with the twiddle of index k, wr + i wi.
void butterflies(double* re, double* im, size_t n, size_t length, size_t k, double wr, double wi) {
  const size_t half = length / 2;
  for (size_t start = 0; start < n; start += length) {
    const size_t a = start + k;
    const size_t b = a + half;
    const double xr = re[b] * wr - im[b] * wi;
    const double xi = re[b] * wi + im[b] * wr;
    re[b] = re[a] - xr;
    im[b] = im[a] - xi;
    re[a] += xr;
    im[a] += xi;
  }
}

double twiddleAngle(size_t k, size_t length) {
  return -2.0 * kPi * static_cast<double>(k) / static_cast<double>(length);
}

// The FFT of L values through the plan's twiddles.
void planFft(const ZdSpectrumPlan* plan, double* re, double* im) {
  const size_t n = plan->length;
  bitReverse(re, im, n);
  for (size_t length = 2; length <= n; length <<= 1) {
    const size_t stride = n / length;
    for (size_t k = 0; k < length / 2; k++) {
      butterflies(re, im, n, length, k, plan->cosines[k * stride], plan->sines[k * stride]);
    }
  }
}

}  // namespace

void zd_Fft(double* re, double* im, size_t n) {
  bitReverse(re, im, n);
  for (size_t length = 2; length <= n; length <<= 1) {
    for (size_t k = 0; k < length / 2; k++) {
      const double angle = twiddleAngle(k, length);
      butterflies(re, im, n, length, k, std::cos(angle), std::sin(angle));
    }
  }
}

bool zd_SpectrumPlan(ZdSpectrumPlan* plan, size_t L) {
  if (L < 4 || L > ZD_MOST_SEGMENT || (L & (L - 1)) != 0) {
    return false;
  }
  plan->length = L;
  for (size_t k = 0; k < L / 2; k++) {
    const double angle = twiddleAngle(k, L);
    plan->cosines[k] = std::cos(angle);
    plan->sines[k] = std::sin(angle);
  }
  plan->windowPower = 0.0;
  for (size_t j = 0; j < L; j++) {
    // The periodic Hann window, whose half-overlapped copies add up evenly.
    plan->window[j] =
        0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(j) / static_cast<double>(L));
    plan->windowPower += plan->window[j] * plan->window[j];
  }
  return true;
}

bool zd_Periodogram(const ZdSpectrumPlan* plan, const double* x, double* work,
                    double* periodogram) {
  const size_t L = plan->length;
  double mean = 0.0;
  for (size_t j = 0; j < L; j++) {
    if (!std::isfinite(x[j])) {
      return false;
    }
    mean += x[j];
  }
  if (!std::isfinite(mean)) {
    return false;
  }
  mean /= static_cast<double>(L);
  double* re = work;
  double* im = work + L;
  for (size_t j = 0; j < L; j++) {
    re[j] = (x[j] - mean) * plan->window[j];
    im[j] = 0.0;
  }
  planFft(plan, re, im);
  for (size_t k = 0; k <= L / 2; k++) {
    periodogram[k] = re[k] * re[k] + im[k] * im[k];
  }
  return true;
}

void zd_PsdFromSum(const ZdSpectrumPlan* plan, const double* sum, size_t segments,
                   double sampleRate, double* psd) {
  const size_t L = plan->length;
  // One-sided: every frequency but 0 and the Nyquist frequency counts twice.
  const double scale = 1.0 / (sampleRate * plan->windowPower * static_cast<double>(segments));
  for (size_t k = 0; k <= L / 2; k++) {
    psd[k] = sum[k] * scale * (k == 0 || k == L / 2 ? 1.0 : 2.0);
  }
}

size_t zd_WelchPsd(const double* x, size_t n, double sampleRate, size_t L, double* psd) {
  ZdSpectrumPlan* plan = static_cast<ZdSpectrumPlan*>(malloc(sizeof(ZdSpectrumPlan)));
  double* work = static_cast<double*>(malloc(sizeof(double) * (3 * L + L / 2 + 2)));
  size_t used = 0;
  if (plan != nullptr && work != nullptr && n >= L && sampleRate > 0.0 &&
      zd_SpectrumPlan(plan, L)) {
    double* periodogram = work + 2 * L;
    double* sum = periodogram + L / 2 + 1;
    for (size_t k = 0; k <= L / 2; k++) {
      sum[k] = 0.0;
    }
    for (size_t start = 0; start + L <= n; start += L / 2) {
      if (zd_Periodogram(plan, x + start, work, periodogram)) {
        for (size_t k = 0; k <= L / 2; k++) {
          sum[k] += periodogram[k];
        }
        used++;
      }
    }
    if (used != 0) {
      zd_PsdFromSum(plan, sum, used, sampleRate, psd);
    }
  }
  free(plan);
  free(work);
  return used;
}
