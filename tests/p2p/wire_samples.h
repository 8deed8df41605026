/*
 * Builds fixed chain data from a one-byte seed and packs it into a list of wire messages. The
 * block builder calls the transaction builder, and the list calls both with small seeds, so every
 * run yields the same values. Hashes and scripts are filler, not computed from the data beside
 * them.
 */
#pragma once
// One message of every kind, with every field set, for round trips and fuzz seeds.

#include <vector>

#include "p2p/wire/wire_message.h"

namespace orv::test {

inline chain::Transaction sample_transaction(uint8_t seed) {
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn in;
  in.previous_output.txid.fill(seed);
  in.previous_output.vout = seed;
  // Holds a zero and the highest byte value, so a codec that stops at zero or treats bytes as
  // signed fails a round trip.
  in.signature_script = {seed, 0, 255};
  in.sequence = 0xFFFFFFFFu;
  tx.inputs.push_back(in);
  // Above 4294967295, so an amount cut to 32 bits shows; seed 6 gives 5000000006.
  tx.outputs.push_back(chain::TxOut{5000000000ull + seed, {0x76, 0xa9, 0x14, seed}});
  tx.locktime = 0;
  return tx;
}

inline chain::Block sample_block(uint8_t seed) {
  chain::Block b;
  b.header.version = 1;
  b.header.prev_block_hash.fill(seed);
  b.header.merkle_root.fill(static_cast<uint8_t>(seed + 1));
  b.header.time = 1700000000u + seed;
  b.header.bits = 0x207fffff;
  b.header.nonce = 4294967295u;
  // Neighbouring seeds share a transaction: blocks 1 and 2 both hold the one from seed 2. The cast
  // wraps seed 255 to 0.
  b.transactions = {sample_transaction(seed), sample_transaction(static_cast<uint8_t>(seed + 1))};
  return b;
}

inline std::vector<p2p::WireMessage> one_message_of_every_kind() {
  using namespace p2p;
  VersionMessage v{2, "regtest", "0x4f5256", "/ORV Rure:1.8.6/", 12, std::string(64, 'a'), "1f",
                   std::string(64, 'b'), "127.0.0.1:17444", "0123456789abcdef0123456789abcdef",
                   "miner", "orv1abc"};
  // The text mixes quotes, a backslash, a control byte, a newline and a non-ASCII letter to
  // exercise escaping. The last number is the 64-bit maximum, which a double cannot hold exactly.
  P2PObservedPeer peer{"ab12", "10.0.0.1:5", "10.0.0.1:17444", 4294967295u, std::string(64, 'c'),
                       "agent \"quoted\" \\ \x01\n/é", "node", "", 18446744073709551615ull};
  chain::IndexedHeader header{7, std::string(64, 'd'), sample_block(3).header};
  return {
      v,
      msg::Inv{9, std::string(64, 'e'), "0"},
      msg::GetHeaders{0},
      msg::Headers{{header, header}},
      msg::GetChain{4294967295u},
      msg::Chain{5, {sample_block(1), sample_block(2)}},
      msg::Block{sample_block(4)},
      msg::SubmitBlock{18446744073709551615ull, sample_block(5)},
      msg::BlockAck{1, std::string(64, 'f'), "accepted", 3, std::string(64, '0'), ""},
      msg::Tx{sample_transaction(6)},
      msg::SubmitTx{42, sample_transaction(7)},
      msg::TxAck{42, std::string(64, '1'), "rejected", 0, "", "bad\tfee"},
      msg::GetMempool{},
      msg::Mempool{{sample_transaction(8), sample_transaction(9)}},
      msg::GetAddr{},
      msg::Addr{{"a:1", "[::1]:17444"}},
      msg::GetPeerList{},
      msg::PeerList{{peer, peer}},
      msg::Ping{7},
      msg::Pong{0},
      msg::Reject{"unknown \u2603"},
  };
}

}  // namespace orv::test
