#pragma once
// An orvd process around its command line: the environment installed first, the command run,
// every worker stopped before the process ends, and the exit code.

#include "util/environment.h"

namespace orv::orvd {

// Installs `env`, runs the command line of argv[1..argc), prints a failure on standard error
// as "error: " and its text, and gives the process's exit code (0 or 1).
int run_daemon_process(int argc, char** argv, Environment env);

}  // namespace orv::orvd
