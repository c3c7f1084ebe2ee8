// A compact FFT and the Welch estimate of a power spectral density, for the
// picture's spectrum plots.
#ifndef ZVKDUMP_PSD_H
#define ZVKDUMP_PSD_H

#include <cstddef>

// In-place discrete Fourier transform, X(k) = sum x(j) e^(-2 pi i jk/n), of n
// complex values; n must be a power of two (1 included).
void zd_Fft(double* re, double* im, size_t n);

// Welch's estimate of the one-sided power spectral density of x[0, n):
// segments of length L (a power of two, at least 4) overlapping by half,
// each with its mean removed and a Hann window applied, periodograms
// averaged. psd receives L/2 + 1 values, in units of x squared per unit of
// sampleRate, for the frequencies k * sampleRate / L. Segments holding a
// non-finite value are left out. Returns the number of segments averaged (0
// when none could be, or when memory ran out: then psd is untouched).
size_t zd_WelchPsd(const double* x, size_t n, double sampleRate, size_t L, double* psd);

#endif
