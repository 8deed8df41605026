/*
 * Turns two vault commands into runs of the shared transaction frame: each hands over a build
 * callback that makes a transaction from the chain and wallet it is given, then prints a JSON
 * report from what the frame returns. The create path settles its private code first, and the
 * callbacks capture it by reference, so a repeated build carries the same code. The claim code
 * depends on the txid, so a build recomputes it, and both the early lines and the report use the
 * value the last build left.
 */
#include "orvd/zoviz_commands.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "builders/zoviz_builders.h"
#include "chain/chain_state.h"
#include "config/config.h"
#include "orvd/json_output.h"
#include "orvd/tx_commands.h"
#include "protocols/zoviz/zoviz.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "util/text.h"
#include "wallet/signing.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {

Status system_random_fill(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error("system random source failed");
  }
  return {};
}

Result<std::string> generate_blast_private_code(const RandomFill& fill) {
  std::array<uint8_t, 32> bytes{};
  for (;;) {
    // The buffer is wiped on this exit too, since a failed fill may already have written part of a
    // secret.
    if (Status filled = fill(bytes); !filled.ok()) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return filled.error();
    }
    // Zero and values at or above the order of the curve are no valid keys. They are so rare among
    // 32 random bytes that one draw is nearly always enough.
    if (wallet::SecretKey::from_bytes(bytes).ok()) break;
  }
  std::string code = "b" + hex_encode(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return code;
}

Result<std::string> read_blast_code_line(std::FILE* in) {
  std::string line;
  // `c` stays an int so that EOF differs from a 0xFF byte. End of input closes the line as well as
  // a newline does, so a code piped in without one is accepted.
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    line.push_back(static_cast<char>(c));
  }
  // One carriage return goes, so "abc\r\n" gives "abc"; spaces stay and become part of the code.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return Error("no Zoviz code on standard input");
  return line;
}

Status run_blast_create(const config::Config& config, std::string_view total_text,
                        std::string_view per_claim_text, std::string_view max_claims_text,
                        const std::optional<std::string>& private_code,
                        std::string_view fee_text) {
  // Drawn or read once, outside the frame's build, which may run again. The code is the only
  // key to the vault, so it is checked before anything is built: a code the claim code cannot
  // carry would lock the coins for good.
  std::string code;
  if (private_code && *private_code == kBlastCodeFromStdin) {
    ORV_ASSIGN_OR_RETURN(code, read_blast_code_line(stdin));
  } else if (private_code) {
    code = *private_code;
  } else {
    ORV_ASSIGN_OR_RETURN(code, generate_blast_private_code());
  }
  // The real txid does not exist yet, so a zero hash stands in its place. The text made here is
  // dropped and only the success of the formatting counts.
  ORV_TRY(protocols::format_blast_claim_code(chain::Hash32{}, code));
  std::string claim_code;
  uint32_t max_claims = 0;
  const auto build = [&](const chain::ChainState& chain,
                         const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
    // Read as typed: white space around the number is refused, not trimmed away.
    ORV_ASSIGN_OR_RETURN(max_claims, parse_u32(max_claims_text));
    ORV_ASSIGN_OR_RETURN(const uint64_t total, chain::parse_amount(trim_white_space(total_text)));
    ORV_ASSIGN_OR_RETURN(const uint64_t per_claim,
                         chain::parse_amount(trim_white_space(per_claim_text)));
    ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(trim_white_space(fee_text)));
    ORV_ASSIGN_OR_RETURN(chain::Transaction tx,
                         builders::build_blast_vault_transaction(wallet, chain, config, total,
                                                                 per_claim, max_claims, code, fee));
    // Needs the finished transaction, because a change to its contents, such as other inputs in a
    // second build, gives another txid and so another claim code.
    ORV_ASSIGN_OR_RETURN(claim_code,
                         protocols::format_blast_claim_code(chain::compute_txid(tx), code));
    return tx;
  };
  // The code and the claim code go with the frame's early copy of the txid, before the save:
  // whatever fails after admission is reported after them, never instead of them.
  const auto identify = [&](const chain::Hash32&) {
    return std::vector<std::string>{fmt::format("private_code: {}", code),
                                    fmt::format("claim_code: {}", claim_code)};
  };
  ORV_ASSIGN_OR_RETURN(const SentTransaction sent,
                       run_transaction_frame(config, kBlastCreateOriginTag, build, identify));
  nlohmann::json report = transaction_report(sent);
  report["asset"] = "ORV";
  // Relies on the builder putting the vault in output 0; a change to the output order there must
  // be matched here.
  report["blast_vault_outpoint"] = chain::hash32_to_hex(sent.txid) + ":0";
  report["private_code"] = code;
  report["claim_code"] = claim_code;
  report["qr_payload"] = claim_code;
  // The two amounts are echoed as typed, while `max_claims` is the number the build parsed.
  report["total_orv"] = std::string(total_text);
  report["per_claim_orv"] = std::string(per_claim_text);
  report["max_claims"] = max_claims;
  report["warning"] = std::string(kBlastCodeWarning);
  print_json_document(report);
  warn_about_delivery(sent, true);
  return {};
}

Status run_blast_claim(const config::Config& config, std::string_view claim_code,
                       const std::optional<std::string>& claimant) {
  const auto build = [&](const chain::ChainState& chain,
                         const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
    std::optional<chain::Address> to;
    if (claimant) {
      // A name is resolved inside the build, against the chain handed to it, so a repeated build
      // looks it up again.
      ORV_ASSIGN_OR_RETURN(to, resolve_recipient(config, chain, *claimant));
    }
    return builders::build_blast_claim_transaction(wallet, chain, config, claim_code, to);
  };
  ORV_ASSIGN_OR_RETURN(const SentTransaction sent,
                       run_transaction_frame(config, kBlastClaimOriginTag, build));
  nlohmann::json report = transaction_report(sent);
  report["asset"] = "ORV";
  print_json_document(report);
  warn_about_delivery(sent, true);
  return {};
}

}  // namespace orv::orvd
