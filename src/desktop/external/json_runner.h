#pragma once
// The one runner of the desktop program's HTTPS JSON requests: it starts a short-lived child
// (curl on this platform) from an argument vector, feeds it its standard input, keeps at most
// the output limit of each stream, kills it at the time limit, and reads standard output as
// one JSON value. Nothing from outside the program is ever spliced into a command text:
// callers put URLs into arguments, bodies into standard input and the rest into
// `PowerShellValue`s, which reach the child as environment variables.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace orv::desktop {

// A name and a text the child receives as an environment variable of that name, beside the
// parent's own environment.
struct PowerShellValue {
  std::string name;
  std::string text;
};

// What the runner starts: a program found on PATH (never a path or a command text), its
// arguments in order, and the bytes written to its standard input before it is closed.
struct JsonChildCommand {
  std::string program = "curl";
  std::vector<std::string> args;
  std::string standard_input;
};

// curl posting `body` (standard input) to an https `url` (an argument) as application/json:
// a user's curl settings file is not read, https alone is spoken, redirects included, and an
// HTTP error status fails the child. `max_seconds`, when given, bounds the request itself.
JsonChildCommand https_json_post(const std::string& url, std::string body,
                                 std::optional<int> max_seconds = std::nullopt);

inline constexpr std::chrono::milliseconds kJsonRunnerPollInterval{25};
inline constexpr std::chrono::seconds kJsonRunnerTimeLimit{45};
inline constexpr size_t kJsonRunnerOutputLimit = size_t{2} << 20;  // per stream, 2 MiB

// The limits of one run; the defaults are the program's. Tests shorten the time limit.
struct JsonRunnerLimits {
  std::chrono::milliseconds time_limit = kJsonRunnerTimeLimit;
  size_t output_limit = kJsonRunnerOutputLimit;
};

// Runs the child to its end (or kills and reaps it) and returns standard output as one JSON
// value: text before the first "[" or "{" is ignored, nothing but white space may follow the
// value, nesting is limited to 128 levels. Errors, checked in this order: "PowerShell command
// timed out after 45 seconds", "PowerShell output exceeded the 2 MiB safety limit",
// "PowerShell command failed: <stderr>", "powershell stdout utf8", "PowerShell returned no
// JSON. stdout='…' stderr='…'", "parse powershell json"; "spawn powershell" when the child
// cannot be started. No child outlives the call, on any path.
Result<nlohmann::json> run_powershell_json(const JsonChildCommand& command,
                                           const std::vector<PowerShellValue>& values,
                                           const JsonRunnerLimits& limits = {});

// The cleaned standard output to its JSON value, as the runner reads it (steps after the
// child's end; exposed for the fuzz harness): the no-JSON and parse errors above.
Result<nlohmann::json> read_runner_json(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace orv::desktop
