// The program's version text, built in at build time (cmake/version.cmake):
// the project's version from CMake, and the git commit of the sources where
// the build knew one. Nothing is read at run time.
#include "driver/driver.h"
#include "trelvane_version.h"

const char* rt_VersionText() { return TRELVANE_VERSION_TEXT; }
