/*
 * Writes and reads the texts of vaults, claims and claim codes, whose fields are parted by "|". A
 * vault carries only the hash of its code, while a claim carries the code itself, and
 * blast_code_hash is what lets the two be compared. Formatters and the claim code parser answer
 * bad input with an error text; the two script decoders just give nothing. Codes are trimmed
 * before they are checked or hashed, so a decoded claim's code can be hashed without failing.
 */
#include "protocols/zoviz/zoviz.h"

#include "protocols/auth/parsed_address.h"
#include "records/hashing.h"
#include "records/markers.h"

namespace orv::protocols {
namespace {

constexpr std::string_view kBlastTag = "BLAST1";

// The code rule without the hash, so that decoders need not hash.
Status check_blast_code(std::string_view trimmed) {
  if (trimmed.size() < 12 || trimmed.size() > 128) {
    return Error("Zoviz code must be 12..128 characters");
  }
  for (char c : trimmed) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return Error("Zoviz code may contain only letters, digits, '-' and '_'");
  }
  return {};
}

bool is_vault_asset(std::string_view upper) { return upper == "ORV" || upper == "VUK"; }

}  // namespace

// Names are matched exactly, so "Mainnet" would fall through to height 1.
uint32_t blast_activation_height(std::string_view network_name) {
  if (network_name == "mainnet") return 10600;
  if (network_name == "testnet") return 3420;
  return 1;
}

Result<std::string> blast_code_hash(std::string_view code) {
  const std::string_view trimmed = trim_white_space(code);
  // The hash covers the trimmed bytes with their case kept: blanks around a code change nothing,
  // while "a" for "A" gives another hash.
  ORV_TRY(check_blast_code(trimmed));
  const chain::Hash32 digest = chain::sha256_once(
      {reinterpret_cast<const uint8_t*>(trimmed.data()), trimmed.size()});
  return hex_encode(digest.data(), digest.size());
}

Result<std::string> format_blast_vault_marker(std::string_view asset, const chain::Address& owner,
                                              std::string_view code_hash, u128 per_claim,
                                              uint32_t remaining_claims) {
  const std::string upper = ascii_upper(trim_white_space(asset));
  if (!is_vault_asset(upper)) return Error("Zoviz asset must be ORV or VUK");
  // Unlike the asset, the hash is not trimmed, so 64 digits with a blank beside them fail. Upper
  // case digits pass and are written in lower case.
  if (code_hash.size() != 64 || has_non_hex_char(code_hash)) {
    return Error("invalid Zoviz code hash");
  }
  if (per_claim == 0) return Error("Zoviz per-claim amount must be non-zero");
  if (remaining_claims < 1 || remaining_claims > 256) {
    return Error("Zoviz remaining claims must be 1..256");
  }
  std::string text = "BLAST1|vault|";
  text += upper;
  text += '|';
  format_address_remembered(owner, text);
  text += '|';
  text += ascii_lower(code_hash);
  text += '|';
  text += u128_to_string(per_claim);
  text += '|';
  text += std::to_string(remaining_claims);
  return text;
}

std::optional<BlastVaultMarker> decode_blast_vault_marker(std::span<const uint8_t> script,
                                                          std::string_view address_prefix) {
  auto pieces = split_marker(script, kBlastTag);
  // Seven pieces, counting the tag and the word "vault".
  if (!pieces || pieces->size() != 7 || (*pieces)[1] != "vault") return std::nullopt;
  const auto& p = *pieces;
  BlastVaultMarker vault;
  vault.asset = ascii_upper(trim_white_space(p[2]));
  if (!is_vault_asset(vault.asset)) return std::nullopt;
  const std::string_view owner = trim_white_space(p[3]);
  // Parsed only as a check; the marker keeps the owner as trimmed text, which the claim rules
  // parse again to rebuild the vault script.
  if (!parse_address_with_prefix_remembered(owner, address_prefix).ok()) return std::nullopt;
  vault.owner = std::string(owner);
  vault.code_hash = ascii_lower(trim_white_space(p[4]));
  if (vault.code_hash.size() != 64 || has_non_hex_char(vault.code_hash)) return std::nullopt;
  const auto per_claim = marker_u128(p[5]);
  if (!per_claim || *per_claim == 0) return std::nullopt;
  vault.per_claim = *per_claim;
  const auto claims = marker_u32(p[6]);
  // There is no upper limit here: a count of 300 decodes, and the vault output rules then refuse
  // it for exceeding 256.
  if (!claims || *claims == 0) return std::nullopt;
  vault.remaining_claims = *claims;
  return vault;
}

std::optional<BlastClaim> decode_blast_claim_input(std::span<const uint8_t> signature_script,
                                                   std::string_view address_prefix) {
  auto pieces = split_marker(signature_script, kBlastTag);
  if (!pieces || pieces->size() != 4 || (*pieces)[1] != "claim") return std::nullopt;
  auto claimant = parse_address_with_prefix_remembered((*pieces)[2], address_prefix);
  if (!claimant.ok()) return std::nullopt;
  const std::string_view code = trim_white_space((*pieces)[3]);
  // The code rule alone is enough to decode, which spares a hash for each script looked at.
  if (!check_blast_code(code).ok()) return std::nullopt;
  return BlastClaim{std::move(claimant).value(), std::string(code)};
}

Result<std::string> format_blast_claim_code(const chain::Hash32& vault_txid,
                                            std::string_view code) {
  // Run for its errors only; the hash is dropped.
  ORV_TRY(blast_code_hash(code));
  std::string text = "VOZEDAVA1|";
  text += chain::hash32_to_hex(vault_txid);
  text += "|0|";
  text += trim_white_space(code);
  return text;
}

Result<BlastClaimCode> parse_blast_claim_code(std::string_view text) {
  std::vector<std::string_view> fields;
  std::string_view rest = trim_white_space(text);
  for (;;) {
    const size_t bar = rest.find('|');
    // When no bar is left, substr takes the whole rest, so even an empty text gives one field and
    // fields[0] exists. Empty fields are kept: "a||b" gives three.
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (fields[0] != "VOZEDAVA1") return Error("Zoviz code must start with VOZEDAVA1");
  // Counts are tested between the parses so that the leftmost fault is the one reported: a bad
  // txid with nothing after it gives the txid parser's error, not the missing vout.
  if (fields.size() < 2) return Error("Zoviz code missing txid");
  BlastClaimCode parsed;
  ORV_ASSIGN_OR_RETURN(parsed.txid, chain::parse_hash32_hex(fields[1]));
  if (fields.size() < 3) return Error("Zoviz code missing vout");
  ORV_ASSIGN_OR_RETURN(parsed.vout, parse_u32(fields[2]));
  if (fields.size() < 4) return Error("Zoviz code missing private code");
  if (fields.size() > 4) return Error("Zoviz code has extra fields");
  // Reached only with exactly four fields; the hash is dropped, and the trimmed code is what gets
  // stored.
  ORV_TRY(blast_code_hash(fields[3]));
  parsed.code = std::string(trim_white_space(fields[3]));
  return parsed;
}

bool has_blast_claim_marker(const std::vector<chain::TxIn>& inputs,
                            std::string_view address_prefix) {
  // The size test comes first, so inputs[0] is never read from an empty list.
  return inputs.size() == 1 &&
         decode_blast_claim_input(inputs[0].signature_script, address_prefix).has_value();
}

}  // namespace orv::protocols
