// The program's own texts that several end-to-end tests compare against,
// byte for byte.
#ifndef TRELVANE_TESTS_PROGRAM_TEXTS_H
#define TRELVANE_TESTS_PROGRAM_TEXTS_H

#include <string>

// Standard output of a run that succeeded.
inline const std::string normalRunOutput =
    "\n** starting the model **\n** created trelvane.zvk **\n\n";

// A bad or negative final time.
inline const std::string finalTimeRefusal =
    "finaltime must be a positive, real value or inf\n"
    "\nUsage: trelvane -option1 val1 -option2 val2 -option3 ...\n\n"
    "\t-tf 20 - sets final time to 20 seconds\n";

// More than two positional arguments.
inline const std::string usageLines =
    "usage: trelvane -tf <finaltime> -w -port <TCPport>\n"
    "arguments:\n"
    "  -tf <finaltime> - overrides final time specified in Plendrix (inf for no limit).\n"
    "  -w              - waits for Plendrix to start model in External Mode.\n"
    "  -port <TCPport> - overrides 17725 default port in External Mode, valid range 256 to "
    "65535.\n";

#endif
