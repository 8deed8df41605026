#pragma once
// Blocks of signed-looking spends with distinct hashes, keys and signatures, as a chain
// journal or a peer's chain answer holds them. Nothing here is valid by the chain rules;
// readers and writers only see realistic bytes.

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "records/records.h"

namespace orv::bench {

inline chain::Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  chain::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline chain::Hash32 random_hash(std::mt19937_64& rng) {
  chain::Hash32 h;
  for (auto& x : h) x = static_cast<uint8_t>(rng());
  return h;
}

// A random pay-to-key-hash output script.
inline chain::Bytes random_p2pkh(std::mt19937_64& rng) {
  chain::Bytes script = {0x76, 0xa9, 0x14};
  chain::Bytes h = random_bytes(rng, 20);
  script.insert(script.end(), h.begin(), h.end());
  script.push_back(0x88);
  script.push_back(0xac);
  return script;
}

// One block of `spends` transactions, each with two inputs and two pay-to-key-hash outputs.
inline chain::Block random_block(std::mt19937_64& rng, size_t spends) {
  chain::Block b;
  b.header = chain::BlockHeader{1, random_hash(rng), random_hash(rng), 1700000000, 0x1d00ffff,
                                static_cast<uint32_t>(rng())};
  for (size_t t = 0; t < spends; ++t) {
    chain::Transaction tx;
    tx.version = 1;
    for (int i = 0; i < 2; ++i)
      tx.inputs.push_back(chain::TxIn{chain::OutPoint{random_hash(rng), static_cast<uint32_t>(rng() % 4)},
                                      random_bytes(rng, 106), 0xFFFFFFFF});
    for (int o = 0; o < 2; ++o) {
      chain::Bytes script = random_p2pkh(rng);  // drawn before the amount
      tx.outputs.push_back(chain::TxOut{rng() % 5'000'000'000ull, std::move(script)});
    }
    b.transactions.push_back(std::move(tx));
  }
  return b;
}

}  // namespace orv::bench
