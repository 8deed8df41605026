#pragma once
// The daemon's command table and dispatch: one row per command word, its positional
// arguments with their defaults, its usage text and its handler.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

// A positional argument: its element index (the command word is element 0), whether it is
// required, and the text passed when it is missing (absent when there is none).
struct ArgSpec {
  size_t element;
  bool required = false;
  std::optional<std::string> default_text;
};

struct DispatchContext {
  std::string config_path;
};

// Arguments in the order of the row's ArgSpecs: present ones as typed, missing ones as their
// default or absent.
using CommandArgs = std::vector<std::optional<std::string>>;
using CommandHandler =
    std::function<Status(const config::Config&, const CommandArgs&, const DispatchContext&)>;

struct CommandSpec {
  std::string_view word;
  std::vector<ArgSpec> args;
  std::string_view usage;  // the whole error when a required argument is missing
  CommandHandler handler;
};

// Every command this build of the daemon knows.
const std::vector<CommandSpec>& command_table();

// The element when present, else an error whose message is exactly `usage`.
Result<std::string> required_arg(const std::optional<std::string>& element, std::string_view usage);

// The three-line help text for the configuration path in use.
std::string help_text(std::string_view config_path);

// Runs the command named by args[0] against `table` (the process table by default).
Status dispatch_command(const std::vector<std::string>& args, const config::Config& config,
                        const std::string& config_path);
Status dispatch_command(const std::vector<std::string>& args, const config::Config& config,
                        const std::string& config_path, const std::vector<CommandSpec>& table);

}  // namespace orv::orvd
