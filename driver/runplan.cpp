// The run's setup: what it is made with, and for -run K the stretches of
// the uniform generator's cycle that its two random sources take.
//
// The cycle has N = 2^31 - 2 states. A run of n steps draws V = n + 1
// Gaussian values from each source, each value 2 uniform draws per polar
// attempt and 4/pi attempts on average: 8 V / pi, about 2.55 V, draws. A
// stretch is L = 2 floor(7 V / 5) + 256 draws, room for 1.4 V + 128
// attempts; that V values need more is below 10^-30 for every V (a
// negative binomial tail, largest near V = 740). Source 1 of run K starts
// 2 (K - 1) L draws past its prepared seed, source 2 (2 K - 1) L past its
// own, and each uses the states after its start, at most L of them. K is
// accepted only when the 2 K stretches of runs 1 ... K are pairwise
// disjoint on the cycle: with equal prepared seeds they lie end to end and
// fit while 2 K L <= N; with different ones the second seed's place on the
// cycle is found (a discrete logarithm) and every pair of stretches is
// checked. After the run, each source's draws are found the same way from
// its first and last state, so the check is exact on every path (single
// steps, blocks, threads) and costs nothing while the run goes on. It
// cannot be fooled by a lap: one lap of the cycle holds 843,314,943
// accepted attempts (for either pairing of its draws), far more values than
// a run that its file can hold (at most 2^28 steps) draws, so no source
// makes the N draws that would bring it back to where it started.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decimal/decimal.h"
#include "driver/driver.h"
#include "model/model.h"
#include "sim/sim.h"

RunSetup runSetup;
uint64_t rtStretchOverride = 0;

namespace {

const char* const modelName = "trelvane";
const char* const defaultResultFile = "trelvane.zvk";
const uint64_t kCycle = rtUniformCycle;

// True when stretches of L draws starting `apart` draws apart (mod N)
// share no state: each covers the L states after its start.
bool disjoint(uint64_t apart, uint64_t stretch) {
  return apart >= stretch && apart <= kCycle - stretch;
}

void refuseRun(const char* runText, const char* reason) {
  std::fprintf(stderr, "%s: -run \"%s\": %s\n", modelName, runText, reason);
}

}  // namespace

uint64_t rt_RunStretch(uint64_t steps) {
  if (steps == 0 || steps >= kCycle) return UINT64_MAX;
  const uint64_t values = steps + 1;
  const uint64_t stretch = 2 * (7 * values / 5) + 256;
  return stretch > kCycle ? UINT64_MAX : stretch;
}

uint64_t rt_LargestRun(uint64_t stretch, uint64_t offset, uint64_t limit) {
  if (stretch == 0 || stretch > kCycle / 2) return 0;
  offset %= kCycle;
  // Adding run k adds the pairs whose runs lie k - 1 apart: source 1 with
  // source 1 and source 2 with source 2, 2 (k - 1) L apart, and source 2
  // of one run with source 1 of the other, offset + L +- 2 (k - 1) L apart;
  // each is kept modulo N as it grows by 2 L. 2 k disjoint stretches need
  // 2 k L states at least.
  const uint64_t twoStretches = 2 * stretch % kCycle;
  uint64_t twice = 0;                            // 2 (k - 1) L mod N
  uint64_t ahead = (offset + stretch) % kCycle;  // offset + L + 2 (k - 1) L mod N
  uint64_t behind = ahead;                       // offset + L - 2 (k - 1) L mod N
  for (uint64_t k = 1; k <= limit; ++k) {
    if (2 * k * stretch > kCycle) return k - 1;
    if ((k > 1 && !disjoint(twice, stretch)) || !disjoint(ahead, stretch) ||
        !disjoint(behind, stretch)) {
      return k - 1;
    }
    twice = twice + twoStretches >= kCycle ? twice + twoStretches - kCycle : twice + twoStretches;
    ahead = ahead + twoStretches >= kCycle ? ahead + twoStretches - kCycle : ahead + twoStretches;
    behind = behind >= twoStretches ? behind - twoStretches : behind + kCycle - twoStretches;
  }
  return limit;
}

int rt_SetUpRun(const CommandLine* line, const SimModel* model, int64_t runSteps,
                const char* resultFile, RunSetup* setup) {
  std::memset(setup, 0, sizeof *setup);
  setup->version = rt_VersionText();
  const char* named = line->resultFile != nullptr ? line->resultFile : defaultResultFile;
  setup->resultFile = resultFile != nullptr ? resultFile : named;
  setup->resultName = std::strcmp(named, kStandardOutputName) == 0 ? "standard output" : named;
  setup->finalTime = model->tFinal;
  setup->run = line->run;
  setup->lastRun = line->lastRun;
  setup->filePerRun = line->lastRun != 0 && line->resultFile != nullptr &&
                      std::strstr(line->resultFile, "%d") != nullptr;
  setup->fromDefaults = line->run == 0 && line->parametersSet == 0;
  modelSourceJumps.source1 = 0;
  modelSourceJumps.source2 = 0;
  const ModelParams* p = &modelParams;

  if (line->run > 0) {
    const uint64_t run = line->run;
    // An ensemble fits when its last run does, as -run B alone would.
    const uint64_t checked = line->lastRun > run ? line->lastRun : run;
    char runNumber[24];
    std::snprintf(runNumber, sizeof runNumber, "%llu", static_cast<unsigned long long>(run));
    const char* runText = line->runText != nullptr ? line->runText : runNumber;
    if (model->tFinal == kNoFinalTime) {
      refuseRun(runText,
                "a run without a final time (-tf inf) has no length to size its stretches of "
                "the generator's cycle by; give a final time");
      return 1;
    }
    const uint64_t stretch =
        rtStretchOverride != 0 ? rtStretchOverride : rt_RunStretch(static_cast<uint64_t>(runSteps));
    const uint32_t base1 = model_SourceStart(p->noise1Seed, 0);
    const uint32_t base2 = model_SourceStart(p->noise2Seed, 0);
    const uint64_t offset = base1 == base2 ? 0 : rt_UniformDistance(base1, base2);
    if (rt_LargestRun(stretch, offset, checked) < checked) {
      const uint64_t largest = rt_LargestRun(stretch, offset, UINT64_MAX);
      char finalTime[32];
      dec_FormatShortest(finalTime, sizeof finalTime, model->tFinal);
      char seeds[96] = "";
      if (p->noise1Seed != p->noise2Seed) {
        char seed1[32];
        char seed2[32];
        dec_FormatShortest(seed1, sizeof seed1, p->noise1Seed);
        dec_FormatShortest(seed2, sizeof seed2, p->noise2Seed);
        std::snprintf(seeds, sizeof seeds, " with noise1Seed %s and noise2Seed %s", seed1, seed2);
      }
      char reason[256];
      if (largest == 0) {
        std::snprintf(reason, sizeof reason,
                      "at -tf %s%s the two random sources' stretches do not fit the generator's "
                      "cycle for any run",
                      finalTime, seeds);
      } else {
        std::snprintf(reason, sizeof reason,
                      "at -tf %s%s the two random sources' stretches fit the generator's cycle "
                      "for -run 1 to %llu only",
                      finalTime, seeds, static_cast<unsigned long long>(largest));
      }
      refuseRun(runText, reason);
      return 1;
    }
    modelSourceJumps.source1 = 2 * (run - 1) * stretch;
    modelSourceJumps.source2 = (2 * run - 1) * stretch;
    setup->stretchDraws = stretch;
  }
  setup->params = *p;
  return 0;
}

const char* rt_RunStretchFailure(const RunSetup* setup, uint32_t end1, uint32_t end2) {
  static char text[512];
  if (setup->run == 0) return nullptr;
  const uint32_t ends[2] = {end1, end2};
  int length = std::snprintf(text, sizeof text, "%s: -run %llu:", modelName,
                             static_cast<unsigned long long>(setup->run));
  bool left = false;
  for (int source = 0; source < 2; ++source) {
    // Within the stretch is the common case and takes about 2 sqrt(L)
    // steps; the whole cycle is searched only to say how far it went.
    const uint32_t start = setup->sourceStart[source];
    if (rt_UniformDistanceWithin(start, ends[source], setup->stretchDraws) != UINT64_MAX) continue;
    const uint64_t draws = rt_UniformDistance(start, ends[source]);
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                            "%s random source %d left its stretch of the generator's cycle (%llu "
                            "uniform draws, the stretch holds %llu)",
                            left ? ";" : "", source + 1, static_cast<unsigned long long>(draws),
                            static_cast<unsigned long long>(setup->stretchDraws));
    left = true;
  }
  return left ? text : nullptr;
}
