// Arbitrary bytes through the text-to-record step of the configuration: it must answer
// with a record or an error, never crash, hang or throw. A record it accepts, written out
// again as TOML (what the desktop's first-run setup does), must read back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_reader.h"
#include "config/load_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orv::Result<orv::config::Config> config = orv::config::parse_config_text(text);
  if (config.ok()) {
    orv::config::Config copy = orv::config::clone_config(*config);
    (void)orv::config::format_protocol_features_line(copy);
    (void)orv::config::pools_settings_json(copy.pools);
    (void)orv::config::parse_config_integer(copy.network.magic);
    orv::Result<std::string> written = orv::config::serialize_config_toml(*config);
    if (!written.ok()) __builtin_trap();  // every value came from a TOML integer
    orv::Result<orv::config::Config> back = orv::config::parse_config_text(*written);
    if (!back.ok() || !(*back == *config)) __builtin_trap();
  } else {
    (void)config.error().full_text();
  }
  return 0;
}
