#pragma once
// The Send window's pure rules: what a pasted recipient really is, which multi-send rows count,
// the request a submit hands to the send worker, and the multi-send lines the worker reads.
// Nothing here loads a file or starts work.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/wallet/wallet_types.h"
#include "util/result.h"

namespace orv::desktop {

inline constexpr size_t kMultiSendMaxEntries = 256;

// Trimmed, quotes and zero-width characters removed; a text that starts with an address prefix
// of the main or test network is lower-cased. Never fails.
std::string normalize_recipient_text(std::string_view text);
// A name of the name service: at least four characters whose lower-case form ends in ".orv".
bool is_recipient_name(std::string_view text);
// Equal after trimming and folding ASCII letters to lower case.
bool texts_match(std::string_view a, std::string_view b);
// Exactly the three letters v, u, k in any case.
bool asset_is_vuk(std::string_view asset);

// ---- Multi-send rows ---------------------------------------------------------------------

// A row with a recipient or an amount (white space around them aside).
bool send_row_filled(const SendRow& row);
size_t count_filled_send_rows(const std::vector<SendRow>& rows);
// "{} / 256 entries" with the number of filled rows.
std::string multi_send_counter_text(const std::vector<SendRow>& rows);
bool can_add_send_row(const std::vector<SendRow>& rows, bool locked);
bool can_remove_send_row(const std::vector<SendRow>& rows, bool locked);
// A row may start a lookup when the form is open, no row lookup runs and its recipient, as
// typed, ends in ".orv" in any case.
bool row_resolve_enabled(const SendRow& row, bool locked, bool row_resolve_running);
// Filled rows as "recipient,amount" lines (both trimmed), joined with line feeds.
std::string rebuild_multi_send_text(const std::vector<SendRow>& rows);

struct MultiSendLine {
  std::string recipient;  // as written, trimmed; the worker normalises and resolves it
  std::string amount;
  friend bool operator==(const MultiSendLine&, const MultiSendLine&) = default;
};
// The worker's reading of the lines: "recipient,amount" or "recipient:amount", blank lines
// skipped, 1 to 256 entries.
Result<std::vector<MultiSendLine>> split_multi_send_lines(std::string_view text);

// ---- The request of one submit -----------------------------------------------------------

struct SingleSendRequest {
  std::string recipient, amount, fee, asset, fee_asset;
};
struct MultiSendRequest {
  std::string lines, fee, asset, fee_asset;
};
struct BlastCreateRequest {
  std::string total, per_claim, claim_count, private_code, fee;
};
struct BlastClaimRequest {
  std::string claim_code, claim_to;  // claim_to empty: the wallet's own address
};
using GuiSendKind =
    std::variant<SingleSendRequest, MultiSendRequest, BlastCreateRequest, BlastClaimRequest>;
struct GuiSendRequest {
  GuiSendKind kind;
};

// "b" and 64 hex digits of a random valid secp256k1 secret key.
std::string generate_blast_private_code();
// "VOZEDAVA1|txid|0|code" for a vault this window created, or nothing when the txid is not a
// 32-byte hash or the (trimmed) code breaks the chain's code rules.
std::optional<std::string> blast_claim_payload(std::string_view txid, std::string_view private_code);
// A claim payload or code as shown until the user reveals it: everything after the last "|"
// (the private code) replaced by asterisks.
std::string masked_claim_payload(std::string_view payload);

}  // namespace orv::desktop
