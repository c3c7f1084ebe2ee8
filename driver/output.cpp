// Where the texts and the result go: -q, and -o - for the result on
// standard output.
//
// Both are settled before the command line is read, so that its refusals
// go where the rest of the texts go: with either option standard output
// becomes a copy of standard error. -q then sends the run's texts to
// nothing, once the line is accepted; errors and the stop line are on
// standard error and stay. -o - keeps the real standard output aside for
// the file alone: the run writes and commits its file as always, into a
// private folder in $TMPDIR, and only the committed, complete file is
// copied there, so that standard output carries the whole file or nothing
// of it (a regular file there is cut back after a failed copy; a pipe's
// reader sees the exit status). The committed file and its folder are
// removed before the copy starts, so that no ending of the process leaves
// them behind; a stop signal during the copy (a reader that stopped
// reading) ends it at once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "platform/platform.h"
#include "resultfile/resultfile.h"

namespace {

bool toStandardOutput = false;  // -o -
int resultHandle = -1;          // with -o -: standard output as it was
char privateFolder[4096] = "";  // with -o -: the folder the run commits into; "" none
char resultPath[4200] = "";     // the file in it

// The copy's line for a stop signal, around the signal's name.
const char stoppedBefore[] = "trelvane: ";
char stoppedAfter[160];

extern "C" void removeAtExit() { rt_RemovePrivateFolder(); }

}  // namespace

bool rt_RouteTexts(const EarlyOptions* early) {
  toStandardOutput =
      early->resultFile != nullptr && std::strcmp(early->resultFile, kStandardOutputName) == 0;
  if (toStandardOutput && rt_StdoutIsTerminal() != 0) {
    rt_RefuseOption("-o", kStandardOutputName,
                    "standard output is a terminal; send it to a file or a pipe, or give -o FILE");
    return false;
  }
  if (!toStandardOutput && early->quiet == 0) return true;
  const int saved = rt_DivertStandardOutput(toStandardOutput ? 1 : 0);
  if (saved < 0) {
    std::fprintf(stderr, "trelvane: standard output cannot be set aside: %s\n",
                 std::strerror(errno));
    return false;
  }
  if (toStandardOutput) resultHandle = saved;
  return true;
}

bool rt_PrepareResult(const CommandLine* line, const char** resultFile) {
  *resultFile = nullptr;
  if (line->quiet != 0 && rt_SilenceStandardOutput() != 0) {
    std::fprintf(stderr, "trelvane: standard output cannot be silenced: %s\n",
                 std::strerror(errno));
    return false;
  }
  if (!toStandardOutput) return true;
  const int error = rt_MakePrivateFolder(privateFolder, sizeof privateFolder);
  if (error != 0) {
    char reason[4200];
    std::snprintf(reason, sizeof reason, "no folder for the result can be made in %s: %s",
                  privateFolder, std::strerror(error));
    privateFolder[0] = '\0';
    rt_RefuseOption("-o", kStandardOutputName, reason);
    return false;
  }
  std::atexit(removeAtExit);
  std::snprintf(resultPath, sizeof resultPath, "%s/trelvane.zvk", privateFolder);
  zvkAnnounceCreated = 0;  // the file is announced once it is on standard output
  *resultFile = resultPath;
  return true;
}

bool rt_ResultToStandardOutput() { return toStandardOutput; }

bool rt_DeliverResult(const char* resultFile) {
  RtFile file;
  const bool opened = rt_OpenToRead(resultFile, &file) == 0;
  const int openError = errno;
  rt_RemovePrivateFolder();  // the open file is all that is needed now
  if (!opened) {
    std::fprintf(stderr, "trelvane: the result could not be read back for standard output: %s\n",
                 std::strerror(openError));
    return false;
  }
  int64_t size = 0;
  const int64_t cutTo = rt_EndOfFileAt(resultHandle, &size) != 0 ? size : -1;
  std::snprintf(
      stoppedAfter, sizeof stoppedAfter, " during the copy to standard output; %s\n",
      cutTo >= 0 ? "standard output was left as it was" : "standard output holds part of the file");
  rt_StopEndsAtOnce(stoppedBefore, stoppedAfter, cutTo >= 0 ? resultHandle : -1, cutTo);
  // A signal that gave the write up after its commit gives the copy up too.
  if (const int abandon = rt_AbandonSignal()) rt_EndAtOnce(abandon);
  const int error = rt_CopyToDescriptor(&file, resultHandle, cutTo);
  rt_StopEndsAtOnceOff();
  rt_CloseFile(&file);
  if (error != 0) {
    std::fprintf(stderr, "trelvane: the result could not be written on standard output: %s\n",
                 std::strerror(error));
    return false;
  }
  std::printf("** wrote the result file to standard output **\n\n");
  return true;
}

void rt_RemovePrivateFolder() {
  if (privateFolder[0] == '\0') return;
  rt_RemoveFile(resultPath);  // gone already unless the run ended before its copy
  rt_RemoveFolder(privateFolder);
  privateFolder[0] = '\0';
}
