// Every marker decoder over arbitrary script bytes, with the invariants a decoded record
// must keep, and the input checks over the same bytes as a claim or signature script.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain/script.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/classification.h"
#include "protocols/library/library_markers.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/zoviz/zoviz.h"
#include "records/address.h"
#include "records/markers.h"
#include "util/environment.h"

namespace {

using namespace orv;

const config::Config& fuzz_config() {
  static const config::Config config = [] {
    config::Config c;
    c.network.name = "regtest";
    c.network.address_prefix = "orv";
    c.consensus.max_money_atoms = 2'100'000'000'000'000ull;
    c.consensus.coinbase_maturity = 100;
    c.library.max_title_bytes = 64;
    c.library.max_category_bytes = 32;
    c.library.max_page_bytes = 256;
    c.library.max_pages_per_post = 4;
    c.library.max_comment_bytes = 128;
    return c;
  }();
  return config;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_vault(const std::vector<uint8_t>& script) {
  auto vault = protocols::decode_blast_vault_marker(script, "orv");
  if (!vault) return;
  check(vault->asset == "ORV" || vault->asset == "VUK");
  check(vault->code_hash.size() == 64 && !protocols::has_non_hex_char(vault->code_hash));
  check(vault->per_claim != 0 && vault->remaining_claims != 0);
  if (vault->remaining_claims > 256) return;
  // The canonical text of a decoded vault decodes to the same vault, owner made canonical.
  auto owner = chain::parse_address_with_prefix(vault->owner, "orv");
  check(owner.ok());
  auto text = protocols::format_blast_vault_marker(vault->asset, *owner, vault->code_hash,
                                                   vault->per_claim, vault->remaining_claims);
  check(text.ok());
  auto again = protocols::decode_blast_vault_marker(
      std::vector<uint8_t>(text->begin(), text->end()), "orv");
  check(again.has_value());
  check(again->owner == chain::address_to_string(*owner));
  check(again->asset == vault->asset && again->code_hash == vault->code_hash &&
        again->per_claim == vault->per_claim &&
        again->remaining_claims == vault->remaining_claims);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> script(data, data + size);
  const config::Config& config = fuzz_config();

  check_vault(script);
  if (auto claim = protocols::decode_blast_claim_input(script, "orv")) {
    check(protocols::blast_code_hash(claim->code).ok());
  }
  (void)protocols::decode_vuk_transfer_marker(script, "orv");
  (void)protocols::decode_vuk_conversion_marker(script, "orv");
  (void)protocols::decode_infusion_marker(script, "orv");
  (void)protocols::decode_vuk_sale_buy_marker(script, "orv");
  (void)protocols::decode_library_marker(script, config);
  (void)protocols::blast_code_hash(protocols::script_text(script));

  // The bytes as the only input's script, spending a vault made of the same bytes, and as
  // an output: the checks must answer without crashing and never succeed by accident.
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn input;
  input.previous_output.txid.fill(0xAB);
  input.signature_script = script;
  tx.inputs.push_back(input);
  tx.outputs.push_back(chain::TxOut{1, script});
  chain::UtxoSet utxos;
  utxos[input.previous_output] = chain::CoinRecord{chain::TxOut{300, script}, 1, false};
  (void)protocols::classify_marker_transaction(config, tx);
  static const bool installed = [] {
    Environment env = *environment();
    env.protocol_rules = protocols::protocol_rules_provider();
    install_environment(std::move(env));
    return true;
  }();
  (void)installed;
  auto fee = chain::verify_transaction_inputs(tx, utxos, 200, config);
  // Any valid outcome is a claim (fee 0); an ordinary spend of these bytes cannot verify.
  if (fee.ok()) check(*fee == 0);
  return 0;
}
