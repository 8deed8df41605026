// A protocol action is authorised by an input that spends a coin of the acting address, so
// the signature of that input must cover the marker outputs too: otherwise anyone relaying
// the signed transaction could rewrite the action (the name, the owner, the vote) and keep
// the signature valid. Every byte and the value of every output must change the hash that
// each input signs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/script.h"
#include "records/hashing.h"
#include "records/records.h"

namespace orv::chain {
namespace {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Transaction marker_transaction() {
  Transaction tx;
  tx.version = 1;
  for (uint8_t i = 1; i <= 2; ++i) {
    TxIn input;
    input.previous_output.txid.fill(i);
    input.previous_output.vout = i;
    input.signature_script = {0x21, i};
    tx.inputs.push_back(input);
  }
  Hash20 key{};
  key.fill(0x5A);
  tx.outputs.push_back(TxOut{1, bytes_of("ONS1|alice.orv|orv1" + std::string(48, 'a'))});
  tx.outputs.push_back(TxOut{1, bytes_of("LIB1|vote|v1|post|" + std::string(64, 'c') + "|x|up")});
  tx.outputs.push_back(TxOut{25'000, p2pkh_script(key)});
  return tx;
}

std::vector<Hash32> hashes_of(const Transaction& tx, const Bytes& spent) {
  std::vector<Hash32> hashes;
  for (size_t i = 0; i < tx.inputs.size(); ++i) hashes.push_back(signature_hash(tx, i, spent).value());
  return hashes;
}

TEST(SignatureHashCoversOutputs, EveryMarkerByteAndValueChangesEveryInputsHash) {
  const Transaction original = marker_transaction();
  Hash20 spent_key{};
  spent_key.fill(0x11);
  const Bytes spent = p2pkh_script(spent_key);
  const std::vector<Hash32> base = hashes_of(original, spent);
  ASSERT_NE(base[0], base[1]);

  auto expect_all_changed = [&](const Transaction& changed, const std::string& what) {
    const std::vector<Hash32> hashes = hashes_of(changed, spent);
    for (size_t i = 0; i < hashes.size(); ++i) {
      EXPECT_NE(hashes[i], base[i]) << what << ", input " << i;
    }
  };

  for (size_t o = 0; o < original.outputs.size(); ++o) {
    const size_t length = original.outputs[o].script_pubkey.size();
    for (size_t b = 0; b < length; ++b) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        Transaction changed = original;
        changed.outputs[o].script_pubkey[b] ^= flip;
        expect_all_changed(changed, "output " + std::to_string(o) + " byte " + std::to_string(b));
      }
    }
    for (uint64_t delta : {uint64_t{1}, uint64_t{1} << 32, uint64_t{1} << 63}) {
      Transaction changed = original;
      changed.outputs[o].value ^= delta;
      expect_all_changed(changed, "output " + std::to_string(o) + " value");
    }
    Transaction longer = original;
    longer.outputs[o].script_pubkey.push_back('|');
    expect_all_changed(longer, "output " + std::to_string(o) + " one byte longer");
    Transaction shorter = original;
    shorter.outputs[o].script_pubkey.pop_back();
    expect_all_changed(shorter, "output " + std::to_string(o) + " one byte shorter");
    Transaction dropped = original;
    dropped.outputs.erase(dropped.outputs.begin() + static_cast<std::ptrdiff_t>(o));
    expect_all_changed(dropped, "output " + std::to_string(o) + " removed");
  }

  Transaction swapped = original;
  std::swap(swapped.outputs[0], swapped.outputs[1]);
  expect_all_changed(swapped, "marker outputs swapped");
  Transaction added = original;
  added.outputs.push_back(TxOut{0, bytes_of("LIB1|")});
  expect_all_changed(added, "marker output added");
  // One byte moved from the end of one marker to the start of the next keeps the
  // concatenation of the scripts: only the length prefixes tell the two apart.
  Transaction shifted = original;
  shifted.outputs[1].script_pubkey.insert(shifted.outputs[1].script_pubkey.begin(),
                                          shifted.outputs[0].script_pubkey.back());
  shifted.outputs[0].script_pubkey.pop_back();
  expect_all_changed(shifted, "byte moved between adjacent markers");
}

}  // namespace
}  // namespace orv::chain
