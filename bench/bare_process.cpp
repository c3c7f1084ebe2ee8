// The bare loop as a whole process: the model's arithmetic written out in
// one loop into flat arrays, then one file of a given size written with the
// values, for run_process.sh to time against the program itself.
//
// The loop is the one of step_bench.cpp (whose first steps are compared bit
// for bit with what the program logs): its own Schrage uniform and polar
// Gaussian, the 101-tap transposed-form update, the 50-sample delay line,
// one store per logged value and the time into a 1000-row ring. The file
// holds the two value arrays and the ring and is padded with zeros to the
// byte count given, the size of the program's result file for the same
// final time, so both processes write as many bytes.
//
// Usage: trelvane_bare <finaltime> <bytes> <path>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bare_draws.h"
#include "model/model.h"

namespace {

const int kTimeRows = 1000;
const double kGain = 0.7071067811865476;
const double kStepSize = 0.0002;
const int kDelayLength = 50;
const int kTaps = 101;

void runBareLoop(long steps, double* output, double* noise, double* time) {
  double taps[kTaps];
  std::memcpy(taps, modelParams.filterNum, sizeof taps);
  double z[kTaps] = {};
  double delay[kDelayLength + 1] = {};
  int delayIndex = kDelayLength - 1;
  int pulseCounter = 0;
  uint32_t seed1 = 41u << 16;
  uint32_t seed2 = 41u << 16;
  double noise1 = bareGaussian(&seed1);
  double noise2 = bareGaussian(&seed2);
  double tick = 0.0;
  double t = 0.0;
  int timeRow = 0;
  for (long k = 0; k < steps; ++k) {
    const double weight1 = kGain * noise1 + 0.0;
    const double delayed = delay[delayIndex];
    const double pulse = (pulseCounter < 1 && pulseCounter >= 0) ? 1.0 : 0.0;
    pulseCounter = pulseCounter < 1 ? pulseCounter + 1 : 0;
    const double filtered = pulse * taps[0] + z[0];
    for (int j = 0; j < kTaps - 1; ++j) z[j] = z[j + 1] + pulse * taps[j + 1];
    const double weight2 = kGain * noise2 + 0.0;
    output[k] = (weight1 * delayed) + (filtered * weight2);
    noise[k] = weight2;
    time[timeRow] = t;
    if (++timeRow == kTimeRows) timeRow = 0;
    noise1 = bareGaussian(&seed1) * 1.0 + 0.0;
    delay[delayIndex] = pulse;
    if (++delayIndex >= kDelayLength) delayIndex -= kDelayLength;
    noise2 = bareGaussian(&seed2) * 1.0 + 0.0;
    tick += 1.0;
    t = tick * kStepSize + 0.0;
  }
}

bool writeAll(FILE* file, const void* data, size_t bytes) {
  return bytes == 0 || std::fwrite(data, 1, bytes, file) == bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: trelvane_bare <finaltime> <bytes> <path>\n");
    return 1;
  }
  const double tf = std::strtod(argv[1], nullptr);
  const long long fileBytes = std::strtoll(argv[2], nullptr, 10);
  // The program's step count: the loop up to the final time, plus the final step.
  const long steps = static_cast<long>(tf / kStepSize + 0.5) + 1;
  if (!(tf >= 0.0) || steps < 1 || fileBytes < 0) {
    std::fprintf(stderr, "trelvane_bare: bad arguments\n");
    return 1;
  }
  double* output = static_cast<double*>(std::malloc(static_cast<size_t>(steps) * sizeof(double)));
  double* noise = static_cast<double*>(std::malloc(static_cast<size_t>(steps) * sizeof(double)));
  double* time = static_cast<double*>(std::calloc(kTimeRows, sizeof(double)));
  if (output == nullptr || noise == nullptr || time == nullptr) {
    std::fprintf(stderr, "trelvane_bare: out of memory\n");
    return 1;
  }
  runBareLoop(steps, output, noise, time);

  FILE* file = std::fopen(argv[3], "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "trelvane_bare: cannot create %s\n", argv[3]);
    return 1;
  }
  const size_t arrays = static_cast<size_t>(steps) * sizeof(double);
  size_t left = static_cast<size_t>(fileBytes);
  bool ok = true;
  const void* parts[3] = {output, noise, time};
  const size_t sizes[3] = {arrays, arrays, kTimeRows * sizeof(double)};
  for (int i = 0; i < 3 && ok; ++i) {
    const size_t n = sizes[i] < left ? sizes[i] : left;
    ok = writeAll(file, parts[i], n);
    left -= n;
  }
  static const char zeros[4096] = {};
  while (ok && left > 0) {
    const size_t n = left < sizeof zeros ? left : sizeof zeros;
    ok = writeAll(file, zeros, n);
    left -= n;
  }
  if (std::fclose(file) != 0) ok = false;
  std::free(output);
  std::free(noise);
  std::free(time);
  if (!ok) {
    std::fprintf(stderr, "trelvane_bare: write failed\n");
    return 1;
  }
  return 0;
}
