/*
 * Decodes Library marker scripts into typed actions and validates the text they carry. A script is
 * split into pieces, its version and action word pick a decoder, and that decoder requires an
 * exact piece count before it reads by index. Field helpers turn parse errors into an empty
 * optional, so one bad field rejects the whole marker without saying why. The two public parsers
 * at the end keep their error messages for callers that need them.
 */
#include "protocols/library/library_markers.h"

#include <limits>

#include "protocols/auth/parsed_address.h"
#include "records/address.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using Pieces = std::vector<std::string_view>;

// Returns the text written back from the parsed address rather than the field itself, so the
// action carries the formatter's spelling.
std::optional<std::string> address_field(std::string_view field, const config::Config& config) {
  auto address = parse_address_with_prefix_remembered(field, config.network.address_prefix);
  if (!address.ok()) return std::nullopt;
  return address_to_string_remembered(address.value());
}

// The label serves the error text, which is dropped here along with the reason for the failure.
std::optional<std::string> text_field(std::string_view hex, uint64_t maximum,
                                      std::string_view label) {
  auto text = decode_library_text_field(hex, maximum, label);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<std::string> id_field(std::string_view field, std::string_view label) {
  auto id = parse_hex64_id(field, label);
  if (!id.ok()) return std::nullopt;
  return std::move(id).value();
}

std::optional<std::string> target_kind_field(std::string_view field) {
  auto kind = parse_library_target_kind(field);
  if (!kind.ok()) return std::nullopt;
  return std::move(kind).value();
}

// Fields 3 to 5 of a vote, an edit and a deletion: target kind, target id, acting address.
struct Target {
  std::string kind;
  std::string id;
  std::string address;
};

// Reads up to index 5, so callers must have checked the piece count first. The kind comes back
// normalised, which decode_edit relies on when it compares it with "post".
std::optional<Target> target_fields(const Pieces& p, const config::Config& config) {
  auto kind = target_kind_field(p[3]);
  if (!kind) return std::nullopt;
  auto id = id_field(p[4], "target");
  if (!id) return std::nullopt;
  auto address = address_field(p[5], config);
  if (!address) return std::nullopt;
  return Target{std::move(*kind), std::move(*id), std::move(*address)};
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing tests for overflow without causing it: for a = 4 and b = 2^62 the quotient is 2^62 -
  // 1, so the maximum is returned. A wrapped product could turn a large limit into a tiny one.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

// One marker carries one page of a post. The page index and total must both parse as numbers, but
// they are not compared with each other here.
std::optional<LibraryAction> decode_post(const Pieces& p, const config::Config& config) {
  if (p.size() != 9) return std::nullopt;
  const auto& lib = config.library;
  auto author = address_field(p[3], config);
  if (!author) return std::nullopt;
  auto title = text_field(p[4], lib.max_title_bytes, "title");
  if (!title) return std::nullopt;
  auto category = text_field(p[5], lib.max_category_bytes, "category");
  if (!category) return std::nullopt;
  auto index = marker_u32(p[6]);
  auto total = marker_u32(p[7]);
  if (!index || !total) return std::nullopt;
  auto page = text_field(p[8], lib.max_page_bytes, "page");
  if (!page) return std::nullopt;
  return LibraryPostAction{std::move(*author), std::move(*title), std::move(*category), *index, *total,
                     std::move(*page)};
}

std::optional<LibraryAction> decode_comment(const Pieces& p, const config::Config& config) {
  if (p.size() != 7) return std::nullopt;
  auto post_id = id_field(p[3], "post");
  if (!post_id) return std::nullopt;
  std::optional<std::string> parent;
  // A dash means there is no parent, and the optional stays empty. Any other text must be a valid
  // id, so a malformed parent rejects the marker instead of passing as a comment without one.
  if (p[4] != "-") {
    parent = id_field(p[4], "parent comment");
    if (!parent) return std::nullopt;
  }
  auto author = address_field(p[5], config);
  if (!author) return std::nullopt;
  auto body = text_field(p[6], config.library.max_comment_bytes, "comment");
  if (!body) return std::nullopt;
  return LibraryCommentAction{std::move(*post_id), std::move(parent), std::move(*author),
                        std::move(*body)};
}

std::optional<LibraryAction> decode_vote(const Pieces& p, const config::Config& config) {
  if (p.size() != 7) return std::nullopt;
  auto target = target_fields(p, config);
  if (!target) return std::nullopt;
  // Matched exactly, unlike the target kind: "Up" is refused. After this test, anything that is
  // not "up" must be "down".
  if (p[6] != "up" && p[6] != "down") return std::nullopt;
  return LibraryVoteAction{std::move(target->kind), std::move(target->id), std::move(target->address),
                     p[6] == "up"};
}

std::optional<LibraryAction> decode_edit(const Pieces& p, const config::Config& config) {
  if (p.size() != 9) return std::nullopt;
  const auto& lib = config.library;
  auto target = target_fields(p, config);
  if (!target) return std::nullopt;
  // A comment's edit still carries title and category; they are checked and then ignored.
  auto title = text_field(p[6], lib.max_title_bytes, "title");
  if (!title) return std::nullopt;
  auto category = text_field(p[7], lib.max_category_bytes, "category");
  if (!category) return std::nullopt;
  // An edit of a post carries the body of all its pages in one field, so the limit is pages times
  // page size: 10 pages of 4000 bytes allow 40000. A comment keeps its ordinary limit.
  const uint64_t body_limit = target->kind == "post"
                                  ? saturating_mul(lib.max_pages_per_post, lib.max_page_bytes)
                                  : lib.max_comment_bytes;
  auto body = text_field(p[8], body_limit, "edit body");
  if (!body) return std::nullopt;
  return LibraryEditAction{std::move(target->kind), std::move(target->id), std::move(target->address),
                     std::move(*title),        std::move(*category), std::move(*body)};
}

std::optional<LibraryAction> decode_delete(const Pieces& p, const config::Config& config) {
  if (p.size() != 6) return std::nullopt;
  auto target = target_fields(p, config);
  if (!target) return std::nullopt;
  return LibraryDeleteAction{std::move(target->kind), std::move(target->id), std::move(target->address)};
}

}  // namespace

std::optional<LibraryAction> decode_library_marker(std::span<const uint8_t> script,
                                                   const config::Config& config) {
  auto pieces = split_marker(script, "LIB1");
  // The size test must come first, since it makes the reads of pieces 1 and 2 valid.
  if (!pieces || pieces->size() < 3 || (*pieces)[2] != "v1") return std::nullopt;
  const std::string_view action = (*pieces)[1];
  if (action == "post") return decode_post(*pieces, config);
  if (action == "comment") return decode_comment(*pieces, config);
  if (action == "vote") return decode_vote(*pieces, config);
  if (action == "edit") return decode_edit(*pieces, config);
  if (action == "delete") return decode_delete(*pieces, config);
  return std::nullopt;
}

Result<std::string> decode_library_text_field(std::string_view hex, uint64_t maximum_bytes,
                                              std::string_view label) {
  const auto too_long = [&] {
    return Error("Library " + std::string(label) + " exceeds " + std::to_string(maximum_bytes) +
                 " bytes");
  };
  // Refuse oversized text before decoding it.
  if (maximum_bytes < (uint64_t{1} << 63) && hex.size() > 2 * maximum_bytes) return too_long();
  auto bytes = hex_decode(hex);
  if (!bytes.ok()) return Error("invalid Library " + std::string(label) + " encoding");
  if (bytes->size() > maximum_bytes) return too_long();
  // The limit counts bytes, not characters, so a two-byte character uses up two of it.
  if (!is_valid_utf8(*bytes)) return Error("Library " + std::string(label) + " must be UTF-8");
  return std::string(bytes->begin(), bytes->end());
}

Result<std::string> parse_library_target_kind(std::string_view text) {
  // Trimming and lower-casing come before the comparison, so " Post " is accepted and returned as
  // "post".
  std::string kind = ascii_lower(trim_white_space(text));
  if (kind != "post" && kind != "comment") {
    return Error("Library target kind must be post or comment");
  }
  return kind;
}

}  // namespace orv::protocols
