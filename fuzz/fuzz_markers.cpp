// Every marker decoder over arbitrary script bytes. A decoded record must keep its field
// rules, and where the protocol has a canonical text, that text of the record must decode to
// the same record. The input split at line breaks also makes a transaction whose outputs,
// inputs and spent coins are those pieces, for the classification, the authorisation rule and
// the input checks, and for the VUK rules over a funded ledger.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "chain/script.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/auth/spends_from_address.h"
#include "protocols/classification.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/library/library_markers.h"
#include "protocols/marker_fixtures.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_share.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/vuk/vuk_rules.h"
#include "protocols/vuk/vuk_transaction_markers.h"
#include "protocols/zoviz/zoviz.h"
#include "records/address.h"
#include "records/markers.h"
#include "records/ons_name.h"
#include "util/environment.h"
#include "util/text.h"

namespace {

using namespace orv;
using Bytes = std::vector<uint8_t>;

// Each input is run first as one whole script, then as up to eight lines, and the process traps
// when a property fails. The per-protocol checkers mostly share one shape: decode, return quietly
// when nothing was recognised, print the record back as text, decode that text and compare, so a
// decoder's refusal is never a finding. The checkers that work on transactions build a small coin
// set by hand and compare two routes to one answer, or compare the answer with what the coin set
// implies. Settings come from one shared constant config, which is copied where a check needs
// different ones.
constexpr std::string_view kPrefix = "orv";

// Built on the first call and kept for the life of the process, so every input meets the same
// settings. Callers that need other values must copy it, as check_vuk_rules and check_rules_skip
// do. The limits are small enough for short inputs to land on either side of them.
const config::Config& fuzz_config() {
  static const config::Config config = [] {
    config::Config c;
    c.network.name = "regtest";
    c.network.address_prefix = std::string(kPrefix);
    c.consensus.max_money_atoms = 2'100'000'000'000'000ull;
    c.consensus.coinbase_maturity = 100;
    c.library.max_title_bytes = 64;
    c.library.max_category_bytes = 32;
    c.library.max_page_bytes = 256;
    c.library.max_pages_per_post = 4;
    c.library.max_comment_bytes = 128;
    c.ons.max_label_chars = 32;
    c.pools.max_name_chars = 32;
    c.pools.max_name_bytes = 64;
    c.verified_governance = config::default_verified_governance_settings();
    c.verified_governance.activation_height = 1;
    c.verified_governance.min_lock_blocks = 2;
    c.verified_governance.max_display_name_bytes = 24;
    c.verified_governance.max_avatar_ref_bytes = 40;
    c.verified_governance.max_evidence_ref_bytes = 40;
    return c;
  }();
  return config;
}

// A trap rather than an assert, so the check also holds in builds that define NDEBUG.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The length comes from the view, so zero bytes inside the text are copied like others.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex_of(std::string_view text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// True for empty text too, so this alone does not prove that a field is filled.
bool is_trimmed(std::string_view text) { return trim_white_space(text) == text; }

// Parses and prints again. Text that does not parse traps, so pass only an address that a decoder
// has accepted. Some callers use it to rewrite an owner as written in the marker; others compare
// the result with the input to prove that the decoder had already made it canonical.
std::string canonical_address(std::string_view text) {
  auto address = chain::parse_address_with_prefix(text, kPrefix);
  check(address.ok());
  return chain::address_to_string(*address);
}

// The decoded owner is only known to be trimmed, not canonical. That is why the reread is compared
// with the canonical address and not with the first record's owner, while the name must match
// exactly.
void check_ons(const Bytes& script) {
  const config::Config& config = fuzz_config();
  auto marker = protocols::decode_ons_marker(script, config);
  if (!marker) return;
  // The name is already normal, so normalising it again changes nothing.
  auto again = protocols::normalize_ons_name(marker->name, config.ons.max_label_chars);
  check(again.ok() && *again == marker->name);
  check(is_trimmed(marker->owner));
  auto canonical = protocols::decode_ons_marker(
      bytes_of("ONS1|" + marker->name + "|" + canonical_address(marker->owner)), config);
  check(canonical && canonical->name == marker->name &&
        canonical->owner == canonical_address(marker->owner));
  // A name the decoder accepts must also have a price, otherwise a well-formed marker would have
  // no answer when its fee is worked out.
  check(protocols::ons_registration_price(config, marker->name).ok());
}

// Free text goes out as hex, so a bar or a line break inside a title, page or body cannot split
// the marker into wrong fields. Ids, kinds and addresses are written as decoded, which relies on
// the decoder having refused a bar in them.
std::string library_text(const protocols::LibraryAction& action) {
  using namespace protocols;
  if (const auto* p = std::get_if<LibraryPostAction>(&action)) {
    return fmt::format("LIB1|post|v1|{}|{}|{}|{}|{}|{}", p->author, hex_of(p->title),
                       hex_of(p->category), p->page_index, p->page_total, hex_of(p->page));
  }
  if (const auto* c = std::get_if<LibraryCommentAction>(&action)) {
    // A comment without a parent is written with "-" in that place, which keeps the number of
    // fields the same in both cases.
    return fmt::format("LIB1|comment|v1|{}|{}|{}|{}", c->post_id,
                       c->parent_comment_id.value_or("-"), c->author, hex_of(c->body));
  }
  if (const auto* v = std::get_if<LibraryVoteAction>(&action)) {
    return fmt::format("LIB1|vote|v1|{}|{}|{}|{}", v->target_kind, v->target_id, v->voter,
                       v->up ? "up" : "down");
  }
  if (const auto* e = std::get_if<LibraryEditAction>(&action)) {
    return fmt::format("LIB1|edit|v1|{}|{}|{}|{}|{}|{}", e->target_kind, e->target_id, e->author,
                       hex_of(e->title), hex_of(e->category), hex_of(e->body));
  }
  // The last kind is taken without a test. If another kind joins the variant and gets no branch
  // above, std::get throws here, which ends the run instead of printing wrong text.
  const auto& d = std::get<LibraryDeleteAction>(action);
  return fmt::format("LIB1|delete|v1|{}|{}|{}", d.target_kind, d.target_id, d.author);
}

void check_library(const Bytes& script) {
  auto action = protocols::decode_library_marker(script, fuzz_config());
  if (!action) return;
  auto again = protocols::decode_library_marker(bytes_of(library_text(*action)), fuzz_config());
  // The whole record is compared, so the author must come back exactly as first decoded, unlike
  // the owner in check_ons.
  check(again && *again == *action);
}

void check_vault(const Bytes& script) {
  auto vault = protocols::decode_blast_vault_marker(script, kPrefix);
  if (!vault) return;
  check(vault->asset == "ORV" || vault->asset == "VUK");
  check(vault->code_hash.size() == 64 && !protocols::has_non_hex_char(vault->code_hash));
  // A vault with nothing per claim or no claims left must never come out of the decoder.
  check(vault->per_claim != 0 && vault->remaining_claims != 0);
  check(is_trimmed(vault->owner));
  // Larger counts stop here, so the demand below that formatting succeeds covers counts from 1 to
  // 256 only: 256 goes on, 257 returns. The field checks above have run for both.
  if (vault->remaining_claims > 256) return;
  // The canonical text of a decoded vault decodes to the same vault, owner made canonical.
  auto owner = chain::parse_address_with_prefix(vault->owner, kPrefix);
  check(owner.ok());
  auto text = protocols::format_blast_vault_marker(vault->asset, *owner, vault->code_hash,
                                                   vault->per_claim, vault->remaining_claims);
  check(text.ok());
  auto again = protocols::decode_blast_vault_marker(bytes_of(*text), kPrefix);
  check(again.has_value());
  // The formatter was given the parsed address, so the owner comes back in canonical form and may
  // differ from the text in the first record.
  check(again->owner == chain::address_to_string(*owner));
  check(again->asset == vault->asset && again->code_hash == vault->code_hash &&
        again->per_claim == vault->per_claim &&
        again->remaining_claims == vault->remaining_claims);
}

void check_claim(const Bytes& script) {
  auto claim = protocols::decode_blast_claim_input(script, kPrefix);
  if (!claim) return;
  // Any code the decoder lets through must also be one that can be hashed.
  check(protocols::blast_code_hash(claim->code).ok());
  // The claimant is held as a parsed address, so it is printed for the reread, and the comparison
  // afterwards is between addresses and not between spellings.
  auto again = protocols::decode_blast_claim_input(
      bytes_of("BLAST1|claim|" + chain::address_to_string(claim->claimant) + "|" + claim->code),
      kPrefix);
  check(again && *again == *claim);
}

// The decoders are tried one after another on the same script, without else, so a match by one
// does not hide what the others do with it. Amounts in units are 128 bits wide and go through
// u128_to_string.
void check_vuk(const Bytes& script) {
  if (auto t = protocols::decode_vuk_transfer_marker(script, kPrefix)) {
    check(t->fee_asset == "ORV" || t->fee_asset == "VUK");
    // Transfer addresses need only be trimmed. They are written back as decoded, so the full
    // comparison below also proves that the decoder keeps their spelling.
    check(is_trimmed(t->from) && is_trimmed(t->to));
    auto again = protocols::decode_vuk_transfer_marker(
        bytes_of(fmt::format("VUK1|transfer|{}|{}|{}|{}|{}", t->from, t->to,
                             u128_to_string(t->amount), u128_to_string(t->fee), t->fee_asset)),
        kPrefix);
    check(again && *again == *t);
  }
  if (auto c = protocols::decode_vuk_conversion_marker(script, kPrefix)) {
    check(protocols::validate_matrixchain_address(c->matrixchain_address).ok());
    auto again = protocols::decode_vuk_conversion_marker(
        bytes_of(fmt::format("VUK1|convert-token|{}|{}|{}|{}|{}", c->from, c->matrixchain_address,
                             u128_to_string(c->amount), u128_to_string(c->fee), c->fee_asset)),
        kPrefix);
    check(again && *again == *c);
  }
  if (auto i = protocols::decode_infusion_marker(script, kPrefix)) {
    std::string text;
    // get_if wants a pointer to the variant, hence the address of the optional's content.
    if (const auto* infuse = std::get_if<protocols::InfuseMarker>(&*i)) {
      // Here the decoder itself must deliver the canonical form, so the address is compared with
      // its own reprint.
      check(canonical_address(infuse->source) == infuse->source);
      text = fmt::format("RIDIZA1|infuse-vuk|v1|{}|{}", infuse->source,
                         u128_to_string(infuse->units));
    } else {
      // Anything that is not an infusion is read as a melt; std::get throws if the variant ever
      // holds a third kind.
      const auto& melt = std::get<protocols::MeltMarker>(*i);
      check(canonical_address(melt.source) == melt.source);
      text = fmt::format("RIDIZA1|melt-orv|v1|{}|{}|{}", melt.source, melt.atoms,
                         u128_to_string(melt.minimum_units));
    }
    auto again = protocols::decode_infusion_marker(bytes_of(text), kPrefix);
    check(again && *again == *i);
  }
  if (auto s = protocols::decode_vuk_sale_buy_marker(script, kPrefix)) {
    check(canonical_address(s->buyer) == s->buyer);
    auto again = protocols::decode_vuk_sale_buy_marker(
        bytes_of(fmt::format("VUKSWAP1|sale-buy|v1|{}|{}|{}|{}|{}", s->buyer, s->listing_id,
                             u128_to_string(s->units), s->price_atoms, s->protocol_fee_atoms)),
        kPrefix);
    check(again && *again == *s);
  }
}

// The lines as the outputs of one transaction spending a coin of a funded address: the VUK
// checks answer without crashing, a failure leaves the ledger under the book as it was, and a
// success with a payee moves VUK without making or losing any.
void check_vuk_rules(const std::vector<Bytes>& lines) {
  // A copy, because the features are switched on here and the network name changes in the loop
  // below. With the activation heights set to 0, both heights tried later are past them.
  config::Config config = fuzz_config();
  config.features.vuk_native_coin_enabled = true;
  config.vuk.enabled = true;
  config.vuk.activation_height = 0;
  config.vuk.conversion_activation_height = 0;
  config.vuk.marker_output_atoms = 1;
  config.vuk_swap.enabled = true;
  config.vuk_swap.activation_height = 0;
  config.vuk_swap.marker_output_atoms = 1;
  chain::Address funded{std::string(kPrefix), {}};
  funded.payload.fill(0x01);  // the address the corpus seeds act for
  const std::string holder = chain::address_to_string(funded);
  config.vuk.protocol_address = holder;
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn input;
  input.previous_output.txid.fill(0x77);
  tx.inputs.push_back(input);
  // Each output carries 1 atom, the same as the marker output amounts set above. With at most
  // eight lines the outputs take 8 atoms of the 1,000,000 in the coin.
  for (const Bytes& line : lines) tx.outputs.push_back(chain::TxOut{1, line});
  chain::UtxoSet utxos;
  // The coin pays to the key hash of the funded address, so the transaction counts as a spend by
  // the holder, and markers naming that address can get past an authorisation check.
  utxos[input.previous_output] =
      chain::CoinRecord{chain::TxOut{1'000'000, chain::p2pkh_script(funded.payload)}, 1, false};
  const chain::UtxoSetView view(utxos);
  const std::string prefix(kPrefix);
  // The quick test must say yes exactly when at least one of the four collectors finds something.
  // The result is used again below, where a transaction without markers must change nothing.
  const bool any = protocols::has_vuk_marker(tx.outputs, prefix);
  check(any == (!protocols::collect_vuk_transfer_markers(tx.outputs, prefix).empty() ||
                !protocols::collect_vuk_conversion_markers(tx.outputs, prefix).empty() ||
                !protocols::collect_vuk_sale_buy_markers(tx.outputs, prefix).empty() ||
                !protocols::collect_infusion_markers(tx.outputs, prefix).empty()));
  // The one-pass collectors answer as each kind's own collector does.
  const protocols::VukTransactionMarkers markers =
      protocols::collect_vuk_transaction_markers(tx.outputs, prefix);
  check(markers.transfers == protocols::collect_vuk_transfer_markers(tx.outputs, prefix));
  check(markers.conversions == protocols::collect_vuk_conversion_markers(tx.outputs, prefix));
  check(markers.sale_buys == protocols::collect_vuk_sale_buy_markers(tx.outputs, prefix));
  check(markers.infusions == protocols::collect_infusion_markers(tx.outputs, prefix));
  check(markers.any() == any);
  // The same comparison for the pool markers. Creates and renames are given the config, top-ups
  // and commissions only the address prefix.
  const protocols::PoolTransactionMarkers pools =
      protocols::collect_pool_transaction_markers(tx.outputs, config);
  check(pools.creates == protocols::collect_pool_create_markers(tx.outputs, config));
  check(pools.top_ups == protocols::collect_pool_top_up_markers(tx.outputs, prefix));
  check(pools.commissions == protocols::collect_pool_commission_markers(tx.outputs, prefix));
  check(pools.renames == protocols::collect_pool_rename_markers(tx.outputs, config));
  // Ledger, state and book are made afresh in each pass, so what the first network commits cannot
  // reach the second.
  for (const char* network : {"regtest", "mainnet"}) {
    config.network.name = network;
    const uint32_t height = config.network.name == "mainnet" ? 16800 : 10;
    // The two balances add up to the total supply by construction: the vault has 42,000,000 whole
    // VUK and the holder the rest. The sum check at the end of the loop depends on this.
    protocols::VukLedger ledger{
        {holder, protocols::kVukTotalSupplyUnits - 42'000'000 * protocols::kVukUnitsPerVuk},
        {std::string(protocols::kVukInfusionVault), 42'000'000 * protocols::kVukUnitsPerVuk}};
    const protocols::VukLedger before = ledger;
    protocols::InfusionState state;
    state.bootstrap_applied = true;
    // The active amount starts equal to the vault's balance in the ledger, and the last check of
    // the loop demands that the two still agree after the commit.
    state.lifetime_infused_vuk_units = state.active_infused_vuk_units =
        42'000'000 * protocols::kVukUnitsPerVuk;
    state.units_per_orv_atom = 20'000'000'000;
    // Changes are gathered in the book, and the ledger below it must stay as it is until
    // commit_to.
    protocols::VukBook book = protocols::VukBook::over(ledger);
    auto fee = protocols::validate_vuk_transaction(tx, book, view, height, config,
                                                   std::string("payee"));
    {
      // Given the markers read already, the rule answers as it does reading them itself.
      protocols::VukBook given = protocols::VukBook::over(ledger);
      // This run needs its own book, since the first run may already have recorded changes in the
      // other one.
      auto given_fee = protocols::validate_vuk_transaction(tx, markers, given, view, height,
                                                           config, std::string("payee"));
      // Must come before the next check, which reads the value or the error of both results
      // according to the first one alone.
      check(given_fee.ok() == fee.ok());
      check(fee.ok() ? *given_fee == *fee
                     : given_fee.error().full_text() == fee.error().full_text());
    }
    // Runs on the same book after the VUK rules, so it sees the changes they made. If those rules
    // refused, the placeholder error stands in, and the pass ends at the continue below without a
    // commit.
    Status infusion = fee.ok() ? protocols::validate_infusion_transaction(tx, book, state, view,
                                                                          height, config)
                               : Status(Error("skipped"));
    (void)protocols::check_infusion_marker_rule(config, tx.outputs, height);
    // Checked before the refusal test, so it holds for successes as well: nothing has been
    // committed at this point.
    check(ledger == before);
    if (!fee.ok() || !infusion.ok()) continue;
    // Without a marker the transaction owes no fee and moves nothing. The changes are read here
    // because the commit on the next line consumes the book.
    if (!any) check(*fee == 0 && book.changes().empty());
    std::move(book).commit_to(ledger);
    u128 total = 0;
    for (const auto& [address, units] : ledger) {
      // Tests for overflow before adding, since unsigned sums wrap silently. In 8 bits, where the
      // maximum is 255, a total of 246 with 10 units to add fails because 246 is above 245; the
      // sum would have wrapped to 0.
      check(total <= ~static_cast<u128>(0) - units);
      total += units;
    }
    // Together with the starting balances this proves that no VUK was made or lost, wherever it
    // moved.
    check(total == protocols::kVukTotalSupplyUnits);
    // The state and the ledger each record the infused amount, so a rule that updates just one of
    // them is caught here.
    check(state.active_infused_vuk_units ==
          protocols::vuk_balance_of(ledger, protocols::kVukInfusionVault));
  }
}

// A share travels in the signature script of a single input with the null outpoint, under its own
// transaction version and with no outputs. The ordinary transactions built elsewhere here use
// version 1 and a filled txid.
chain::Transaction share_transaction(const Bytes& signature_script) {
  chain::TxIn input;
  input.previous_output = chain::OutPoint::null();
  input.signature_script = signature_script;
  return chain::Transaction{chain::kPoolShareTxVersion, {input}, {}, 0};
}

// A decoded field of the text rule: trimmed, printable ASCII without "|", within its limit.
void check_governance_text(std::string_view text, uint64_t limit, bool lowered = false) {
  // The size is in bytes, which equals characters for text that passes the loop below.
  check(text.size() <= limit && is_trimmed(text));
  for (char c : text) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below
    // 0x20, as positive ones above 0x7E.
    check(c >= 0x20 && c <= 0x7E && c != '|');
    if (lowered) check(!(c >= 'A' && c <= 'Z'));
  }
}

// Empty text becomes "-" and other text becomes hex. The two cannot be confused, because a text
// that is itself a single dash goes out as 2d.
std::string governance_hex_field(const std::string& text) { return text.empty() ? "-" : hex_of(text); }

// The action's text as decoding reads it back; every field of a decoded action is bar-free.
std::string governance_text(const protocols::GovernanceAction& action) {
  // The branches are chosen at compile time by the action's type. The final else takes whatever is
  // left, so a new kind without those decision fields fails to compile instead of being printed
  // wrongly.
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        auto u = [](u128 v) { return u128_to_string(v); };
        if constexpr (std::is_same_v<T, protocols::GovernanceWalletAction>) {
          return fmt::format("VGOV1|wallet|{}|{}|{}|{}|{}|{}|{}|{}", a.address,
                             governance_hex_field(a.display_name), a.avatar_hash, a.avatar_mime,
                             a.avatar_size, governance_hex_field(a.avatar_reference),
                             u(a.bond_units), a.lock_until_height);
        } else if constexpr (std::is_same_v<T, protocols::GovernancePoolAction>) {
          return fmt::format("VGOV1|pool|{}|{}|{}|{}|{}|{}|{}|{}|{}", chain::hash32_to_hex(a.pool_id),
                             a.owner, governance_hex_field(a.display_name), a.avatar_hash,
                             a.avatar_mime, a.avatar_size, governance_hex_field(a.avatar_reference),
                             u(a.bond_units), a.lock_until_height);
        } else if constexpr (std::is_same_v<T, protocols::GovernanceReportAction>) {
          return fmt::format("VGOV1|report|{}|{}|{}|{}|{}|{}|{}|{}", a.reporter, a.target_kind,
                             a.target_id, a.report_category, a.report_severity, a.evidence_hash,
                             governance_hex_field(a.evidence_reference), u(a.bond_units));
        } else if constexpr (std::is_same_v<T, protocols::GovernanceModApplyAction>) {
          return fmt::format("VGOV1|mod_apply|{}|{}|{}|{}|{}", a.candidate, a.statement_hash,
                             governance_hex_field(a.statement_reference), u(a.bond_units),
                             a.lock_until_height);
        } else if constexpr (std::is_same_v<T, protocols::GovernanceVoteAction>) {
          // The vote is held as a flag and written as yes or no. The cast makes the conviction
          // print as a decimal number and not as a character.
          return fmt::format("VGOV1|vote|{}|{}|{}|{}|{}|{}|{}", a.voter, a.proposal_kind,
                             a.proposal_id, a.approve ? "yes" : "no", u(a.lock_units),
                             static_cast<unsigned>(a.conviction), a.lock_until_height);
        } else {
          return fmt::format("VGOV1|decision|{}|{}|{}|{}", a.moderator, a.report_id, a.decision,
                             a.slash_bps);
        }
      },
      action);
}

void check_governance_fields(const protocols::GovernanceAction& action) {
  const auto& limits = fuzz_config().verified_governance;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, protocols::GovernanceWalletAction> ||
                      std::is_same_v<T, protocols::GovernancePoolAction>) {
          check_governance_text(a.display_name, limits.max_display_name_bytes);
          check_governance_text(a.avatar_reference, limits.max_avatar_ref_bytes);
          // Hash and type need only be trimmed at this stage. A decoded action may still fail the
          // avatar rule, so the result of the call below is dropped and only its survival counts.
          check(is_trimmed(a.avatar_hash) && is_trimmed(a.avatar_mime));
          (void)protocols::validate_avatar_profile(a.avatar_hash, a.avatar_mime, a.avatar_size,
                                                   a.avatar_reference, fuzz_config());
        } else if constexpr (std::is_same_v<T, protocols::GovernanceReportAction>) {
          check_governance_text(a.target_kind, 32, true);
          check_governance_text(a.target_id, 96);
          check_governance_text(a.report_category, 48);
          check_governance_text(a.report_severity, 16, true);
          check_governance_text(a.evidence_reference, limits.max_evidence_ref_bytes);
          auto hash = protocols::parse_governance_hash(a.evidence_hash, "evidence");
          // Decoding a report does not promise a valid evidence hash, so a refusal is accepted. A
          // hash that passes must come out as 64 characters already in lower case.
          if (hash.ok()) check(hash->size() == 64 && protocols::ascii_lower(*hash) == *hash);
        } else if constexpr (std::is_same_v<T, protocols::GovernanceVoteAction>) {
          check_governance_text(a.proposal_kind, 32, true);
          check_governance_text(a.proposal_id, 96);
        } else if constexpr (std::is_same_v<T, protocols::GovernanceDecisionAction>) {
          check_governance_text(a.report_id, 96);
          check_governance_text(a.decision, 32, true);
        }
      },
      action);
}

void check_governance(const Bytes& script) {
  const config::Config& config = fuzz_config();
  (void)protocols::decode_hex_text_field(protocols::script_text(script), 40);
  auto action = protocols::decode_governance_marker(script, config);
  if (!action) return;
  // Runs before the text is built, because a bar left in a plain field would shift all the fields
  // after it in the reread.
  check_governance_fields(*action);
  const std::string text = governance_text(*action);
  auto again = protocols::decode_governance_marker(bytes_of(text), config);
  check(again.has_value() && *again == *action);

  // The rule on a transaction carrying it answers without crashing, and a lock it takes
  // never exceeds the balance it found.
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn input;
  input.previous_output.txid.fill(0xCD);
  tx.inputs.push_back(input);
  tx.outputs.push_back(chain::TxOut{1, script});
  // The coin set stays empty, so the output this transaction spends cannot be found, and the
  // ledger below starts without a balance for anyone.
  chain::UtxoSet utxos;
  protocols::GovernanceState state;
  protocols::VukLedger balances;
  protocols::VukBook ledger(balances);
  // The rule takes the pool registry through a callable that may fail. This one succeeds with an
  // empty registry, so no pool action can find its pool.
  const auto pools = []() -> Result<std::shared_ptr<const protocols::PoolRegistry>> {
    return std::make_shared<const protocols::PoolRegistry>();
  };
  // With no coin, no balance and no pool to refer to, every decoded action must be refused; a
  // success would mean that the rule acted without authority or funds.
  check(!protocols::validate_governance_transaction(tx, state, ledger, chain::UtxoSetView(utxos),
                                                    pools, 50, config)
             .ok());
}

void check_pool_share(const Bytes& script) {
  auto share = protocols::decode_pool_share_marker(share_transaction(script));
  if (!share) return;
  check(is_trimmed(share->miner_address) && is_trimmed(share->public_key_hex) &&
        is_trimmed(share->signature_hex));
  // The two hashes are printed as hex and the rest as decoded, so equality below shows that
  // address, key and signature keep their exact text.
  auto again = protocols::decode_pool_share_marker(share_transaction(bytes_of(fmt::format(
      "POOLSHARE1|{}|{}|{}|{}|{}|{}|{}", chain::hash32_to_hex(share->pool_id),
      share->miner_address, share->parent_height, chain::hash32_to_hex(share->parent_hash),
      share->nonce, share->public_key_hex, share->signature_hex))));
  check(again && *again == *share);
}

// A plain text field that passes is its own canonical form.
// A decoded pool name has passed the rule, and passes it again unchanged.
void check_pool_name(const std::string& name) {
  const config::PoolsSettings& p = fuzz_config().pools;
  auto again = protocols::validate_pool_name(name, p.max_name_chars, p.max_name_bytes);
  check(again.ok() && *again == name);
}

// Every pool action decoded from the bytes keeps its field rules, and the writers' text of
// it (the manager made canonical) decodes to the same action.
void check_pool_actions(const Bytes& script) {
  using namespace protocols;
  const config::Config& config = fuzz_config();
  if (auto m = decode_pool_create_marker(script, config)) {
    check_pool_name(m->name);
    check(is_trimmed(m->manager_address));
    // The manager is rewritten in canonical form for this text, so the comparison goes field by
    // field and leaves the manager out. The other three actions write it as decoded and compare
    // whole records.
    auto again = decode_pool_create_marker(
        bytes_of(pool_create_marker_text(m->name, canonical_address(m->manager_address),
                                         m->commission_bps, m->capacity_slots)),
        config);
    check(again && again->name == m->name && again->commission_bps == m->commission_bps &&
          again->capacity_slots == m->capacity_slots);
  }
  if (auto m = decode_pool_top_up_marker(script, kPrefix)) {
    check(is_trimmed(m->manager_address));
    auto again = decode_pool_top_up_marker(
        bytes_of(pool_top_up_marker_text(m->pool_id, m->manager_address, m->added_slots)), kPrefix);
    check(again && *again == *m);
  }
  if (auto m = decode_pool_commission_marker(script, kPrefix)) {
    auto again = decode_pool_commission_marker(
        bytes_of(pool_commission_marker_text(m->pool_id, m->manager_address, m->commission_bps)),
        kPrefix);
    check(again && *again == *m);
  }
  if (auto m = decode_pool_rename_marker(script, config)) {
    check_pool_name(m->name);
    auto again = decode_pool_rename_marker(
        bytes_of(pool_rename_marker_text(m->pool_id, m->manager_address, m->name)), config);
    check(again && *again == *m);
  }
  // The name rule over the raw bytes, where they are text at all.
  const std::string_view text = protocols::script_text(script);
  // Raw input may be any bytes, so the name rule is tried only on valid UTF-8. A name it returns
  // must then pass again unchanged, just like a decoded one.
  if (orv::is_valid_utf8(text)) {
    auto name = validate_pool_name(text, config.pools.max_name_chars, config.pools.max_name_bytes);
    if (name.ok()) check_pool_name(*name);
  }
}

void check_text_field(std::string_view text) {
  auto field = protocols::parse_marker_text_field(text, 48, "name");
  if (!field) return;
  // The limit is the one given to the parser, and the bar is excluded because it separates marker
  // fields.
  check(field->size() <= 48 && is_trimmed(*field) && field->find('|') == std::string::npos);
  for (char c : *field) check(c >= 0x20 && c <= 0x7E);
  auto again = protocols::parse_marker_text_field(*field, 48, "name");
  check(again && *again == *field);
}

std::vector<Bytes> lines_of(const uint8_t* data, size_t size) {
  // Starts with one empty line, so even an empty input gives a line, and callers may use front()
  // and back() without a test.
  std::vector<Bytes> lines(1);
  for (size_t i = 0; i < size; ++i) {
    // Once there are eight lines, further line breaks stay in the last one as ordinary bytes. An
    // input with ten breaks is split at the first seven, and the eighth line keeps the other
    // three.
    if (data[i] == '\n' && lines.size() < 8) {
      lines.emplace_back();
    } else {
      lines.back().push_back(data[i]);
    }
  }
  return lines;
}

// Input i spends a coin whose script is line i; the coins of odd lines are missing from the
// view. The rule must find exactly the addresses of the present pay-to-key-hash coins.
void check_spends_from_address(const std::vector<Bytes>& lines) {
  std::vector<chain::TxIn> inputs;
  chain::UtxoSet utxos;
  std::vector<chain::Hash20> present, absent;
  for (size_t i = 0; i < lines.size(); ++i) {
    chain::TxIn input;
    // Counting from 1 gives each input its own txid. The cast loses nothing, since lines_of
    // returns at most eight lines.
    input.previous_output.txid.fill(static_cast<uint8_t>(i + 1));
    inputs.push_back(input);
    const auto key = chain::p2pkh_key_hash(lines[i]);
    // Even positions get a coin in the set; odd ones are spent without one. Lines that are not
    // pay-to-key-hash scripts still become inputs but add no key to either list.
    if (i % 2 == 0) {
      utxos[input.previous_output] = chain::CoinRecord{chain::TxOut{1, lines[i]}, 1, false};
      if (key) present.push_back(*key);
    } else if (key) {
      absent.push_back(*key);
    }
  }
  std::vector<chain::Hash20> candidates = present;
  candidates.insert(candidates.end(), absent.begin(), absent.end());
  // One more candidate, which keeps the loop below from being empty when no line holds a key hash.
  candidates.push_back(chain::Hash20{});
  const chain::UtxoSetView view(utxos);
  for (const chain::Hash20& key : candidates) {
    const chain::Address address{std::string(kPrefix), key};
    const bool expected = std::find(present.begin(), present.end(), key) != present.end();
    check(protocols::spends_from_address(inputs, view, address) == expected);
    // The text form trims, as every address parser does.
    std::string padded = " ";
    // The address is added after the leading space, so the text parser has something to trim.
    chain::format_address(address, padded);
    auto by_text = protocols::spends_from_address_text(inputs, view, padded, kPrefix);
    check(by_text.ok() && *by_text == expected);
    const chain::Address other{"test", key};
    auto wrong = protocols::spends_from_address_text(inputs, view,
                                                     chain::address_to_string(other), kPrefix);
    // The key is the same and only the prefix differs, so the call must fail even where the
    // address with the right prefix would match.
    check(!wrong.ok() && wrong.error().full_text() == "address prefix mismatch");
  }
}

// One input whose script is the first line, spending a coin of txid `fill`..., and an
// output of each line.
chain::Transaction transaction_of(const std::vector<Bytes>& lines, uint8_t fill) {
  // Needs at least one line, because the input takes the first; lines_of guarantees that.
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn input;
  input.previous_output.txid.fill(fill);
  input.signature_script = lines.front();
  tx.inputs.push_back(input);
  for (const Bytes& line : lines) tx.outputs.push_back(chain::TxOut{1, line});
  return tx;
}

// The class depends on which markers the outputs carry, not on their order.
void check_classification(const std::vector<Bytes>& lines) {
  const config::Config& config = fuzz_config();
  chain::Transaction tx = transaction_of(lines, 0xCD);
  const chain::TxIn input = tx.inputs.front();
  const protocols::MarkerClass first = protocols::classify_marker_transaction(config, tx);
  // The comparison relies on the order of the classes: kMarkerClassLibrary is the highest that may
  // be returned, apart from the value for no marker.
  check(first <= protocols::kMarkerClassLibrary || first == protocols::kMarkerClassNone);
  // The transaction is not built as share_transaction builds one, so it must not be classed as a
  // share even if its first line is share text.
  check(first != protocols::kMarkerClassPoolShare);
  std::reverse(tx.outputs.begin(), tx.outputs.end());
  check(protocols::classify_marker_transaction(config, tx) == first);
  // A second input never makes a claim; anything else keeps its class.
  tx.inputs.push_back(input);
  // The outputs are still reversed here, which does not matter once the check above has shown that
  // order has no effect.
  const protocols::MarkerClass two_inputs = protocols::classify_marker_transaction(config, tx);
  if (first != protocols::kMarkerClassZovizClaim) check(two_inputs == first);
  else check(two_inputs != protocols::kMarkerClassZovizClaim);
}

// A transaction the provider lets block validation skip owes the per-transaction rules
// nothing at any height, with every protocol active: they read only framed scripts.
void check_rules_skip(const std::vector<Bytes>& lines) {
  config::Config config = fuzz_config();
  protocols::test::activate_transaction_rules(config);
  const chain::Transaction tx = transaction_of(lines, 0x5A);
  const auto rules = protocols::protocol_rules_provider();
  // Only a transaction the provider would let validation skip is of interest. For the others the
  // rules may answer anything.
  if (rules->may_act_on_transaction(tx)) return;
  chain::UtxoSet utxos;
  // The spent coin carries the last line and the input the first, so with two or more lines a
  // script and the coin it spends can differ.
  utxos[tx.inputs.front().previous_output] = chain::CoinRecord{chain::TxOut{300, lines.back()}, 1, false};
  // Two networks and two heights give four rounds, because a rule may start at a different height
  // on each network.
  for (const char* network : {"regtest", "mainnet"}) {
    config.network.name = network;
    for (uint32_t height : {1u, 20'000u}) {
      auto claim = rules->check_zoviz_rules(tx, chain::UtxoSetView(utxos), height, config);
      // Skipping is sound only if the rule succeeds and also reports no claim; an error would be a
      // refusal that block validation never sees.
      check(claim.ok() && !claim->has_value());
      // The four rules have the same signature, so pointers to members let one loop call them all
      // through the provider and demand a fee of 0 from each.
      for (auto rule : {&chain::ProtocolRules::check_infusion_marker_rule,
                        &chain::ProtocolRules::ons_miner_split_fee,
                        &chain::ProtocolRules::check_library_fees,
                        &chain::ProtocolRules::vuk_swap_protocol_fee}) {
        auto answer = ((*rules).*rule)(config, tx.outputs, height);
        check(answer.ok() && *answer == 0);
      }
    }
  }
}

void install_rules_once() {
  // A static initialiser runs once per process, so later inputs skip the work. The current
  // environment is copied and only its protocol rules are replaced, which leaves its other
  // settings as they were.
  static const bool installed = [] {
    Environment env = *environment();
    env.protocol_rules = protocols::protocol_rules_provider();
    install_environment(std::move(env));
    return true;
  }();
  (void)installed;
}

}  // namespace

// The decoders first see the input as one script, line breaks included, and then the lines are
// used together and one by one. Calls with a dropped result are there only to show that they
// return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes script(data, data + size);
  const config::Config& config = fuzz_config();

  check_ons(script);
  check_library(script);
  check_vault(script);
  check_claim(script);
  check_vuk(script);
  check_pool_share(script);
  check_pool_actions(script);
  check_governance(script);
  (void)protocols::blast_code_hash(protocols::script_text(script));
  (void)protocols::normalize_ons_name(protocols::script_text(script), config.ons.max_label_chars);
  check_text_field(protocols::script_text(script));
  (void)protocols::parse_library_target_kind(protocols::script_text(script));
  (void)protocols::decode_library_text_field(protocols::script_text(script), 64, "title");

  const std::vector<Bytes> lines = lines_of(data, size);
  check_spends_from_address(lines);
  check_classification(lines);
  check_vuk_rules(lines);
  check_rules_skip(lines);
  // Taken one by one, the lines let a single input hold several markers that each decode in full,
  // where the whole script with its line breaks might not decode at all.
  for (const Bytes& line : lines) {
    check_ons(line);
    check_library(line);
    check_pool_actions(line);
    check_governance(line);
  }


  // The bytes as the only input's script, spending a vault made of the same bytes, and as
  // an output: the checks must answer without crashing and never succeed by accident.
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn input;
  input.previous_output.txid.fill(0xAB);
  // The same bytes serve as the input's script, the output's script and the script of the coin
  // being spent, so a marker that is valid in any of these places is tried there.
  input.signature_script = script;
  tx.inputs.push_back(input);
  tx.outputs.push_back(chain::TxOut{1, script});
  chain::UtxoSet utxos;
  utxos[input.previous_output] = chain::CoinRecord{chain::TxOut{300, script}, 1, false};
  (void)protocols::classify_marker_transaction(config, tx);
  (void)protocols::ons_miner_split_fee(config, tx.outputs, 200);
  // Must come before the input check, which is not handed any protocol rules and so can only get
  // them from the environment.
  install_rules_once();
  auto fee = chain::verify_transaction_inputs(tx, utxos, 200, config);
  // Any valid outcome is a claim (fee 0); an ordinary spend of these bytes cannot verify.
  if (fee.ok()) check(*fee == 0);
  return 0;
}
