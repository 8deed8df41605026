#pragma once
// Small helpers for marker tests: a configuration with Library limits and addresses of a
// chosen prefix.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "records/address.h"
#include "records/records.h"

namespace orv::protocols::test {

inline config::Config marker_config() {
  config::Config config;
  config.network.name = "regtest";
  config.network.address_prefix = "orv";
  config.library.max_title_bytes = 8;
  config.library.max_category_bytes = 4;
  config.library.max_page_bytes = 16;
  config.library.max_pages_per_post = 3;
  config.library.max_comment_bytes = 10;
  return config;
}

// Every protocol whose rules block validation asks of each transaction, active from block 0
// (Zoviz opens at its network's height, infusion and melt on the main network only).
inline void activate_transaction_rules(config::Config& config) {
  config.features.vuk_native_coin_enabled = true;
  config.vuk.enabled = true;
  config.vuk_swap.enabled = true;
  config.vuk_swap.activation_height = 0;
  config.ons.enabled = true;
  config.ons.activation_height = 0;
  config.ons.miner_split_activation_height = 0;
  config.library.enabled = true;
  config.library.activation_height = 0;
}

inline chain::Address address_of(uint8_t fill, const std::string& prefix = "orv") {
  chain::Address address{prefix, {}};
  address.payload.fill(fill);
  return address;
}

inline std::string address_text(uint8_t fill, const std::string& prefix = "orv") {
  return chain::address_to_string(address_of(fill, prefix));
}

inline chain::Bytes bytes_of(const std::string& text) {
  return chain::Bytes(text.begin(), text.end());
}

inline std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace orv::protocols::test
