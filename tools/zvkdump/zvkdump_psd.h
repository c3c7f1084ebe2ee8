// A compact FFT and the Welch estimate of a power spectral density, for the
// picture's spectrum plots.
#ifndef ZVKDUMP_PSD_H
#define ZVKDUMP_PSD_H

#include <cstddef>

// In-place discrete Fourier transform, X(k) = sum x(j) e^(-2 pi i jk/n), of n
// complex values; n must be a power of two (1 included).
void zd_Fft(double* re, double* im, size_t n);

// What the periodograms of segments of length L (a power of two, at least
// 4, at most ZD_MOST_SEGMENT) need, computed once: the twiddles of the FFT
// (the very values zd_Fft computes stage by stage) and the periodic Hann
// window with its power.
enum { ZD_MOST_SEGMENT = 1024 };

struct ZdSpectrumPlan {
  size_t length;
  double cosines[ZD_MOST_SEGMENT / 2];
  double sines[ZD_MOST_SEGMENT / 2];
  double window[ZD_MOST_SEGMENT];
  double windowPower;  // the sum of the window's squares
};

// false when L is no power of two from 4 to ZD_MOST_SEGMENT.
bool zd_SpectrumPlan(ZdSpectrumPlan* plan, size_t L);

// The periodogram |X(k)|^2, k = 0 .. L/2, of one segment x[0, L) with its
// mean removed and the window applied; false (periodogram untouched) when
// the segment holds a value that is not finite. `work` holds 2 L doubles.
bool zd_Periodogram(const ZdSpectrumPlan* plan, const double* x, double* work, double* periodogram);

// The one-sided density from the sum of `segments` periodograms, in units
// of x squared per unit of sampleRate: psd[k] for k = 0 .. L/2, at the
// frequencies k * sampleRate / L.
void zd_PsdFromSum(const ZdSpectrumPlan* plan, const double* sum, size_t segments,
                   double sampleRate, double* psd);

// Welch's estimate of the one-sided power spectral density of x[0, n):
// segments of length L (a power of two, at least 4) overlapping by half,
// each with its mean removed and a Hann window applied, periodograms
// averaged in segment order. psd receives L/2 + 1 values, in units of x
// squared per unit of sampleRate, for the frequencies k * sampleRate / L.
// Segments holding a non-finite value are left out. Returns the number of
// segments averaged (0 when none could be, or when memory ran out: then psd
// is untouched).
size_t zd_WelchPsd(const double* x, size_t n, double sampleRate, size_t L, double* psd);

#endif
