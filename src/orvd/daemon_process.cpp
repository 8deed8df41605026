#include "orvd/daemon_process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "orvd/command_line.h"
#include "platform/thread.h"
#include "storage/legacy_export.h"
#include "util/operation_context.h"

namespace orv::orvd {
namespace {

// A result the user never received (a full disk, a closed pipe) is a failure, not a success.
bool stdout_reached_its_target(int& error_code) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  error_code = errno;
  return flushed && std::ferror(stdout) == 0;
}

}  // namespace

int run_daemon_process(int argc, char** argv, Environment env) {
  install_environment(std::move(env));
  std::vector<std::string> args(argv + 1, argv + argc);
  Status result = run_command_line(std::move(args));
  // No worker may outlive main: static destruction would pull its state away under it.
  // Waiting exports give up and background waits end; a pass or an export in progress finishes.
  process_stop_token().set();
  storage::request_storage_workers_stop();
  platform::join_background_threads();
  int write_error = 0;
  const bool written = stdout_reached_its_target(write_error);
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", result.error().full_text().c_str());
    return 1;
  }
  if (!written) {
    std::fprintf(stderr, "error: failed to write standard output: %s\n",
                 write_error != 0 ? std::strerror(write_error) : "write error");
    return 1;
  }
  return 0;
}

}  // namespace orv::orvd
