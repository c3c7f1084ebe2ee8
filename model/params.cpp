// The fading-channel model's static records: the parameter record
// with its 124 entries in record order, the block outputs, the states, and
// the two signal descriptions of the logging points.
//
// `modelParams` is the model's compiled-in configuration; the command line
// may override entries before the model starts, and nothing writes it
// during a run. `modelBlockIO` and `modelStates` start zeroed and are
// cleared again by `model_Register` (sim/); `model_Start` fills the states.
// The 101 taps of `filterNum` form a Hilbert transformer and are exactly
// antisymmetric (b[100 - k] = -b[k], b[50] = 0); each literal has 17
// significant digits and reads back to the exact double of the model's tap table.
#include "fileformat/fileformat.h"
#include "logging/logging.h"
#include "model/model.h"

ModelParams modelParams = {
    0.0,                 // noise1Mean
    1.0,                 // noise1StdDev
    0.7071067811865476,  // gain1 (sqrt 0.5)
    0.0,                 // bias1
    0.0,                 // delayInitial
    1.0,                 // pulseAmplitude
    2.0,                 // pulsePeriod (samples)
    1.0,                 // pulseWidth (samples)
    0.0,                 // filterInitial
    {
        7.0350765916841603e-17,   // b[0]
        -0.00013047613894858403,  // b[1]
        1.6708306905249881e-16,   // b[2]
        -0.00020297487449594365,  // b[3]
        5.0124920715749637e-16,   // b[4]
        -0.0003547192834296654,   // b[5]
        3.6582398276757634e-15,   // b[6]
        -0.00057525046373062326,  // b[7]
        7.9144611656446794e-16,   // b[8]
        -0.00088385708838201616,  // b[9]
        5.2763074437631201e-15,   // b[10]
        -0.0013033016897812948,   // b[11]
        1.4333968555556481e-15,   // b[12]
        -0.0018593979832484493,   // b[13]
        3.6142705989777382e-15,   // b[14]
        -0.0025816735607505662,   // b[15]
        3.7373844393322095e-15,   // b[16]
        -0.0035037979200771806,   // b[17]
        5.302688980981935e-15,    // b[18]
        -0.004664131995003604,    // b[19]
        5.5840920446493048e-15,   // b[20]
        -0.006106840276008902,    // b[21]
        5.9270520284939024e-15,   // b[22]
        -0.0078837850405133088,   // b[23]
        4.66953208773036e-15,     // b[24]
        -0.010057477023560867,    // b[25]
        8.2046580750516521e-15,   // b[26]
        -0.012705784627051492,    // b[27]
        6.0501658688483769e-15,   // b[28]
        -0.015929742752361621,    // b[29]
        6.2172489379008829e-15,   // b[30]
        -0.019866759569225553,    // b[31]
        6.4722704643494206e-15,   // b[32]
        -0.024713514254894528,    // b[33]
        6.1644858634632438e-15,   // b[34]
        -0.030767476745958713,    // b[35]
        6.3755381612137751e-15,   // b[36]
        -0.038507103880322024,    // b[37]
        4.4584797899798413e-15,   // b[38]
        -0.048759874539141351,    // b[39]
        5.1795751406274605e-15,   // b[40]
        -0.063094520517925995,    // b[41]
        4.0187875029995762e-15,   // b[42]
        -0.084885445881231425,    // b[43]
        3.0162890886845777e-15,   // b[44]
        -0.12293114548491119,     // b[45]
        2.1808737434220979e-15,   // b[46]
        -0.20954491658379637,     // b[47]
        8.4420919100209998e-16,   // b[48]
        -0.6357281804806606,      // b[49]
        0.0,                      // b[50]
        0.6357281804806606,       // b[51]
        -8.4420919100209998e-16,  // b[52]
        0.20954491658379637,      // b[53]
        -2.1808737434220979e-15,  // b[54]
        0.12293114548491119,      // b[55]
        -3.0162890886845777e-15,  // b[56]
        0.084885445881231425,     // b[57]
        -4.0187875029995762e-15,  // b[58]
        0.063094520517925995,     // b[59]
        -5.1795751406274605e-15,  // b[60]
        0.048759874539141351,     // b[61]
        -4.4584797899798413e-15,  // b[62]
        0.038507103880322024,     // b[63]
        -6.3755381612137751e-15,  // b[64]
        0.030767476745958713,     // b[65]
        -6.1644858634632438e-15,  // b[66]
        0.024713514254894528,     // b[67]
        -6.4722704643494206e-15,  // b[68]
        0.019866759569225553,     // b[69]
        -6.2172489379008829e-15,  // b[70]
        0.015929742752361621,     // b[71]
        -6.0501658688483769e-15,  // b[72]
        0.012705784627051492,     // b[73]
        -8.2046580750516521e-15,  // b[74]
        0.010057477023560867,     // b[75]
        -4.66953208773036e-15,    // b[76]
        0.0078837850405133088,    // b[77]
        -5.9270520284939024e-15,  // b[78]
        0.006106840276008902,     // b[79]
        -5.5840920446493048e-15,  // b[80]
        0.004664131995003604,     // b[81]
        -5.302688980981935e-15,   // b[82]
        0.0035037979200771806,    // b[83]
        -3.7373844393322095e-15,  // b[84]
        0.0025816735607505662,    // b[85]
        -3.6142705989777382e-15,  // b[86]
        0.0018593979832484493,    // b[87]
        -1.4333968555556481e-15,  // b[88]
        0.0013033016897812948,    // b[89]
        -5.2763074437631201e-15,  // b[90]
        0.00088385708838201616,   // b[91]
        -7.9144611656446794e-16,  // b[92]
        0.00057525046373062326,   // b[93]
        -3.6582398276757634e-15,  // b[94]
        0.0003547192834296654,    // b[95]
        -5.0124920715749637e-16,  // b[96]
        0.00020297487449594365,   // b[97]
        -1.6708306905249881e-16,  // b[98]
        0.00013047613894858403,   // b[99]
        -7.0350765916841603e-17,  // b[100]
    },
    {1.0},               // filterDen: a[0]
    0.0,                 // noise2Mean
    1.0,                 // noise2StdDev
    0.7071067811865476,  // gain2 (sqrt 0.5)
    0.0,                 // bias2
    41.0,                // noise1Seed
    0.0002,              // noise1SampleTime (s); nothing reads the six that are not seeds
    41.0,                // noise2Seed
    0.0002,              // noise2SampleTime (s)
    0.0,                 // pulsePhaseDelay (samples)
    0.0002,              // pulseSampleTime (s)
    0.0002,              // filterSampleTime (s)
    0.0,                 // delayOutputInitial
    50,                  // delayLength (samples)
};

ModelSourceJumps modelSourceJumps = {0u, 0u};

ModelSourceStarts modelSourceStarts = {0u, 0u};

ModelBlockIO modelBlockIO = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

ModelStates modelStates = {};

namespace {

// One real, non-frame double scalar: width 1, one dimension of 1.
const int32_t kLogPointWidths[1] = {1};
const int32_t kLogPointNumDims[1] = {1};
const int32_t kLogPointDims[1] = {1};
const int32_t kLogPointDataTypes[1] = {DTYPE_DOUBLE};
const int32_t kLogPointComplex[1] = {0};
const int32_t kLogPointFrames[1] = {0};

// The label is the empty text, not NULL, so the structure gets its "label"
// field; no titles, plot styles or block names.
constexpr SignalInfo scalarDoublePoint() {
  return SignalInfo{
      1,                   // numSignals
      kLogPointWidths,     // widths
      kLogPointNumDims,    // numDimsList
      kLogPointDims,       // dimsList
      kLogPointDataTypes,  // dataTypes
      kLogPointComplex,    // complexFlags
      kLogPointFrames,     // frameFlags
      "",                  // labels
      nullptr,             // labelLengths
      nullptr,             // titles
      nullptr,             // titleLengths
      nullptr,             // plotStyles
      nullptr,             // blockNames
      nullptr,             // blockNameLengths
  };
}

}  // namespace

// The two logging points have descriptions of identical content.
const SignalInfo outputSignalInfo = scalarDoublePoint();  // "RayleighPDFOutput"
const SignalInfo noiseSignalInfo = scalarDoublePoint();   // "AWGN"
