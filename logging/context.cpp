// The logging context: the run's own time, states, final states and outputs.
//
// log_StartLogging builds the per-run LogContext from the model's LogInfo:
// the time variable in every format, then states, final states and outputs
// as plain log variables (format 0) or as structure log variables (the
// structure formats). Output names come from one comma-separated text; a
// name whose port pointer is nullptr gets no variable, so outputVars fills from
// its first slot. With one name, the variable takes the first logged port
// (format 0) or one logged port per signal (structures); no search for a
// logged port goes past the port count (LogInfo.numOutputPorts). Any
// failure frees everything made so far together with the context and
// leaves LogInfo.context nullptr. A name list with an empty name
// (leading, trailing or doubled comma) cannot be split into names and is
// refused the same way.
//
// log_UpdateLogging runs once per base step: it only walks the context's few
// pointers and hands each variable its sample.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fileformat/fileformat.h"
#include "logging/logging.h"

namespace {

// Shape and type of a format-0 variable.
struct ArrayLayout {
  int nCols;
  int nDims;
  const int32_t* dims;
  int32_t widthDim[1];  // the single dimension when several signals share a row
  int dataType;
  int isComplex;
};

void firstSignalType(const SignalInfo* info, ArrayLayout* layout) {
  layout->dataType = info->dataTypes != nullptr ? info->dataTypes[0] : DTYPE_DOUBLE;
  layout->isComplex = info->complexFlags != nullptr ? info->complexFlags[0] : 0;
}

// All signals of `info` side by side in one row.
void layoutOfAllSignals(const SignalInfo* info, ArrayLayout* layout) {
  int width = 0;
  for (int32_t i = 0; i < info->numSignals; ++i) width += info->widths[i];
  layout->nCols = width;
  if (info->numSignals == 1) {
    layout->nDims = info->numDimsList[0];
    layout->dims = info->dimsList;
  } else {
    layout->widthDim[0] = width;
    layout->nDims = 1;
    layout->dims = layout->widthDim;
  }
  firstSignalType(info, layout);
}

// The first signal of `info` alone.
void layoutOfFirstSignal(const SignalInfo* info, ArrayLayout* layout) {
  layout->nCols = info->widths[0];
  layout->nDims = info->numDimsList[0];
  layout->dims = info->dimsList;
  firstSignalType(info, layout);
}

// What every variable of the logging context is made with.
struct StartRequest {
  LogInfo* logInfo;
  double tFinal;
  double stepSize;  // also the sampling period of every variable
  const char** errorStatus;
  int format;
  int maxRows;
  int decimation;
  bool logTime;  // structures record their own time (format 2)
};

LogVariable* createArrayVar(const StartRequest& request, const char* name,
                            const ArrayLayout* layout, int maxRows) {
  return log_CreateVar(request.logInfo, request.tFinal, request.stepSize, request.errorStatus, name,
                       layout->dataType, 0, layout->isComplex, 0, layout->nCols, layout->nDims,
                       layout->dims, maxRows, request.decimation, request.stepSize, 1);
}

StructLogVariable* createStructVar(const StartRequest& request, const char* name, int maxRows,
                                   const SignalInfo* info) {
  return log_CreateStructVar(request.logInfo, request.tFinal, request.stepSize, request.errorStatus,
                             name, request.logTime, maxRows, request.decimation, request.stepSize,
                             info, nullptr);
}

// True when no name of the comma-separated list is empty.
bool everyNameNonEmpty(const char* names) {
  if (names[0] == ',') return false;
  for (const char* c = names; *c != '\0'; ++c) {
    if (*c == ',' && (c[1] == ',' || c[1] == '\0')) return false;
  }
  return true;
}

const char* startFailed(LogInfo* logInfo, LogContext* context, const char** errorStatus) {
  std::fprintf(stderr, "*** Errors occured when starting data logging.\n");
  if (*errorStatus == nullptr) *errorStatus = kMemoryAllocationError;
  if (context != nullptr) log_DestroyContext(logInfo);
  return *errorStatus;
}

// The time variable, when a time name is given; false when it cannot be made.
bool createTimeVar(const StartRequest& request, LogContext* context) {
  const LogInfo* logInfo = request.logInfo;
  if (logInfo->timeName[0] == '\0') return true;
  const int32_t dims[1] = {1};
  context->timeVar = log_CreateVar(
      request.logInfo, request.tFinal, request.stepSize, request.errorStatus, logInfo->timeName,
      DTYPE_DOUBLE, 0, 0, 0, 1, 1, dims, request.maxRows, request.decimation, request.stepSize, 1);
  return context->timeVar != nullptr;
}

// The states and final states, each when its name is given; the final
// states keep one row. False at the first that cannot be made.
bool createStateVars(const StartRequest& request, LogContext* context) {
  const LogInfo* logInfo = request.logInfo;
  const bool logStates = logInfo->stateName[0] != '\0';
  const bool logFinalStates = logInfo->finalStateName[0] != '\0';
  if (!logStates && !logFinalStates) return true;
  const SignalInfo* states = logInfo->xSignalInfo;
  if (request.format == 0) {
    ArrayLayout layout;
    layoutOfAllSignals(states, &layout);
    if (logStates) {
      context->stateVar = createArrayVar(request, logInfo->stateName, &layout, request.maxRows);
      if (context->stateVar == nullptr) return false;
    }
    if (logFinalStates) {
      context->finalStateVar = createArrayVar(request, logInfo->finalStateName, &layout, 1);
      if (context->finalStateVar == nullptr) return false;
    }
    return true;
  }
  if (logStates) {
    context->stateVar = createStructVar(request, logInfo->stateName, request.maxRows, states);
    if (context->stateVar == nullptr) return false;
  }
  if (logFinalStates) {
    context->finalStateVar = createStructVar(request, logInfo->finalStateName, 1, states);
    if (context->finalStateVar == nullptr) return false;
  }
  return true;
}

// Copies the name that begins at `cursor` (up to the next comma looked for
// from the character after it, or the end) into name[64], cut to 63
// characters; returns where the next name begins.
const char* nextOutputName(const char* cursor, char* name) {
  const char* comma = std::strchr(cursor + 1, ',');
  const size_t length =
      comma != nullptr ? static_cast<size_t>(comma - cursor) : std::strlen(cursor);
  const size_t kept = length < 63 ? length : 63;
  std::memcpy(name, cursor, kept);
  name[kept] = '\0';
  return comma != nullptr ? comma + 1 : cursor + length;
}

// The output variables, one per name whose port is logged, filling
// outputVars from its first slot; false at the first that cannot be made.
bool createOutputVars(const StartRequest& request, LogContext* context) {
  const LogInfo* logInfo = request.logInfo;
  const char* names = logInfo->outputNames;
  if (!everyNameNonEmpty(names)) return false;

  int count = 1;
  for (const char* c = names; *c != '\0'; ++c) {
    if (*c == ',') ++count;
  }
  context->numOutputVars = count;
  context->outputVars = static_cast<void**>(log_Calloc(static_cast<size_t>(count), sizeof(void*)));
  if (context->outputVars == nullptr) {
    *request.errorStatus = kMemoryAllocationError;
    return false;
  }

  int made = 0;
  const char* cursor = names;
  for (int i = 0; i < count; ++i) {
    char name[64];
    cursor = nextOutputName(cursor, name);
    if (count > 1 && logInfo->ySignalPtrs[i] == nullptr) continue;
    const SignalInfo* info = &logInfo->ySignalInfo[made];
    void* var;
    if (request.format == 0) {
      ArrayLayout layout;
      if (count == 1) {
        layoutOfAllSignals(info, &layout);
      } else {
        layoutOfFirstSignal(info, &layout);
      }
      var = createArrayVar(request, name, &layout, request.maxRows);
    } else {
      var = createStructVar(request, name, request.maxRows, info);
    }
    if (var == nullptr) return false;
    context->outputVars[made++] = var;
  }
  return true;
}

// A structure of the states kind: its time, then signal i from signalPtrs[i].
void updateStructFromPorts(StructLogVariable* structVar, const double* t,
                           const void* const* signalPtrs) {
  if (structVar->logTime) log_UpdateVar(static_cast<LogVariable*>(structVar->time), t);
  int i = 0;
  for (LogVariable* v = structVar->signals.values; v != nullptr; v = v->next) {
    log_UpdateVar(v, signalPtrs[i++]);
  }
}

// Entries of ySignalPtrs (see LogInfo.numOutputPorts).
int outputPortCount(const LogInfo* logInfo, const LogContext* context) {
  if (logInfo->numOutputPorts > 0) return logInfo->numOutputPorts;
  if (context->numOutputVars == 1 && logInfo->format != 0) {
    const int32_t signals = logInfo->ySignalInfo[0].numSignals;
    return signals > 1 ? signals : 1;
  }
  return context->numOutputVars;
}

// The first port that is logged, or nullptr when none is.
const void* firstLoggedPort(const LogInfo* logInfo, const LogContext* context) {
  const int portCount = outputPortCount(logInfo, context);
  for (int i = 0; i < portCount; ++i) {
    if (logInfo->ySignalPtrs[i] != nullptr) return logInfo->ySignalPtrs[i];
  }
  return nullptr;
}

}  // namespace

void log_DestroyContext(LogInfo* logInfo) {
  LogContext* context = logInfo->context;
  if (context == nullptr) return;
  log_DestroyVarList(context->varList);
  log_DestroyStructVarList(context->structVarList);
  log_DestroyRecordVarList(context->recordVarList);
  if (context->outputVars != nullptr) log_Free(context->outputVars);
  log_Free(context);
  logInfo->context = nullptr;
}

bool log_LogsTimeAlone(const LogInfo* logInfo) {
  const LogContext* context = logInfo->context;
  if (context == nullptr) return false;
  if (context->stateVar != nullptr || context->finalStateVar != nullptr ||
      context->outputVars != nullptr) {
    return false;
  }
  return context->timeVar == nullptr || context->timeVar->nCols == 1;
}

LogVariable* log_TimeVariable(const LogInfo* logInfo) {
  return logInfo->context != nullptr ? logInfo->context->timeVar : nullptr;
}

const char* log_StartLogging(LogInfo* logInfo, double tFinal, double stepSize,
                             const char** errorStatus, int64_t runSteps) {
  const int format = logInfo->format;
  const StartRequest request = {
      logInfo,    tFinal, stepSize, errorStatus, format, logInfo->maxRows, logInfo->decimation,
      format == 2};
  *errorStatus = nullptr;

  LogContext* context = static_cast<LogContext*>(log_Calloc(1, sizeof(LogContext)));
  if (context == nullptr) {
    *errorStatus = kMemoryAllocationError;
    return startFailed(logInfo, nullptr, errorStatus);
  }
  logInfo->context = context;
  context->runSteps = runSteps > 0 ? runSteps : 0;

  if (!createTimeVar(request, context) || !createStateVars(request, context)) {
    return startFailed(logInfo, context, errorStatus);
  }
  if (logInfo->outputNames[0] == '\0') return nullptr;
  if (!createOutputVars(request, context)) return startFailed(logInfo, context, errorStatus);
  return nullptr;
}

const char* log_UpdateLogging(LogInfo* logInfo, const double* t) {
  LogContext* context = logInfo->context;
  if (context->timeVar != nullptr) log_UpdateVar(context->timeVar, t);

  if (logInfo->format == 0) {
    if (context->stateVar != nullptr || context->finalStateVar != nullptr) {
      const SignalInfo* states = logInfo->xSignalInfo;
      if (context->stateVar != nullptr) {
        log_UpdateVarMultiPort(static_cast<LogVariable*>(context->stateVar), logInfo->xSignalPtrs,
                               states->widths, states->numSignals);
      }
      if (context->finalStateVar != nullptr) {
        log_UpdateVarMultiPort(static_cast<LogVariable*>(context->finalStateVar),
                               logInfo->xSignalPtrs, states->widths, states->numSignals);
      }
    }
    if (context->outputVars != nullptr) {
      if (context->numOutputVars == 1) {
        const void* port = firstLoggedPort(logInfo, context);
        if (port != nullptr) log_UpdateVar(static_cast<LogVariable*>(context->outputVars[0]), port);
      } else {
        int k = 0;
        for (int i = 0; i < context->numOutputVars; ++i) {
          const void* port = logInfo->ySignalPtrs[i];
          if (port == nullptr) continue;
          log_UpdateVar(static_cast<LogVariable*>(context->outputVars[k++]), port);
        }
      }
    }
    return nullptr;
  }

  if (context->stateVar != nullptr) {
    updateStructFromPorts(static_cast<StructLogVariable*>(context->stateVar), t,
                          logInfo->xSignalPtrs);
  }
  if (context->outputVars != nullptr) {
    const void* const* ports = logInfo->ySignalPtrs;
    int nextPort = 0;
    if (context->numOutputVars == 1) {
      StructLogVariable* structVar = static_cast<StructLogVariable*>(context->outputVars[0]);
      if (structVar->logTime) log_UpdateVar(static_cast<LogVariable*>(structVar->time), t);
      const int portCount = outputPortCount(logInfo, context);
      for (LogVariable* v = structVar->signals.values; v != nullptr; v = v->next) {
        while (nextPort < portCount && ports[nextPort] == nullptr) ++nextPort;
        if (nextPort == portCount) break;  // more signals than ports: the rest get no row
        log_UpdateVar(v, ports[nextPort++]);
      }
    } else {
      for (int k = 0; k < context->numOutputVars && context->outputVars[k] != nullptr; ++k) {
        StructLogVariable* structVar = static_cast<StructLogVariable*>(context->outputVars[k]);
        if (structVar->logTime) log_UpdateVar(static_cast<LogVariable*>(structVar->time), t);
        while (nextPort < context->numOutputVars && ports[nextPort] == nullptr) ++nextPort;
        if (nextPort == context->numOutputVars) break;
        if (structVar->signals.values != nullptr) {
          log_UpdateVar(structVar->signals.values, ports[nextPort]);
        }
        ++nextPort;
      }
    }
  }
  if (context->finalStateVar != nullptr) {
    updateStructFromPorts(static_cast<StructLogVariable*>(context->finalStateVar), t,
                          logInfo->xSignalPtrs);
  }
  return nullptr;
}
