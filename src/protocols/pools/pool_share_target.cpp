/*
 * Reads the configured share target through the configuration's own integer parser.
 */
#include "protocols/pools/pool_share_target.h"

#include "config/config.h"

namespace orv::protocols {

Result<uint32_t> parse_share_target_bits(std::string_view text) {
  return config::parse_config_integer(text);
}

}  // namespace orv::protocols
