/*
 * The rules behind the send forms, free of file and network access. Recipient text is cleaned and
 * recognised first; row helpers then decide what counts as filled and which buttons work. Filled
 * rows are joined into "recipient,amount" lines, the same form the multi-send parser splits again.
 * The last functions make a random claim code, combine it with a transaction id into a payload and
 * mask that payload for display.
 */
#include "desktop/wallet/send_rules.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "desktop/base/formatters.h"
#include "protocols/zoviz/zoviz.h"
#include "records/records.h"
#include "util/text.h"
#include "wallet/signing.h"

namespace orv::desktop {
namespace {

bool ends_with_orv(std::string_view text) {
  return text.size() >= 4 && ascii_lower(text.substr(text.size() - 4)) == ".orv";
}

// Removes every occurrence of the UTF-8 form of one character.
void erase_all(std::string& text, std::string_view what) {
  // The search resumes at the same position after each erase, because the following text has moved
  // there; adjacent occurrences are caught too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
}

}  // namespace

std::string normalize_recipient_text(std::string_view text) {
  std::string_view view = trim_white_space(text);
  while (!view.empty() && view.front() == '"') view.remove_prefix(1);
  while (!view.empty() && view.back() == '"') view.remove_suffix(1);
  while (!view.empty() && view.front() == '\'') view.remove_prefix(1);
  while (!view.empty() && view.back() == '\'') view.remove_suffix(1);
  std::string out(view);
  // Chats and QR readers slip these in; they are invisible in the field.
  for (std::string_view zero_width : {"\u200B", "\u200C", "\u200D", "\uFEFF"}) erase_all(out, zero_width);
  // The prefix is tested on a lower-cased copy, so "ORV1ABC" becomes "orv1abc". Anything else
  // keeps its case: "Shop.ORV" comes back as typed.
  const std::string lower = ascii_lower(out);
  if (lower.starts_with("orv1") || lower.starts_with("torv1")) return lower;
  return out;
}

bool is_recipient_name(std::string_view text) { return ends_with_orv(text); }

bool texts_match(std::string_view a, std::string_view b) {
  return ascii_lower(trim_white_space(a)) == ascii_lower(trim_white_space(b));
}

bool asset_is_vuk(std::string_view asset) { return asset.size() == 3 && ascii_lower(asset) == "vuk"; }

// Either field is enough. A half-filled row therefore counts as an entry and reaches the parser,
// which can report it, instead of vanishing silently.
bool send_row_filled(const SendRow& row) {
  return !trim_white_space(row.recipient).empty() || !trim_white_space(row.amount_text).empty();
}

size_t count_filled_send_rows(const std::vector<SendRow>& rows) {
  size_t n = 0;
  for (const SendRow& row : rows) n += send_row_filled(row) ? 1 : 0;
  return n;
}

std::string multi_send_counter_text(const std::vector<SendRow>& rows) {
  return fmt::format("{} / {} entries", count_filled_send_rows(rows), kMultiSendMaxEntries);
}

bool can_add_send_row(const std::vector<SendRow>& rows, bool locked) {
  return !locked && rows.size() < kMultiSendMaxEntries;
}

// The last row cannot be removed, so the form keeps at least one.
bool can_remove_send_row(const std::vector<SendRow>& rows, bool locked) { return !locked && rows.size() > 1; }

bool row_resolve_enabled(const SendRow& row, bool locked, bool row_resolve_running) {
  return !locked && !row_resolve_running && ends_with_orv(row.recipient);
}

// A row with a recipient but no amount becomes "name.orv,", which split_multi_send_lines refuses
// for its empty amount.
std::string rebuild_multi_send_text(const std::vector<SendRow>& rows) {
  std::string text;
  for (const SendRow& row : rows) {
    if (!send_row_filled(row)) continue;
    if (!text.empty()) text += '\n';
    text += fmt::format("{},{}", trim_white_space(row.recipient), trim_white_space(row.amount_text));
  }
  return text;
}

Result<std::vector<MultiSendLine>> split_multi_send_lines(std::string_view text) {
  std::vector<MultiSendLine> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Consumes the line with its break; a last line without a break takes all that remains, which
    // ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    // The comma wins over the colon wherever each stands: "a:b,5" gives "a:b" and "5", while "a:5"
    // splits at the colon.
    size_t cut = line.find(',');
    if (cut == std::string_view::npos) cut = line.find(':');
    if (cut == std::string_view::npos) return Error("each multi-send line must be address_or_ons,amount");
    std::string_view amount = trim_white_space(line.substr(cut + 1));
    if (amount.empty()) return Error("multi-send line has empty amount");
    lines.push_back({std::string(trim_white_space(line.substr(0, cut))), std::string(amount)});
  }
  if (lines.empty()) return Error("multi-send needs at least one entry");
  // The limit applies to entries, not lines, as blank lines were skipped above. A malformed line
  // is reported before an excess of entries.
  if (lines.size() > kMultiSendMaxEntries)
    return Error(fmt::format("multi-send supports at most {} entries", kMultiSendMaxEntries));
  return lines;
}

std::string generate_blast_private_code() {
  std::array<uint8_t, 32> bytes{};
  for (;;) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) continue;
    // Not every 32-byte value is a valid secret key, so new bytes are drawn until one is accepted.
    if (wallet::SecretKey::from_bytes(bytes).ok()) break;
  }
  // The letter "b" and two hex digits per byte: 1 + 64 = 65 characters.
  std::string code = "b" + hex_encode(bytes.data(), bytes.size());
  // Wipes the raw bytes from the stack. The returned text still holds the secret, and its handling
  // is up to the caller.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return code;
}

// Gives nullopt both for a txid that does not parse and for a code the formatter refuses.
std::optional<std::string> blast_claim_payload(std::string_view txid, std::string_view private_code) {
  Result<chain::Hash32> hash = chain::parse_hash32_hex(txid);
  if (!hash.ok()) return std::nullopt;
  Result<std::string> payload = protocols::format_blast_claim_code(*hash, private_code);
  if (!payload.ok()) return std::nullopt;
  return std::move(payload).value();
}

std::string masked_claim_payload(std::string_view payload) {
  if (payload.empty()) return std::string();
  // Keeps everything through the last bar, so "x|y|secret" shows as "x|y|" and twelve stars.
  // Without a bar nothing is shown but the stars, and their fixed number does not reveal the
  // code's length.
  const size_t bar = payload.rfind('|');
  const size_t keep = bar == std::string_view::npos ? 0 : bar + 1;
  return std::string(payload.substr(0, keep)) + std::string(12, '*');
}

}  // namespace orv::desktop
