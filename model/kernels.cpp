// The one table of block kernels: the AVX2 forms where the processor has
// AVX2, else the scalar forms, both giving the same bits.
//
// The choice is made once, at the first use, from the processor's features;
// rt_BlockUseVectorCode overrides it (the tests run every kernel both ways,
// and the test build of the program takes TRELVANE_SCALAR_KERNELS from the
// environment to run a whole run on the scalar kernels). The table in use is
// one of two constant tables, named by an atomic pointer, so every thread
// that asks reads a whole table.
#include <atomic>

#include "model/blocks.h"
#include "model/model.h"

namespace {

void firTileScalarWhole(const double* x, double* y, const double* b, int m, double sM) {
  rt_FirTileScalar(x, y, kFilterTile, b, m, sM);
}

const BlockKernels scalarKernels = {
    0,
    rt_AcceptedAttemptsScalar,
    rt_LogBlockScalar,
    rt_FinishValuesScalar,
    rt_ScaleValuesScalar,
    firTileScalarWhole,
    rt_WeightedSumsScalar,
};

#if TRELVANE_AVX2_PATH
const BlockKernels avx2Kernels = {
    1,
    rt_AcceptedAttemptsAvx2,
#if TRELVANE_LOG_AVX2_PATH
    rt_LogBlockAvx2,
#else
    rt_LogBlockScalar,
#endif
    rt_FinishValuesAvx2,
    rt_ScaleValuesAvx2,
    rt_FirTileAvx2,
    rt_WeightedSumsAvx2,
};
#endif

bool cpuHasAvx2() {
#if TRELVANE_AVX2_PATH
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const BlockKernels* tableFor(bool vector) {
#if TRELVANE_AVX2_PATH
  if (vector && cpuHasAvx2()) return &avx2Kernels;
#else
  (void)vector;
#endif
  return &scalarKernels;
}

std::atomic<const BlockKernels*> chosen{nullptr};

}  // namespace

const BlockKernels& model_Kernels() {
  const BlockKernels* table = chosen.load(std::memory_order_acquire);
  if (table == nullptr) {
    // Every thread that comes here first decides alike.
    table = tableFor(true);
    const BlockKernels* none = nullptr;
    if (!chosen.compare_exchange_strong(none, table, std::memory_order_acq_rel)) table = none;
  }
  return *table;
}

void rt_BlockUseVectorCode(int on) { chosen.store(tableFor(on != 0), std::memory_order_release); }
