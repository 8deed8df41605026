/*
 * Builds the inputs that governance rules are tested with: marker texts, coins, signed
 * transactions, and the pool and VUK callbacks. A test usually takes a configuration, names its
 * actors by key number, formats a text, wraps it with marker_out and has Coins sign it into a
 * transaction. The actor number ties these together, since the same number gives the address in
 * the text and the key that signs. The text builders check nothing, so a test can also write
 * values that the decoder or the rules must refuse.
 */
#pragma once
// Governance tests' common ground: a configuration with governance on from height 10, actors
// with keys and coins, VGOV1 texts field by field, signed transactions and a ledger filled by
// hand.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chain/script.h"
#include "chain/test_keys.h"
#include "config/config.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/vuk/vuk_markers.h"
#include "records/address.h"
#include "records/hashing.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::protocols::test {

// One VUK is 10^18 units. The 128-bit type matters for products: 20 * kVuk is already more than 64
// bits can hold.
inline constexpr u128 kVuk = static_cast<u128>(1'000'000'000'000'000'000ULL);
inline constexpr uint32_t kActivation = 10;
inline constexpr uint32_t kMinLock = 20;

// Starts from the built-in settings, so the bonds keep their real sizes, and replaces only the
// switch, the start height and the shortest lock.
inline config::Config governance_config() {
  config::Config c = orv::test::regtest_test_config();
  c.verified_governance = config::default_verified_governance_settings();
  c.verified_governance.enabled = true;
  c.verified_governance.activation_height = kActivation;
  c.verified_governance.min_lock_blocks = kMinLock;
  return c;
}

inline std::string units(u128 value) { return u128_to_string(value); }

inline std::string actor(uint8_t n, const config::Config& c) {
  return chain::address_to_string(orv::test::fixed_key(n).address(c.network.address_prefix));
}

inline std::string hash_of(char digit) { return std::string(64, digit); }

// `avatar` fills four fields at once (hash, type, size, reference), so a replacement must bring
// its own three bars. The dash before it is the empty display name.
inline std::string wallet_text(const std::string& address, u128 bond, uint32_t until,
                               const std::string& avatar = "-|-|0|-") {
  return fmt::format("VGOV1|wallet|{}|-|{}|{}|{}", address, avatar, units(bond), until);
}
inline std::string pool_text(const std::string& pool_id, const std::string& owner, u128 bond,
                             uint32_t until) {
  return fmt::format("VGOV1|pool|{}|{}|-|-|-|0|-|{}|{}", pool_id, owner, units(bond), until);
}
inline std::string report_text(const std::string& reporter, u128 bond,
                               const std::string& evidence = hash_of('e')) {
  return fmt::format("VGOV1|report|{}|wallet|target|spam|high|{}|-|{}", reporter, evidence,
                     units(bond));
}
inline std::string mod_apply_text(const std::string& candidate, u128 bond, uint32_t until,
                                  const std::string& statement = hash_of('5')) {
  return fmt::format("VGOV1|mod_apply|{}|{}|-|{}|{}", candidate, statement, units(bond), until);
}
// `candidate` is the proposal id whatever the kind. `kind` comes last here to have a default, but
// stands before the id in the text.
inline std::string vote_text(const std::string& voter, const std::string& candidate, bool yes,
                             u128 lock, uint32_t conviction, uint32_t until,
                             const std::string& kind = "moderator") {
  return fmt::format("VGOV1|vote|{}|{}|{}|{}|{}|{}|{}", voter, kind, candidate, yes ? "yes" : "no",
                     units(lock), conviction, until);
}
// `slash_bps` is wider than the 16 bits the decoder accepts, so that a test can write 65536 and
// see it refused.
inline std::string decision_text(const std::string& moderator, const std::string& report_id,
                                 const std::string& decision, uint32_t slash_bps) {
  return fmt::format("VGOV1|decision|{}|{}|{}|{}", moderator, report_id, decision, slash_bps);
}

// The script is the bare text, with no opcode or length byte in front.
inline chain::TxOut marker_out(const std::string& text, uint64_t value = 1) {
  return chain::TxOut{value, chain::Bytes(text.begin(), text.end())};
}

// Coins of every actor, each spent at most once by the transactions made from them.
class Coins {
 public:
  explicit Coins(const config::Config& config) : config_(config) {}

  // The txid spells the serial: its low byte fills the array, then the high byte overwrites byte
  // 0. Serial 258 gives a first byte of 1 and 2 in the rest, which keeps the outpoints distinct
  // beyond 255 coins.
  chain::OutPoint add(uint8_t owner, uint64_t value = 100'000) {
    chain::OutPoint outpoint{};
    outpoint.txid.fill(static_cast<uint8_t>(++serial_));
    outpoint.txid[0] = static_cast<uint8_t>(serial_ >> 8);
    outpoint.vout = 0;
    set[outpoint] = chain::CoinRecord{
        chain::TxOut{value, orv::test::fixed_key(owner).p2pkh()}, 1, false};
    return outpoint;
  }

  // A signed transaction of `signer` from a fresh coin: the outputs, then change.
  chain::Transaction tx(uint8_t signer, std::vector<chain::TxOut> outputs) {
    const chain::OutPoint coin = add(signer);
    return spend(signer, coin, std::move(outputs));
  }
  // Takes the outpoint as given and leaves the coin in `set`, so a test can build two transactions
  // that spend the same coin, or sign for a coin of another owner.
  chain::Transaction spend(uint8_t signer, const chain::OutPoint& coin,
                           std::vector<chain::TxOut> outputs) {
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{coin, {}, 0xFFFFFFFF});
    tx.outputs = std::move(outputs);
    // Change is a fixed 1,000 atoms and the remainder is the fee: a default coin of 100,000 with
    // one marker of 1 atom leaves 98,999. Larger outputs need a larger coin.
    tx.outputs.push_back(chain::TxOut{1'000, orv::test::fixed_key(signer).p2pkh()});
    // A new locktime makes transactions with the same coin and outputs differ. The counter is
    // shared with add(): the first tx() uses serial 1 for both coin and locktime, and the next
    // coin gets 3.
    tx.locktime = serial_++;
    // Signing comes last because a change to the outputs or locktime afterwards would no longer
    // match the signature.
    orv::test::sign_input(tx, 0, orv::test::fixed_key(signer), orv::test::fixed_key(signer).p2pkh());
    return tx;
  }

  chain::UtxoSet set;

 private:
  const config::Config& config_;
  uint32_t serial_ = 0;
};

// The callback holds its own share of the registry, so it stays usable after the caller drops its
// pointer, and it hands out the same registry at each call.
inline GovernancePoolLookup pools_of(std::shared_ptr<const PoolRegistry> registry) {
  return [registry]() -> Result<std::shared_ptr<const PoolRegistry>> { return registry; };
}
// An empty registry is a successful lookup that finds no pool, which is different from a lookup
// that fails.
inline GovernancePoolLookup no_pools() { return pools_of(std::make_shared<const PoolRegistry>()); }

// A stand-in for the VUK rules' step: a transfer moves its amount from its sender to its
// receiver, as far as the sender's balance goes.
inline GovernanceVukStep transfers_only(const config::Config& config) {
  // Copied so that the returned callback does not depend on `config` staying alive.
  const std::string prefix = config.network.address_prefix;
  return [prefix](const chain::Transaction& tx, VukBook& ledger, const chain::UtxoView&,
                  uint32_t) -> Status {
    for (const chain::TxOut& out : tx.outputs) {
      auto transfer = decode_vuk_transfer_marker(out.script_pubkey, prefix);
      if (!transfer) continue;
      // The debit goes first, so a sender who is short ends the step before the receiver is
      // credited.
      ORV_TRY(ledger.debit(transfer->from, transfer->amount));
      ORV_TRY(ledger.credit(transfer->to, transfer->amount));
    }
    return {};
  };
}
inline GovernanceVukStep no_vuk_effects() {
  return [](const chain::Transaction&, VukBook&, const chain::UtxoView&, uint32_t) -> Status {
    return {};
  };
}

// The report id with its transaction id in upper case.
inline std::string upper_id(std::string id) {
  // The cast is needed because toupper is undefined for negative char values. Digits and a colon
  // pass unchanged, so "ab:1" becomes "AB:1".
  for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return id;
}

// Success reads as an empty text, which lets one comparison cover both accepted and refused cases.
inline std::string message_of(const Status& status) {
  return status.ok() ? "" : status.error().message();
}

}  // namespace orv::protocols::test
