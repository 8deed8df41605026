#pragma once
// LIB1 markers: Library posts, comments, votes, edits and deletions. Text fields travel as
// hexadecimal UTF-8, so they may hold any character.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"
#include "util/result.h"

namespace orv::protocols {

// Addresses are canonical texts, ids 64 lowercase hexadecimal digits.
struct LibraryPostAction {
  std::string author;
  std::string title;
  std::string category;
  uint32_t page_index = 0;
  uint32_t page_total = 0;
  std::string page;
  friend bool operator==(const LibraryPostAction&, const LibraryPostAction&) = default;
};
struct LibraryCommentAction {
  std::string post_id;
  std::optional<std::string> parent_comment_id;  // none for a top-level comment
  std::string author;
  std::string body;
  friend bool operator==(const LibraryCommentAction&, const LibraryCommentAction&) = default;
};
struct LibraryVoteAction {
  std::string target_kind;  // "post" or "comment"
  std::string target_id;
  std::string voter;
  bool up = false;
  friend bool operator==(const LibraryVoteAction&, const LibraryVoteAction&) = default;
};
struct LibraryEditAction {
  std::string target_kind;
  std::string target_id;
  std::string author;
  std::string title;
  std::string category;
  std::string body;
  friend bool operator==(const LibraryEditAction&, const LibraryEditAction&) = default;
};
struct LibraryDeleteAction {
  std::string target_kind;
  std::string target_id;
  std::string author;
  friend bool operator==(const LibraryDeleteAction&, const LibraryDeleteAction&) = default;
};

using LibraryAction =
    std::variant<LibraryPostAction, LibraryCommentAction, LibraryVoteAction, LibraryEditAction, LibraryDeleteAction>;

// Nothing for anything that is not a well-formed LIB1 marker of this network; limits come
// from the library section, addresses from the network prefix.
std::optional<LibraryAction> decode_library_marker(std::span<const uint8_t> script,
                                                   const config::Config& config);

// Hexadecimal UTF-8 text of at most `maximum_bytes` decoded bytes; `label` names the field.
Result<std::string> decode_library_text_field(std::string_view hex, uint64_t maximum_bytes,
                                              std::string_view label);

// "post" or "comment" (trimmed, either case).
Result<std::string> parse_library_target_kind(std::string_view text);

}  // namespace orv::protocols
