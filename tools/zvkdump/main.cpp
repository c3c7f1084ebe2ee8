// Entry point of zvkdump, a viewer of result files that needs no numerical
// environment: a tree of every variable, one array as CSV, or an SVG picture
// of the logged signals.
//
// Everything but the process boundary lives in zvkdump_cli.cpp and the
// reader and report library beneath it, so the tests drive the very same
// code in-process, with their own output streams. The boundary's two
// settings: a file-size limit makes a write fail (said, the picture's new
// file removed) instead of ending the process, and a stop signal removes
// the picture's new file before it ends the process.
#include <cstdio>

#include "platform/platform.h"
#include "zvkdump_cli.h"

int main(int argc, char** argv) {
  rt_IgnoreFileSizeSignal();
  rt_InstallRemovingStopHandlers();
  return zd_Run(argc, argv, stdout, stderr);
}
