#pragma once
// The program's start: arguments and the environment variables ORV_RPC_URL and ORV_RPC_TOKEN
// become the miner's settings, checked against their bounds; then the banner and the rounds.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc_miner/mining_rounds.h"
#include "util/result.h"

namespace orv::rpc_miner {

inline constexpr std::string_view kMinerVersion = "v1.8.6";

// An environment variable's value; nothing when unset (or not valid UTF-8).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
std::optional<std::string> process_env(const char* name);

// Removes the first `flag` and the argument after it and returns that argument, whatever it
// looks like; nothing (and `args` unchanged) without the flag or when it is the last one.
std::optional<std::string> take_option_value(std::vector<std::string>& args, std::string_view flag);

// An unsigned decimal (one leading "+" allowed) within min..max.
Result<uint64_t> parse_ranged_option(std::string_view text, std::string_view name, uint64_t min,
                                     uint64_t max);

void print_miner_usage(std::ostream& out);

// Settings from the arguments after the program name; nothing when help was asked for.
// Warnings go to `err`.
Result<std::optional<MinerSettings>> read_miner_settings(std::vector<std::string> args,
                                                         const EnvLookup& env, std::ostream& err);

// The whole program: help, or the settings, banner, warnings (to `err`) and rounds. The caller
// turns an error into "error: ..." and exit status 1.
Status run_rpc_miner(std::vector<std::string> args, const EnvLookup& env, std::ostream& out,
                     std::ostream& err);

}  // namespace orv::rpc_miner
