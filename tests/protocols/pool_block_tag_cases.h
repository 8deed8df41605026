#pragma once
// Coinbase scripts around the pool block tag and the pool each names, or none. The network's
// reader of the tag decides; the explorer's block rows and the mining statistics must label
// exactly the same blocks, so all three run through this one table.

#include <optional>
#include <string>
#include <vector>

#include "protocols/pools/pool_block.h"
#include "records/hashing.h"
#include "records/records.h"

namespace orv::test {

struct PoolBlockTagCase {
  std::string name;
  chain::Bytes script;
  bool names_pool;
};

// The pool every naming case names.
inline chain::Hash32 tagged_pool_id() {
  return *chain::parse_hash32_hex(
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

inline std::vector<PoolBlockTagCase> pool_block_tag_cases() {
  const chain::Hash32 id = tagged_pool_id();
  const std::string hex = chain::hash32_to_hex(id);
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const auto text = [](const std::string& s) { return chain::Bytes(s.begin(), s.end()); };
  chain::Bytes bad_after = text("POOLBLOCK1|" + hex);
  bad_after.push_back(0xFF);
  chain::Bytes bad_before = {0xFF, 0xFE};
  const chain::Bytes tagged = text("POOLBLOCK1|" + hex);
  bad_before.insert(bad_before.end(), tagged.begin(), tagged.end());
  return {
      {"pool block form", protocols::pool_block_coinbase_script(3, 9, id), true},
      {"tag after other bytes", text("x POOLBLOCK1|" + hex), true},
      {"upper-case digits", text("POOLBLOCK1|" + upper), true},
      {"white space after the tag", text("POOLBLOCK1| \t" + hex), true},
      {"text after the id", text("POOLBLOCK1|" + hex + "|more"), true},
      {"a letter past f right after the id", text("POOLBLOCK1|" + hex + "g"), true},
      {"bytes before the tag that are not UTF-8", bad_before, true},
      {"63 digits", text("POOLBLOCK1|" + hex.substr(1)), false},
      {"65 digits", text("POOLBLOCK1|" + hex + "a"), false},
      {"63 digits and text", text("POOLBLOCK1|" + hex.substr(1) + "|more"), false},
      {"space inside the id", text("POOLBLOCK1|" + hex.substr(0, 32) + " " + hex.substr(32)),
       false},
      {"bytes after the tag that are not UTF-8", bad_after, false},
      {"tag without its separator", text("POOLBLOCK1" + hex), false},
      {"tag in lower case", text("poolblock1|" + hex), false},
      {"only the first tag is read", text("POOLBLOCK1|zz POOLBLOCK1|" + hex), false},
      {"compatibility form", protocols::pool_compat_coinbase_script(3, 9, id, "melt"), false},
      {"no script", {}, false},
  };
}

}  // namespace orv::test
