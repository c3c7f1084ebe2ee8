// Iterative radix-2 FFT (bit-reversal permutation, then butterflies with
// twiddles computed per stage from cos and sin directly, so that rounding
// does not build up along a stage) and Welch's method on top of it.
#include "zvkdump_psd.h"

#include <cmath>
#include <cstdlib>

void zd_Fft(double* re, double* im, size_t n) {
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
  const double pi = 3.14159265358979323846;
  for (size_t length = 2; length <= n; length <<= 1) {
    const size_t half = length / 2;
    for (size_t k = 0; k < half; k++) {
      const double angle = -2.0 * pi * static_cast<double>(k) / static_cast<double>(length);
      const double wr = std::cos(angle);
      const double wi = std::sin(angle);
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
  }
}

size_t zd_WelchPsd(const double* x, size_t n, double sampleRate, size_t L, double* psd) {
  if (L < 4 || (L & (L - 1)) != 0 || n < L || !(sampleRate > 0.0)) {
    return 0;
  }
  double* work = static_cast<double*>(malloc(sizeof(double) * (3 * L + L / 2 + 1)));
  if (work == nullptr) {
    return 0;
  }
  double* window = work;
  double* re = work + L;
  double* im = work + 2 * L;
  double* sum = work + 3 * L;
  const double pi = 3.14159265358979323846;
  double windowPower = 0.0;
  for (size_t j = 0; j < L; j++) {
    // The periodic Hann window, whose half-overlapped copies add up evenly.
    window[j] = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(j) / static_cast<double>(L));
    windowPower += window[j] * window[j];
  }
  for (size_t k = 0; k <= L / 2; k++) {
    sum[k] = 0.0;
  }
  size_t used = 0;
  for (size_t start = 0; start + L <= n; start += L / 2) {
    double mean = 0.0;
    bool finite = true;
    for (size_t j = 0; j < L && finite; j++) {
      finite = std::isfinite(x[start + j]);
      mean += x[start + j];
    }
    if (!finite || !std::isfinite(mean)) {
      continue;
    }
    mean /= static_cast<double>(L);
    for (size_t j = 0; j < L; j++) {
      re[j] = (x[start + j] - mean) * window[j];
      im[j] = 0.0;
    }
    zd_Fft(re, im, L);
    for (size_t k = 0; k <= L / 2; k++) {
      sum[k] += re[k] * re[k] + im[k] * im[k];
    }
    used++;
  }
  if (used != 0) {
    // One-sided: every frequency but 0 and the Nyquist frequency counts twice.
    const double scale = 1.0 / (sampleRate * windowPower * static_cast<double>(used));
    for (size_t k = 0; k <= L / 2; k++) {
      psd[k] = sum[k] * scale * (k == 0 || k == L / 2 ? 1.0 : 2.0);
    }
  }
  free(work);
  return used;
}
