// Fading-channel model: parameters, signals, states and the per-step
// computations, with the Gaussian random source and the transposed-form
// filter kernel.
//
// A pulse train feeds a 50-sample delay line and a 101-tap Hilbert
// transformer; two Gaussian gains weight the two paths, which are summed:
// y = weight1 * delayed + filtered * weight2. The three records are static
// and live for the whole run; `model_Register` (sim/) clears the outputs and
// states. Every floating-point expression keeps the order written here: the
// results must be the same bits on every build.
#ifndef TRELVANE_MODEL_H
#define TRELVANE_MODEL_H

#include <cstdint>

#include "platform/platform.h"  // refuses a build that evaluates doubles wider

struct SignalInfo;
struct StructLogVariable;
struct RtThreadPool;

// ---- Gaussian random source ------------------------------------------------

// Turns a configured seed into a valid generator state (1 ... 2147483646).
uint32_t rt_PrepareSeed(uint32_t seed);
// Advances the state once (16807 x state mod 2^31-1, Schrage's method, 32-bit
// arithmetic only) and returns state x 4.656612875245797e-10, in (0, 1).
double rt_UniformDraw(uint32_t* state);
// Polar rejection: one standard normal value; the second member of the
// accepted pair is discarded.
double rt_GaussianDraw(uint32_t* state);
// The natural logarithm, correctly rounded (the nearest double to the exact
// value) for every argument: -inf for +-0, NaN below 0 and for NaN, +inf for
// +inf. The same bits on every CPU, compiler and C library.
double rt_Log(double x);
// y[i] = rt_Log(x[i]) for i < count, the same bits; x and y may be the same
// array, or must not overlap. Uses AVX2 where the CPU has it.
void rt_LogBlock(const double* x, double* y, int count);
// For tests: a nonzero argument makes rt_LogBlock use its scalar loop only.
void rt_LogBlockForceScalar(int forceScalar);
// 1 when rt_LogBlock currently uses its AVX2 evaluation.
int rt_LogBlockUsesVectors();

// ---- Transposed-form filter kernel -----------------------------------------

// Filters `frameLength` samples on each of `numChannels` channels (input and
// output channel by channel; they may be the same array). Channel ch's state
// vector starts at states[ch * stateStride]. a[0] is never read. With
// `sharedCoeffs` zero, sample k of a frame uses coefficient set k.
void rt_TransposedFilter(const double* input, double* output, double* states, int stateStride,
                         int frameLength, int numChannels, const double* num, int numOrder,
                         const double* den, int denOrder, unsigned char sharedCoeffs);

// Copies the `elementSize` bytes at `src` to `count` consecutive places at
// `dst`; nothing for a count of 0 or less.
void rt_FillRepeat(void* dst, const void* src, int count, int elementSize);

// ---- Block kernels -----------------------------------------------------------
// Each gives the bits that as many per-step calls give and leaves the states
// as those calls leave them, so block and single steps can alternate.

// The state after `draws` uniform draws: state x 16807^draws mod 2^31 - 1.
uint32_t rt_UniformJump(uint32_t state, uint64_t draws);
// `count` uniform draws into u[], as rt_UniformDraw makes them.
void rt_UniformBlock(uint32_t* state, double* u, int count);
// `count` Gaussian values into g[], as rt_GaussianDraw makes them.
void rt_GaussianBlock(uint32_t* state, double* g, int count);
// `count` samples of one channel through the filter with one coefficient
// set, as `count` calls of rt_TransposedFilter with a frame of one sample;
// `output` must not overlap `input`. The state vector has max(numOrder,
// denOrder) + 1 entries, as there.
void rt_TransposedFilterBlock(const double* input, double* output, int count, double* states,
                              const double* num, int numOrder, const double* den, int denOrder);
// `count` steps of model_Outputs(0) and model_Update(0): the values the two
// logging points would receive go to outputs[] ("RayleighPDFOutput") and
// noise[] ("AWGN"); every state and block output ends as after those steps.
// Nothing is logged here.
void model_StepBlock(int count, double* outputs, double* noise);
// model_StepBlock computed on the parts of `pool` (platform/): the same
// bits for every pool size; one part (or NULL) is model_StepBlock itself.
void model_StepBlockThreaded(int count, double* outputs, double* noise, RtThreadPool* pool);
// The kernels use AVX2 when the processor has it; 0 forces the scalar code
// (both give the same bits). Returns nothing; rt_BlockVectorCodeActive says
// which is in use.
void rt_BlockUseVectorCode(int on);
int rt_BlockVectorCodeActive();

// ---- Records ---------------------------------------------------------------

// The parameter record: 124 entries, 123 doubles then one int.
struct ModelParams {
  double noise1Mean;      // mean of random source 1
  double noise1StdDev;    // standard deviation of random source 1
  double gain1;           // gain on random source 1 (sqrt 0.5)
  double bias1;           // added after gain1
  double delayInitial;    // initial value of every delay line entry
  double pulseAmplitude;  // pulse value while the pulse is on
  double pulsePeriod;     // pulse period, in samples
  double pulseWidth;      // pulse width, in samples
  double filterInitial;   // initial value of filter states 0 to 99
  double filterNum[101];  // filter numerator b[0] ... b[100] (antisymmetric)
  double filterDen[1];    // filter denominator a[0]
  double noise2Mean;      // mean of random source 2
  double noise2StdDev;    // standard deviation of random source 2
  double gain2;           // gain on random source 2 (sqrt 0.5)
  double bias2;           // added after gain2
  double unread[8];       // parameters of the model that no computation reads
  int delayLength;        // delay line length in samples; the index wraps here
};

// The block outputs: 8 doubles, in this order.
struct ModelBlockIO {
  double noise1;      // current value of random source 1
  double weight1Raw;  // gain1 x noise1 + bias1
  double weight1;     // weight of the delayed path
  double pulse;       // pulse generator output
  double filtered;    // filter output
  double noise2;      // current value of random source 2
  double weight2Raw;  // gain2 x noise2 + bias2
  double weight2;     // weight of the filtered path, logged as "AWGN"
};

// The states, in this order; 154 doubles (51 + 101 + 2).
struct ModelStates {
  double delayBuffer[51];           // delay line; entries 0 to 49 used after the start
  double filterStates[101];         // filter state vector; entry 100 stays 0.0
  double noiseValue1;               // value of source 1 for the next step
  double noiseValue2;               // value of source 2 for the next step
  StructLogVariable* outputLogVar;  // logging point "RayleighPDFOutput"
  StructLogVariable* noiseLogVar;   // logging point "AWGN"
  int delayIndex;                   // delay line position read by outputs, written by update
  uint32_t seed1;                   // generator state of source 1
  int pulseCounter;                 // the pulse generator's sample counter
  uint32_t seed2;                   // generator state of source 2
};

extern ModelParams modelParams;
extern ModelBlockIO modelBlockIO;
extern ModelStates modelStates;
extern const SignalInfo
    outputSignalInfo;  // "RayleighPDFOutput": one real double scalar, empty label
extern const SignalInfo noiseSignalInfo;  // "AWGN": the same content

// ---- Entry points ----------------------------------------------------------

// Seeds the sources, starts the pulse counter, creates the two logging points
// and sets the initial states; a failed logging point is left in
// simModel.errorStatus and stops the start where it is.
void model_Start();
// One step's outputs; logs one sample to each logging point. `taskId` unused.
void model_Outputs(int taskId);
// One step's state update: new random values, delay line write. `taskId` unused.
void model_Update(int taskId);
// Nothing to do: the logging points belong to the logging context.
void model_Terminate();
// Internal to model_Start: delay index 49, delay line and filter states.
void model_InitStates();

#endif
