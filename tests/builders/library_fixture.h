#pragma once
// The configuration of the Library builder and template tests: the Library open from
// `activation_height`, addresses with the prefix "orv", every text limit `text_bytes`.

#include "config/config.h"
#include "support/chain_builder.h"

namespace orv::builders::testing {

inline config::Config library_test_config(uint32_t activation_height, uint64_t text_bytes) {
  config::Config config = test::regtest_test_config();
  config.network.address_prefix = "orv";
  config::LibrarySettings& library = config.library;
  library.enabled = true;
  library.activation_height = activation_height;
  library.marker_output_atoms = 1;
  library.base_post_fee_atoms = 1'000;
  library.byte_fee_atoms = 10;
  library.max_title_bytes = text_bytes;
  library.max_category_bytes = text_bytes;
  library.max_page_bytes = text_bytes;
  library.max_pages_per_post = 4;
  library.max_comment_bytes = text_bytes;
  library.max_comment_depth = 4;
  return config;
}

}  // namespace orv::builders::testing
