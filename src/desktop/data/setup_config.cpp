/*
 * Turns a shipped network configuration into the one the desktop's embedded node runs with, and
 * provides its RPC token. The profile table supplies the paths, a side-effect-free step changes
 * the loaded record, and the writer stores the result under the application base directory before
 * it sees to the token file. The configuration carries the token's path, not the token itself.
 */
#include "desktop/data/setup_config.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <fmt/format.h>

#include "config/config_reader.h"
#include "config/load_config.h"
#include "desktop/base/app_paths.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;

// setup_profile_info falls back to the last entry for a value it does not find, so Mainnet has to
// stay last.
constexpr std::array<SetupProfileInfo, 3> kProfiles{{
    {SetupProfile::RegtestLan, "config/regtest-lan.toml", "config/orv-core-regtest-lan.toml",
     "Regtest-LAN rehearsal", "Regtest-LAN",
     "LAN rehearsal uses automatic UDP peer discovery. Start ORV-Rure.exe on every mini-PC; they "
     "find each other on the same LAN."},
    {SetupProfile::Testnet, "config/testnet.toml", "config/orv-core-testnet.toml", "Public testnet",
     "Testnet",
     "Testnet uses built-in public DNS seed domains plus peer exchange. Users do not enter seed "
     "IPs."},
    {SetupProfile::Mainnet, "config/mainnet.toml", "config/orv-core-mainnet.toml", "Mainnet production",
     "Mainnet",
     "Mainnet uses built-in official DNS seed domains plus peer exchange. Users do not enter seed "
     "IPs."},
}};

// A relative path of the configuration means one under the application base directory, as
// the desktop's node configuration loader reads it.
fs::path under_base(const fs::path& base, std::string_view path) {
  fs::path p{std::string(path)};
  return p.is_absolute() ? p : base / p;
}

// 32 random bytes as 64 hexadecimal digits: far above the node's minimum token length.
Result<std::string> random_token() {
  std::array<uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error("system random source failed");
  }
  std::string token = hex_encode(bytes.data(), bytes.size());
  // Wipes the raw bytes with a call the compiler may not drop, as it could a plain memset. The
  // caller wipes the hexadecimal text.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

}  // namespace

const SetupProfileInfo& setup_profile_info(SetupProfile profile) {
  for (const SetupProfileInfo& info : kProfiles) {
    if (info.profile == profile) return info;
  }
  return kProfiles.back();
}

config::Config setup_node_config(config::Config loaded, SetupProfile profile, std::string rpc_token_file) {
  loaded.p2p.enabled = true;
  if (profile == SetupProfile::RegtestLan) loaded.p2p.bootnodes.clear();
  loaded.p2p.bind = fmt::format("0.0.0.0:{}", loaded.network.default_port);
  loaded.p2p.advertise_addr.clear();
  loaded.mining.enabled = false;
  loaded.mining.miner_address.clear();
  // No credential that every installation shares: RPC waits for the user, and then answers
  // only to this installation's own token.
  loaded.rpc.enabled = false;
  loaded.rpc.auth_token.clear();
  loaded.rpc.auth_token_file = std::move(rpc_token_file);
  return loaded;
}

Status ensure_rpc_token_file(const fs::path& path) {
  platform::FileOps& ops = platform::file_ops();
  // A link at the path counts as present by itself, so whatever it points to is left alone.
  if (ops.stat_no_follow(path).ok()) return {};
  ORV_ASSIGN_OR_RETURN(std::string token, random_token());
  token += '\n';
  // Owner-only from its first byte; the node refuses a token file others can read.
  auto written = storage::write_file_atomic(path, storage::user_file_write_options(), token);
  // Done before the result is looked at, so the token leaves this buffer after a failed write too.
  OPENSSL_cleanse(token.data(), token.size());
  if (!written.ok()) return Error("write RPC token file " + path.string()).caused_by(written.error());
  return {};
}

// The template is loaded and checked before anything is written. The token comes last: if that
// step fails, the new configuration is already on disk, and running setup again writes it anew and
// retries the token.
Result<std::string> write_setup_node_config(SetupProfile profile) {
  const SetupProfileInfo& info = setup_profile_info(profile);
  const fs::path template_path = locate_config_file(fs::path(std::string(info.template_path)));
  ORV_ASSIGN_OR_RETURN(config::Config loaded, config::load_config(template_path.string()));

  const fs::path base = locate_app_base_dir();
  // The path is joined to the base directory here, so the stored setting does not depend on the
  // working directory when the base is absolute. With base "/opt/orv", data directory
  // "data/mainnet" and no token file named, it is "/opt/orv/data/mainnet/rpc-token".
  const std::string token_file =
      trim_white_space(loaded.rpc.auth_token_file).empty()
          ? (under_base(base, loaded.node.data_dir) / std::string(kDefaultRpcTokenFileName)).string()
          : under_base(base, trim_white_space(loaded.rpc.auth_token_file)).string();
  config::Config written = setup_node_config(std::move(loaded), profile, token_file);

  const fs::path output = under_base(base, info.output_path);
  platform::FileOps& ops = platform::file_ops();
  if (auto made = ops.create_directories(output.parent_path()); !made.ok()) {
    return Error("create " + output.parent_path().string()).caused_by(std::move(made).error());
  }
  // Serialized in full before the file is touched, so a failure here leaves an earlier
  // configuration as it was.
  ORV_ASSIGN_OR_RETURN(std::string text, config::serialize_config_toml(written));
  storage::AtomicWriteOptions options;
  options.always_flush = true;
  ORV_TRY(storage::write_file_atomic(output, options, text));
  ORV_TRY(ensure_rpc_token_file(token_file));
  return std::string(info.output_path);
}

}  // namespace orv::desktop
