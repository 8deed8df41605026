// Arbitrary bytes through the text-to-record step of the configuration: it must answer
// with a record or an error, never crash, hang or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/load_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orv::Result<orv::config::Config> config = orv::config::parse_config_text(text);
  if (config.ok()) {
    orv::config::Config copy = orv::config::clone_config(*config);
    (void)orv::config::format_protocol_features_line(copy);
    (void)orv::config::pools_settings_json(copy.pools);
    (void)orv::config::parse_config_integer(copy.network.magic);
  } else {
    (void)config.error().full_text();
  }
  return 0;
}
