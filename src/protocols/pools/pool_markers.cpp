/*
 * Turns output scripts into typed pool actions and builds the matching marker texts. A decoder
 * splits the script at its tag, insists on an exact field count, then converts the fields one by
 * one; a field that fails makes the whole output count as no action. The collectors run those
 * decoders over a transaction's outputs and keep the position and value of the ones that decode.
 * Names pass through validate_pool_name on the way in, which relies on the UTF-8 check made just
 * before it. No pool state is consulted, so whether a pool exists or a manager matches is left to
 * whoever applies the actions.
 */
#include "protocols/pools/pool_markers.h"

#include <fmt/format.h>

#include "protocols/auth/parsed_address.h"
#include "protocols/block/marker_tag.h"
#include "records/address.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

// These tags carry no "|" because they are compared with the whole first field. The text builders
// below spell the same tags inside their format strings, so a change has to be made in both
// places.
constexpr std::string_view kCreateTag = "POOLCREATE1";
constexpr std::string_view kTopUpTag = "POOLTOPUP1";
constexpr std::string_view kCommissionTag = "POOLCOMMISSION1";
constexpr std::string_view kRenameTag = "POOLRENAME1";

// The code point at text[i] of text known to be valid UTF-8; `i` moves past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The lead byte gives the length and its low bits start the value; each continuation byte adds
  // six bits. For E2 80 8B, len is 3 and the mask 0x0F, so cp goes 0x2, 0x80, 0x200B. There is no
  // bounds check on the continuation bytes, hence the need for valid UTF-8.
  const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += len;
  return cp;
}

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The ranges take in zero-width characters and direction marks, bidi embeddings and overrides, the
// word joiner with the isolates and other format characters up to U+206F, and the byte order mark
// U+FEFF. Such characters could make two different names look the same.
bool is_invisible_or_bidi(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// Parsed at 32 bits first so that a large value is refused instead of cut down: 65536 gives
// nothing, where a bare cast would give 0.
std::optional<uint16_t> marker_u16(std::string_view field) {
  const std::optional<uint32_t> value = marker_u32(field);
  if (!value || *value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// White space around the id is tolerated here, unlike in a name field, whose hexadecimal is taken
// as it stands.
std::optional<chain::Hash32> marker_pool_id(std::string_view field) {
  Result<chain::Hash32> id = chain::parse_hash32_hex(trim_white_space(field));
  if (!id.ok()) return std::nullopt;
  return *id;
}

// The manager as written once trimmed, when it is an address of the network.
std::optional<std::string> marker_manager(std::string_view field, std::string_view prefix) {
  const std::string_view trimmed = trim_white_space(field);
  if (!parse_address_with_prefix_remembered(trimmed, prefix).ok()) return std::nullopt;
  return std::string(trimmed);
}

// A name field: hexadecimal exactly as written, UTF-8 bytes, then the name rule.
std::optional<std::string> marker_name(std::string_view field, const config::Config& config) {
  Result<std::vector<uint8_t>> bytes = hex_decode(field);
  if (!bytes.ok()) return std::nullopt;
  // The view borrows from `bytes`, which outlives it here; validate_pool_name returns its own
  // string, so nothing dangling leaves the function.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Has to come before validate_pool_name, whose code point reader would otherwise run past the
  // end on a truncated sequence.
  if (!orv::is_valid_utf8(text)) return std::nullopt;
  Result<std::string> name =
      validate_pool_name(text, config.pools.max_name_chars, config.pools.max_name_bytes);
  if (!name.ok()) return std::nullopt;
  return std::move(name).value();
}

// `count` is the number of fields after the tag. The tag itself is piece 0, so a count of 4 needs
// five pieces and callers read indexes 1 to 4.
std::optional<std::vector<std::string_view>> marker_fields(std::span<const uint8_t> script,
                                                           std::string_view tag, size_t count) {
  auto pieces = split_marker(script, tag);
  // A trailing "|" makes an extra empty field, and such an output is no marker.
  if (!pieces || pieces->size() != count + 1) return std::nullopt;
  return pieces;
}

// Hexadecimal contains no "|", so a name that has one cannot add a field to the marker.
std::string name_hex(std::string_view name) {
  return hex_encode(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

// Outputs that do not decode are skipped but still counted by `i`: a marker behind two plain
// payments gets output_index 2.
template <typename Marker, typename Decode>
std::vector<CollectedPoolAction<Marker>> collect(std::span<const chain::TxOut> outputs,
                                                 const Decode& decode) {
  std::vector<CollectedPoolAction<Marker>> found;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (std::optional<Marker> marker = decode(outputs[i].script_pubkey)) {
      found.push_back(CollectedPoolAction<Marker>{std::move(*marker), i, outputs[i].value});
    }
  }
  return found;
}

}  // namespace

Result<std::string> validate_pool_name(std::string_view name, uint8_t max_name_chars,
                                       uint64_t max_name_bytes) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return Error("pool name is empty");
  // Measured on the trimmed text, so white space at the ends costs nothing, and done before
  // decoding, which bounds the size of the list below.
  if (trimmed.size() > max_name_bytes) {
    return Error(fmt::format("pool name too large; max {} bytes", max_name_bytes));
  }
  // The length limit counts code points, not bytes or visible glyphs: C3 A9 is two bytes but one
  // entry, while a letter followed by a combining accent is two entries.
  std::vector<char32_t> chars;
  for (size_t i = 0; i < trimmed.size();) chars.push_back(next_code_point(trimmed, i));
  if (chars.size() > max_name_chars) {
    return Error(fmt::format("pool name too long; max {} displayed chars", max_name_chars));
  }
  // A second loop keeps the order of the errors: a name that is both too long and holds a control
  // character reports its length. A tab at either end was already trimmed, so it is an inner one
  // that fails here.
  for (char32_t c : chars) {
    if (is_control(c)) return Error("pool name cannot contain control characters");
    if (is_invisible_or_bidi(c)) {
      return Error("pool name cannot contain zero-width or bidi override characters");
    }
  }
  return std::string(trimmed);
}

// "POOLCREATE1|616263|ADDR|250|100" gives the name "abc", the manager ADDR if it parses for the
// network, 250 and 100. The numbers are checked for form and width here; the capacity steps are
// judged by pool_create_price. Because the name limits come from the configuration, the same
// script can decode under one configuration and not under another.
std::optional<PoolCreateMarker> decode_pool_create_marker(std::span<const uint8_t> script,
                                                          const config::Config& config) {
  auto f = marker_fields(script, kCreateTag, 4);
  if (!f) return std::nullopt;
  auto name = marker_name((*f)[1], config);
  if (!name) return std::nullopt;
  auto manager = marker_manager((*f)[2], config.network.address_prefix);
  const auto commission = marker_u16((*f)[3]);
  const auto slots = marker_u32((*f)[4]);
  if (!manager || !commission || !slots) return std::nullopt;
  return PoolCreateMarker{std::move(*name), std::move(*manager), *commission, *slots};
}

// The pool id is parsed but not looked up, and the slot count is not compared with the capacity
// step; both happen when the action is applied.
std::optional<PoolTopUpMarker> decode_pool_top_up_marker(std::span<const uint8_t> script,
                                                         std::string_view address_prefix) {
  auto f = marker_fields(script, kTopUpTag, 3);
  if (!f) return std::nullopt;
  const auto pool_id = marker_pool_id((*f)[1]);
  auto manager = marker_manager((*f)[2], address_prefix);
  const auto slots = marker_u32((*f)[3]);
  if (!pool_id || !manager || !slots) return std::nullopt;
  return PoolTopUpMarker{*pool_id, std::move(*manager), *slots};
}

// Yields the proposed commission alone; the comparison with the pool's current value needs the
// registry and is made in apply_pool_actions.
std::optional<PoolCommissionMarker> decode_pool_commission_marker(
    std::span<const uint8_t> script, std::string_view address_prefix) {
  auto f = marker_fields(script, kCommissionTag, 3);
  if (!f) return std::nullopt;
  const auto pool_id = marker_pool_id((*f)[1]);
  auto manager = marker_manager((*f)[2], address_prefix);
  const auto commission = marker_u16((*f)[3]);
  if (!pool_id || !manager || !commission) return std::nullopt;
  return PoolCommissionMarker{*pool_id, std::move(*manager), *commission};
}

// The name is the last field here, whereas a create marker has it first, so the indexes differ
// between the two decoders.
std::optional<PoolRenameMarker> decode_pool_rename_marker(std::span<const uint8_t> script,
                                                          const config::Config& config) {
  auto f = marker_fields(script, kRenameTag, 3);
  if (!f) return std::nullopt;
  const auto pool_id = marker_pool_id((*f)[1]);
  auto manager = marker_manager((*f)[2], config.network.address_prefix);
  if (!pool_id || !manager) return std::nullopt;
  auto name = marker_name((*f)[3], config);
  if (!name) return std::nullopt;
  return PoolRenameMarker{*pool_id, std::move(*manager), std::move(*name)};
}

std::vector<CollectedPoolAction<PoolCreateMarker>> collect_pool_create_markers(
    std::span<const chain::TxOut> outputs, const config::Config& config) {
  return collect<PoolCreateMarker>(
      outputs, [&](const chain::Bytes& s) { return decode_pool_create_marker(s, config); });
}

std::vector<CollectedPoolAction<PoolTopUpMarker>> collect_pool_top_up_markers(
    std::span<const chain::TxOut> outputs, std::string_view address_prefix) {
  return collect<PoolTopUpMarker>(
      outputs, [&](const chain::Bytes& s) { return decode_pool_top_up_marker(s, address_prefix); });
}

std::vector<CollectedPoolAction<PoolCommissionMarker>> collect_pool_commission_markers(
    std::span<const chain::TxOut> outputs, std::string_view address_prefix) {
  return collect<PoolCommissionMarker>(outputs, [&](const chain::Bytes& s) {
    return decode_pool_commission_marker(s, address_prefix);
  });
}

std::vector<CollectedPoolAction<PoolRenameMarker>> collect_pool_rename_markers(
    std::span<const chain::TxOut> outputs, const config::Config& config) {
  return collect<PoolRenameMarker>(
      outputs, [&](const chain::Bytes& s) { return decode_pool_rename_marker(s, config); });
}

PoolTransactionMarkers collect_pool_transaction_markers(std::span<const chain::TxOut> outputs,
                                                        const config::Config& config) {
  const std::string_view prefix = config.network.address_prefix;
  PoolTransactionMarkers m;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const chain::Bytes& script = outputs[i].script_pubkey;
    const uint64_t value = outputs[i].value;
    // The four tags differ, so at most one decoder runs per output. A script with a known tag and
    // a bad field is dropped, not tried as another kind.
    const std::string_view tag = marker_tag(script);
    if (tag == kCreateTag) {
      if (auto marker = decode_pool_create_marker(script, config)) {
        m.creates.push_back({std::move(*marker), i, value});
      }
    } else if (tag == kTopUpTag) {
      if (auto marker = decode_pool_top_up_marker(script, prefix)) {
        m.top_ups.push_back({std::move(*marker), i, value});
      }
    } else if (tag == kCommissionTag) {
      if (auto marker = decode_pool_commission_marker(script, prefix)) {
        m.commissions.push_back({std::move(*marker), i, value});
      }
    } else if (tag == kRenameTag) {
      if (auto marker = decode_pool_rename_marker(script, config)) {
        m.renames.push_back({std::move(*marker), i, value});
      }
    }
  }
  return m;
}

// Counts after full decoding, so an output that merely starts with a pool tag adds nothing.
size_t count_pool_actions(std::span<const chain::TxOut> outputs, const config::Config& config) {
  return collect_pool_transaction_markers(outputs, config).count();
}

// Nothing is validated on the way out: a name or address that the decoder refuses is still
// written. The name "abc" with 250 and 100 becomes "POOLCREATE1|616263|", the address, then
// "|250|100".
std::string pool_create_marker_text(std::string_view name, std::string_view manager_address,
                                    uint16_t commission_bps, uint32_t capacity_slots) {
  return fmt::format("POOLCREATE1|{}|{}|{}|{}", name_hex(name), manager_address, commission_bps,
                     capacity_slots);
}

std::string pool_top_up_marker_text(const chain::Hash32& pool_id,
                                    std::string_view manager_address, uint32_t added_slots) {
  return fmt::format("POOLTOPUP1|{}|{}|{}", chain::hash32_to_hex(pool_id), manager_address,
                     added_slots);
}

std::string pool_commission_marker_text(const chain::Hash32& pool_id,
                                        std::string_view manager_address,
                                        uint16_t commission_bps) {
  return fmt::format("POOLCOMMISSION1|{}|{}|{}", chain::hash32_to_hex(pool_id), manager_address,
                     commission_bps);
}

// Field order must stay id, manager, name to match the indexes read by decode_pool_rename_marker.
std::string pool_rename_marker_text(const chain::Hash32& pool_id,
                                    std::string_view manager_address, std::string_view name) {
  return fmt::format("POOLRENAME1|{}|{}|{}", chain::hash32_to_hex(pool_id), manager_address,
                     name_hex(name));
}

}  // namespace orv::protocols
