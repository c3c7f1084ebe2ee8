// Fading-channel model: parameters, signals, states and the per-step
// computations, with the Gaussian random source and the transposed-form
// filter kernel.
//
// A pulse train feeds a 50-sample delay line and a 101-tap Hilbert
// transformer; two Gaussian gains weight the two paths, which are summed:
// y = weight1 * delayed + filtered * weight2. The three records are static
// and live for the whole run; `model_Register` (model/registration.cpp)
// clears the outputs and states and fills the one model record (sim/).
// Every floating-point expression keeps the order written here: the results
// must be the same bits on every build.
#ifndef TRELVANE_MODEL_H
#define TRELVANE_MODEL_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"  // refuses a build that evaluates doubles wider
#include "sim/sim.h"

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
// array, or must not overlap. Uses AVX2 where the block kernels do
// (rt_BlockUseVectorCode). No run calls it (the draws call the kernel
// table's logarithm itself): it is the tested and measured entry of that
// kernel, vector and scalar.
void rt_LogBlock(const double* x, double* y, int count);
// ---- The generator's cycle -------------------------------------------------
// 16807 generates the whole multiplicative group modulo 2^31 - 1, so the
// states 1 ... 2^31 - 2 form one cycle of 2^31 - 2 draws.

const uint64_t rtUniformCycle = 2147483646u;  // draws around the cycle: 2^31 - 2

// The number of uniform draws, 0 ... `limit`, that lead from state `from`
// to state `to` (to = from x 16807^draws mod 2^31 - 1), or UINT64_MAX when
// it takes more or either is not a state of the cycle (0, or 2^31 - 1 and
// above): a discrete logarithm, found by baby steps and giant steps, about
// sqrt(limit) of each (46,341 for a limit of the whole cycle). Its table
// is kept for the next call with the same limit: once one call has made
// it, calls with that limit only read it, so that threads may make them at
// once while no call with another limit runs (an ensemble's checks).
uint64_t rt_UniformDistanceWithin(uint32_t from, uint32_t to, uint64_t limit);
// The same with no limit: 0 ... rtUniformCycle - 1 draws.
uint64_t rt_UniformDistance(uint32_t from, uint32_t to);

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
// `count` Gaussian values into g[], as rt_GaussianDraw makes them, with the
// calling thread's block scratch (the main thread's alone).
void rt_GaussianBlock(uint32_t* state, double* g, int count);
// `count` samples of one channel through the filter with one coefficient
// set, as `count` calls of rt_TransposedFilter with a frame of one sample;
// `output` must not overlap `input`. The state vector has max(numOrder,
// denOrder) + 1 entries, as there. No run calls it: it is the tested
// reference of the tiles (model/firblock.cpp) that the chunks and the
// deterministic paths compute the filter with, on general orders.
void rt_TransposedFilterBlock(const double* input, double* output, int count, double* states,
                              const double* num, int numOrder, const double* den, int denOrder);
// Where a block's logged values go: step k's "RayleighPDFOutput" value into
// outputs[k - first] and its "AWGN" value into noise[k - first], for k from
// `first` on. The steps before `first` are computed all the same (their
// states matter), but their values are not stored: they are the rows a
// ring buffer would write over within the block.
struct ModelBlockRows {
  double* outputs;
  double* noise;
  int first;
};
// `count` steps of model_Outputs(0) and model_Update(0) on the threads of
// `pool` (NULL: the calling thread alone), their values into `rows`; every
// state and block output ends as after those steps. Nothing is logged here.
// The same bits for every pool, whichever thread computes what.
void model_StepBlock(int count, const ModelBlockRows* rows, RtThreadPool* pool);
// Obtains the kernels' scratch for blocks on `pool` (NULL: one thread), once
// (a larger pool later gets a larger block): 0, or 1 when the memory cannot
// be had, and then the scratch there was stays. model_StepBlock asks for it
// itself when it is missing, and does without it (a step at a time, the
// same bits) when it cannot be had; a pool whose threads have no scratch
// then leaves the block to the calling thread.
int model_ReserveBlockScratch(const RtThreadPool* pool);
// The block kernels use AVX2 when the processor has it; 0 forces the scalar
// kernels everywhere, rt_LogBlock's among them (both give the same bits),
// and 1 goes back to the processor's choice (model_Kernels().vector, in
// model/blocks.h, says which is in use).
void rt_BlockUseVectorCode(int on);

// ---- Records ---------------------------------------------------------------

// The parameter record: 124 entries, 123 doubles then one int. Nothing
// writes it during a run; the command line's overrides (model_SetParam)
// are applied before the model starts.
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
  // Of the next eight, model_Start reads the two seeds; nothing reads the others.
  double noise1Seed;          // configured seed of random source 1: a whole number 0 ... 2^32 - 1
  double noise1SampleTime;    // sample time of random source 1 (s)
  double noise2Seed;          // configured seed of random source 2, as noise1Seed
  double noise2SampleTime;    // sample time of random source 2 (s)
  double pulsePhaseDelay;     // the pulse generator's phase delay (samples)
  double pulseSampleTime;     // the pulse generator's sample time (s)
  double filterSampleTime;    // the filter's sample time (s)
  double delayOutputInitial;  // initial output of the delay line's output port
  int delayLength;            // delay line length in samples, 1 ... 50; the index wraps here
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

// ---- Many realisations: the deterministic paths once -----------------------
//
// What does not depend on the random draws, the delayed and the filtered
// pulse of every step, is the same for every realisation of one set of
// parameters: made once (model_NewPaths), the paths are only read
// afterwards, by any number of threads at once. A realisation then costs
// its two sources' draws and the weighted sums (model_RealiseSteps), each
// thread with scratch of its own (model_NewRealisationScratch); nothing
// else is shared, and nothing global is written.
//
//   ModelPaths* paths = model_NewPaths(&modelParams, model_StartCounter(&modelParams, 0.0), n);
//   // on each thread:
//   RealisationScratch* scratch = model_NewRealisationScratch();
//   RealisationState r;
//   model_StartRealisation(paths, start1, start2, &r);   // the -run K start states
//   for (int64_t k = 0; k < n; k += piece) model_RealiseSteps(paths, &r, k, piece, y, w, scratch);
//   // r.seed[] now holds what modelStates.seed1 and seed2 hold after the run.

struct ModelPaths;
struct RealisationScratch;

// The paths of a run of `steps` steps from model_Start's states (the pulse
// counter `pulseCounter`, the delay line full of delayInitial, the filter
// states filterInitial and the last one 0.0), for `params` as they are now
// (copied: later changes do not reach them). NULL when the memory cannot be
// had (or delayLength is outside 1 ... 51, which the parameter table never
// lets through). A few MiB at most for any run; a run whose pulse train is
// periodic with a period of up to 65,536 steps holds its transient and one
// period.
ModelPaths* model_NewPaths(const ModelParams* params, int pulseCounter, int64_t steps);
void model_FreePaths(ModelPaths* paths);
// The bytes the paths hold.
size_t model_PathsBytes(const ModelPaths* paths);
// The delayed and the filtered pulse of steps first, first + 1, ... (first
// at least 0; steps past the run's are given too, as a longer run would
// have them): in *delayed and *filtered, valid for the returned number of
// steps (1 ... most, most at least 1) and until `scratch` is used again
// (the steps computed on demand are put there).
int model_PathsAt(const ModelPaths* paths, int64_t first, int most, RealisationScratch* scratch,
                  const double** delayed, const double** filtered);

// A realisation between two of its steps, as the model's states hold it.
struct RealisationState {
  uint32_t seed[2];  // each source's generator state, as seed1 and seed2
  double next[2];    // each source's value for the next step, as noiseValue1 and noiseValue2
};

// What model_Start draws: each source's first value from its start state
// (model_SourceStart, or RunSetup.sourceStart of a -run K).
void model_StartRealisation(const ModelPaths* paths, uint32_t start1, uint32_t start2,
                            RealisationState* state);
// One thread's arrays for model_RealiseSteps and model_PathsAt (log_Malloc;
// NULL when it cannot be had), about 64 KiB.
RealisationScratch* model_NewRealisationScratch();
void model_FreeRealisationScratch(RealisationScratch* scratch);
// Steps first ... first + count - 1 of the realisation in `state` (which
// holds it before step first, and after the call before step first +
// count): their "RayleighPDFOutput" values into outputs[0 ... count - 1]
// and their "AWGN" values into noise[], the bits that model_Outputs and
// model_Update give step by step. `outputs` and `noise` must not overlap.
void model_RealiseSteps(const ModelPaths* paths, RealisationState* state, int64_t first, int count,
                        double* outputs, double* noise, RealisationScratch* scratch);

// ---- Where the random sources start ---------------------------------------

// Each random source starts from its configured seed, prepared, then
// advanced by this many uniform draws: 0 and 0 unless a run number asks
// for other stretches of the cycle (driver/).
struct ModelSourceJumps {
  uint64_t source1;  // draws past the prepared noise1Seed
  uint64_t source2;  // draws past the prepared noise2Seed
};

extern ModelSourceJumps modelSourceJumps;

// The generator states the two sources draw their first values from:
// computed once, by model_Start, from the configured seeds and the jumps,
// and kept for whoever reports the run (the driver's record of it).
struct ModelSourceStarts {
  uint32_t source1;
  uint32_t source2;
};

extern ModelSourceStarts modelSourceStarts;

// rt_PrepareSeed of a configured seed (a whole number 0 ... 2^32 - 1 held
// as a double; anything else counts as 0), advanced by `jump` draws: the
// state the source's first value is drawn from.
uint32_t model_SourceStart(double configuredSeed, uint64_t jump);

// ---- Parameters by name ------------------------------------------------------
// The parameters a user may set, one table for every way of setting them
// (the command line's -p NAME=VALUE, a parameter file's variables) and of
// reporting them (the help, the result file's account of the run). Each
// entry says where its values live in ModelParams and what they may be.

enum ModelParamKind {
  PARAM_NUMBER = 0,  // finite doubles from `lowest` to `highest`
  PARAM_WHOLE = 1    // whole numbers from `lowest` to `highest`
};

struct ModelParamInfo {
  const char* name;  // as the user writes it: the field's name
  int kind;          // ModelParamKind
  int count;         // values: 1, or 101 for filterNum
  double lowest;     // the range of each value, both ends included
  double highest;
  size_t offset;  // the first value's place in ModelParams
  int isInt;      // the value is the int `delayLength`; else doubles
  // The entry whose value this one's may not pass (pulseWidth: pulsePeriod),
  // or NULL. Checked once every value is set (model_ParamsAgree), so that
  // the order of the settings does not matter.
  const char* atMost;
};

extern const ModelParamInfo modelParamTable[];
extern const int modelParamCount;

// The entry named `name` exactly, or NULL.
const ModelParamInfo* model_FindParam(const char* name);
// True when `value` is one the entry takes: in its range (never a NaN), and
// a whole number for a whole-number entry.
bool model_ParamValueFits(const ModelParamInfo* info, double value);
// Stores `count` values into `params` when there are as many as the entry
// takes and each is in its range; returns 0, else 1 and changes nothing.
int model_SetParam(ModelParams* params, const ModelParamInfo* info, const double* values,
                   int count);
// The entry's `info->count` values in `params`, as doubles (the int
// delayLength converted exactly).
void model_GetParam(const ModelParams* params, const ModelParamInfo* info, double* values);
// What the entry's values must be, as in "a whole number from 1 to 50",
// "a whole number from 0 to pulsePeriod" or "101 finite numbers separated
// by commas"; at most `size` - 1 characters.
void model_DescribeParam(const ModelParamInfo* info, char* out, size_t size);
// NULL when the parameters agree with each other, else the first entry
// whose value passes the one that bounds it (ModelParamInfo.atMost).
const ModelParamInfo* model_ParamsAgree(const ModelParams* params);
// True when no logged signal of the model can hold an infinity or a NaN
// with these parameters, whatever the random values: every value of every
// parameter lies within +-1e60 (model/paramtable.cpp says why that is
// enough). A run made so need not look for such values.
bool model_SignalsStayFinite(const ModelParams* params);

// ---- Entry points ----------------------------------------------------------

// Seeds the sources (model_SourceStart of the configured seeds and
// modelSourceJumps, kept in modelSourceStarts), starts the pulse counter,
// creates the two logging points, obtains the block kernels' scratch and
// sets the initial states; a failed logging point or scratch is left in
// simModel.errorStatus and stops the start where it is.
void model_Start();
// One step's outputs; logs one sample to each logging point. `taskId` unused.
void model_Outputs(int taskId);
// One step's state update: new random values, delay line write. `taskId` unused.
void model_Update(int taskId);
// Nothing to do: the logging points belong to the logging context.
void model_Terminate();
// The pulse counter model_Start starts from at start time `tStart`: its
// sample count modulo the period (a negative count kept as it is).
int model_StartCounter(const ModelParams* params, double tStart);
// Internal to model_Start: delay index delayLength - 1 (49 for the
// model's 50, so that the line delays by exactly delayLength steps), the
// delay line and the filter states.
void model_InitStates();

// ---- Registration -------------------------------------------------------------

// Clears and fills `simModel`, `simSolver` and the model's LogInfo; returns
// `&simModel`. Never sets `errorStatus` in this model.
SimModel* model_Register();
// Sets the descriptive count fields.
void model_InitSizes();
// sampleTimes[0] = 0.0002, offsetTimes[0] = 0.0.
void model_InitSampleTimes();

#endif
