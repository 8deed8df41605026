/*
 * Turns the command line and two environment variables into miner settings, then prints the banner
 * and starts the mining rounds. Parsing works by consumption: each recognised option is removed
 * from the argument list, and whatever is left at the end is refused as unknown. Options are
 * therefore looked up by name, not by position, and the leftover check has to stay behind the last
 * lookup. A request for help travels as an empty optional, separate from an error.
 */
#include "rpc_miner/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file_ops.h"
#include "util/text.h"

namespace orv::rpc_miner {
namespace {

constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:17445";
// The error text in read_token_file and the usage text spell limits out as digits, so a changed
// constant needs its texts changed too.
constexpr uint64_t kMaxTokenFileBytes = 4096;
constexpr size_t kMinTokenBytes = 24;
constexpr uint64_t kMaxBatch = 128;

// Each line is used as a format string with the version as its argument, so a literal brace has to
// be doubled; lines without a field ignore the argument.
constexpr std::string_view kUsage[] = {
    "ORV RPC Miner {}",
    "",
    "Usage:",
    "  orv-rpc-miner --rpc http://127.0.0.1:17445 --token-file <path> --address <orv-address> [options]",
    "  orv-rpc-miner --rpc http://127.0.0.1:17445 --token-file <path> --pool-id <pool-id> [options]",
    "",
    "Options:",
    "  --rpc <url>             HTTP RPC endpoint (default http://127.0.0.1:17445)",
    "  --token <token>         RPC token (visible in process list; token-file is preferred)",
    "  --token-file <path>     Read RPC token from a local file",
    "  --address <address>     Solo payout address",
    "  --pool-id <hex>         Existing on-chain ORV pool ID",
    "  --workers <n>           Requested CPU worker threads; no ORV Rure software ceiling",
    "  --batch <1..128>        ORV RPC template-batch size (protocol/server limit, not a CPU cap)",
    "  --refresh-secs <2..300> Refresh work after this interval (default 20)",
    "  --once                  Run a single round / submit at most one candidate",
    "  --max-rounds <n>        Stop after n rounds",
    "",
    "Environment:",
    "  ORV_RPC_URL",
    "  ORV_RPC_TOKEN",
};

// The outer error names the option, such as "invalid --workers", and the parser's reason stays
// attached as its cause.
Result<uint64_t> parse_option_number(std::string_view text, std::string_view name) {
  auto value = parse_u64(text);
  if (!value.ok()) return Error(fmt::format("invalid --{}", name)).caused_by(value.error());
  return *value;
}

Result<std::string> read_token_file(const std::string& path) {
  platform::FileOps& ops = platform::file_ops();
  auto info = ops.stat(path);
  if (!info.ok()) return Error(fmt::format("failed to stat token file {}", path)).caused_by(info.error());
  if (info->kind != platform::FileKind::kRegular || info->size == 0 ||
      info->size > kMaxTokenFileBytes) {
    return Error("token file must be a regular file containing 1..4096 bytes");
  }
  // The limit is passed again because the file may have grown since the stat above.
  auto content = ops.read_file(path, kMaxTokenFileBytes);
  if (!content.ok()) {
    return Error(fmt::format("failed to read token file {}", path)).caused_by(content.error());
  }
  if (!is_valid_utf8(*content)) {
    return Error(fmt::format("failed to read token file {}", path))
        .caused_by(Error("stream did not contain valid UTF-8"));
  }
  return std::string(trim_white_space(*content));
}

// Where the token comes from: exactly one of the argument, the file and the environment.
Result<std::string> resolve_token(std::vector<std::string>& args, const EnvLookup& env,
                                  std::ostream& err) {
  std::optional<std::string> given = take_option_value(args, "--token");
  if (given) {
    // Said before any other check: the token has been in the process list either way.
    err << "warning: --token makes the RPC token visible in the process list; --token-file or "
           "ORV_RPC_TOKEN is safer\n"
        << std::flush;
  }
  std::optional<std::string> file = take_option_value(args, "--token-file");
  // Presence is what counts, not content: an empty value from the environment beside --token-file
  // makes two sources and fails.
  std::optional<std::string> from_env = env("ORV_RPC_TOKEN");
  const int sources = int(given.has_value()) + int(file.has_value()) + int(from_env.has_value());
  if (sources != 1) {
    return Error("provide exactly one RPC token source: --token, --token-file, or ORV_RPC_TOKEN");
  }
  std::string token;
  if (file) {
    ORV_ASSIGN_OR_RETURN(token, read_token_file(*file));
  } else {
    // With exactly one source and no file, a missing argument means the environment value is
    // there, so the dereference is valid.
    token = std::move(given ? *given : *from_env);
  }
  // Trimming precedes both checks, so a line break at the end is dropped while one inside the
  // token is refused. The file's text is already trimmed; this serves the other two sources.
  token = std::string(trim_white_space(token));
  if (token.size() < kMinTokenBytes) return Error("RPC token must contain at least 24 bytes");
  // The token is sent as a header value; a line break in it would add headers of its own.
  if (has_control_bytes(token)) return Error("RPC token must not contain control characters");
  return token;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  // Copied at once, since a later change to the environment may alter the storage getenv points
  // to.
  return std::string(value);
}

std::optional<std::string> take_option_value(std::vector<std::string>& args,
                                             std::string_view flag) {
  // Compares whole arguments, so "--token" does not match "--token-file", and "--batch=4" is not
  // recognised as "--batch". A repeated flag keeps its second occurrence in the list.
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  // Moved out before the erase, which shifts later arguments into this place and invalidates the
  // iterator.
  std::string value = std::move(*(it + 1));
  args.erase(it, it + 2);
  return value;
}

Result<uint64_t> parse_ranged_option(std::string_view text, std::string_view name, uint64_t min,
                                     uint64_t max) {
  ORV_ASSIGN_OR_RETURN(uint64_t value, parse_option_number(text, name));
  // Both bounds are allowed values: with 2..300, 2 and 300 pass while 1 and 301 fail.
  if (value < min || value > max) return Error(fmt::format("--{} must be {}..{}", name, min, max));
  return value;
}

void print_miner_usage(std::ostream& out) {
  for (std::string_view line : kUsage) out << fmt::format(fmt::runtime(line), kMinerVersion) << '\n';
  out << '\n' << std::flush;
}

Result<std::optional<MinerSettings>> read_miner_settings(std::vector<std::string> args,
                                                         const EnvLookup& env, std::ostream& err) {
  // Looked for before anything is taken or checked, so help works without a token or payout, and
  // also wins when "-h" stands as another option's value.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; })) {
    return std::optional<MinerSettings>();
  }
  MinerSettings s;
  // Here the argument simply overrides the variable, unlike the token, where two sources are an
  // error.
  std::optional<std::string> endpoint_text = take_option_value(args, "--rpc");
  if (!endpoint_text) endpoint_text = env("ORV_RPC_URL");
  ORV_ASSIGN_OR_RETURN(s.token, resolve_token(args, env, err));

  std::optional<std::string> address = take_option_value(args, "--address");
  std::optional<std::string> pool_id = take_option_value(args, "--pool-id");
  // Equal answers mean both or neither were given; past this point exactly one is set, which the
  // two selections below rely on.
  if (address.has_value() == pool_id.has_value()) {
    return Error("provide exactly one of --address or --pool-id");
  }
  s.payout_kind = address ? PayoutKind::kAddress : PayoutKind::kPoolId;
  s.payout = address ? std::move(*address) : std::move(*pool_id);

  ORV_ASSIGN_OR_RETURN(s.workers, parse_option_number(
                                      take_option_value(args, "--workers").value_or("1"), "workers"));
  if (s.workers == 0) return Error("--workers must be at least 1");
  // Needs the worker count parsed and nonzero, as the default batch follows it up to the cap: 4
  // workers give 4, 500 give 128. An explicit 129 is not lowered but refused.
  ORV_ASSIGN_OR_RETURN(
      s.batch, parse_ranged_option(take_option_value(args, "--batch")
                                       .value_or(std::to_string(std::min(s.workers, kMaxBatch))),
                                   "batch", 1, kMaxBatch));
  ORV_ASSIGN_OR_RETURN(s.refresh_secs,
                       parse_ranged_option(take_option_value(args, "--refresh-secs").value_or("20"),
                                           "refresh-secs", 2, 300));
  // A flag without a value; take_option_value would swallow the argument after it. One occurrence
  // is removed, so a second "--once" ends up among the unknown arguments.
  if (auto once = std::find(args.begin(), args.end(), "--once"); once != args.end()) {
    args.erase(once);
    s.once = true;
  }
  // Without the option the field keeps its initial value; an explicit 0 is refused.
  if (auto rounds = take_option_value(args, "--max-rounds")) {
    ORV_ASSIGN_OR_RETURN(s.max_rounds, parse_ranged_option(*rounds, "max-rounds", 1, UINT64_MAX));
  }
  // Also catches an option given last without its value: a trailing "--batch" is not taken, the
  // default is filled in, and the leftover flag fails here.
  if (!args.empty()) return Error(fmt::format("unknown arguments: {}", joined(args)));
  // Parsed last, so a malformed endpoint is reported after mistakes in the other options.
  ORV_ASSIGN_OR_RETURN(s.endpoint, parse_rpc_endpoint(endpoint_text.value_or(std::string(kDefaultEndpoint))));
  return std::optional<MinerSettings>(std::move(s));
}

Status run_rpc_miner(std::vector<std::string> args, const EnvLookup& env, std::ostream& out,
                     std::ostream& err) {
  ORV_ASSIGN_OR_RETURN(std::optional<MinerSettings> settings,
                       read_miner_settings(std::move(args), env, err));
  // Help is a success: the usage goes to `out` and no mining starts.
  if (!settings) {
    print_miner_usage(out);
    return {};
  }
  const MinerSettings& s = *settings;
  out << fmt::format("ORV RPC Miner {}\n", kMinerVersion)
      << fmt::format("RPC: {}:{}{}\n", s.endpoint.host, s.endpoint.port, s.endpoint.base_path)
      << fmt::format("Mode: {} | workers={} batch={} refresh={}s\n",
                     s.payout_kind == PayoutKind::kAddress ? "solo" : "pool", s.workers, s.batch,
                     s.refresh_secs)
      << "Reference CPU worker. Stock Bitcoin Stratum/AxeOS devices require a separate ORV "
         "adapter.\n"
      << std::flush;
  // hardware_concurrency may return 0 when the count is unknown; it is then taken as 1, so 2
  // workers already bring the warning.
  const uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  // Warns without changing the count: the rounds get the requested number of workers.
  if (s.workers > processors) {
    err << fmt::format(
               "WARNING: requested {} CPU workers exceeds detected logical parallelism. ORV Rure "
               "applies no software worker cap; monitor temperature, power delivery and system "
               "stability.\n",
               s.workers)
        << std::flush;
  }
  return run_mining_rounds(s, rpc_call_of(s), out, err);
}

}  // namespace orv::rpc_miner
