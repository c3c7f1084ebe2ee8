// One realisation of the model over the deterministic paths: its two
// sources' values and the weighted sums, the two logged values of each
// step, with the bits that model_Outputs and model_Update give step by step.
//
// Step k logs y = (w1 x delayed) + (filtered x w2) and w2, with w1 and w2
// the weights of the sources' values for step k; model_Update then draws
// each source's value for step k + 1. The two sources are independent, so
// a piece of steps draws all of source 1's values, then all of source 2's
// (model_DrawValues: the same values, the same end states), and then sums
// them with the paths' values in runs that lie one after another. The
// state between pieces is what the per-step model keeps between steps:
// each source's generator state and its value for the next step, so a
// realisation can be cut into pieces of any size. Everything a call writes
// is in the caller's scratch and buffers; the paths are only read.
#include <cstdint>

#include "logging/logging.h"
#include "model/blocks.h"
#include "model/model.h"

RealisationScratch* model_NewRealisationScratch() {
  return static_cast<RealisationScratch*>(log_Malloc(sizeof(RealisationScratch)));
}

void model_FreeRealisationScratch(RealisationScratch* scratch) { log_Free(scratch); }

void model_StartRealisation(const ModelPaths* paths, uint32_t start1, uint32_t start2,
                            RealisationState* state) {
  const uint32_t starts[2] = {start1, start2};
  for (int source = 0; source < 2; ++source) {
    state->seed[source] = starts[source];
    state->next[source] =
        rt_GaussianDraw(&state->seed[source]) * paths->stdDev[source] + paths->mean[source];
  }
}

void model_RealiseSteps(const ModelPaths* paths, RealisationState* state, int64_t first, int count,
                        double* outputs, double* noise, RealisationScratch* scratch) {
  const BlockKernels& k = model_Kernels();
  int done = 0;
  while (done < count) {
    const int n = count - done < kRealisePiece ? count - done : kRealisePiece;
    // values[source][i] is the source's value for step first + done + i.
    for (int source = 0; source < 2; ++source) {
      double* values = scratch->values[source];
      values[0] = state->next[source];
      model_DrawValues(k, &scratch->attempts, &state->seed[source], values + 1, n);
      k.scaleValues(values + 1, n, paths->stdDev[source], paths->mean[source]);
      state->next[source] = values[n];
    }
    for (int i = 0; i < n;) {
      const double* delayed;
      const double* filtered;
      const int run = model_PathsAt(paths, first + done + i, n - i, scratch, &delayed, &filtered);
      k.weightedSums(paths->weights, scratch->values[0] + i, scratch->values[1] + i, delayed,
                     filtered, outputs + done + i, noise + done + i, run);
      i += run;
    }
    done += n;
  }
}
