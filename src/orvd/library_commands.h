#pragma once
// The Library commands: listing and reading posts, and the five actions (post, edit,
// comment, vote, delete), each one transaction through the transaction command frame. Every
// report is one pretty JSON object on standard output.

#include <optional>
#include <string_view>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

inline constexpr std::string_view kLibraryReadUsage = "usage: library-read <post-id>";
inline constexpr std::string_view kLibraryEditUsage =
    "usage: library-edit <post|comment> <target-id> <title> <category> <body> [fee]";
inline constexpr std::string_view kLibraryVoteUsage =
    "usage: library-vote <post|comment> <target-id> <up|down> [fee]";
inline constexpr std::string_view kLibraryCreateUsage =
    "usage: library-create <title> <category> <body> [fee]";
inline constexpr std::string_view kLibraryDeleteUsage =
    "usage: library-delete <post|comment> <target-id> [fee]";
inline constexpr std::string_view kLibraryCommentUsage =
    "usage: library-comment <post-id> <body> [parent-comment-id|-] [fee]";
inline constexpr std::string_view kDefaultLibraryFee = "0.00001";

inline constexpr std::string_view kLibraryDeleteNote =
    "Library delete is a consensus tombstone; historical chain bytes remain immutable.";

Status run_library_list(const config::Config& config);
// `post_id` is compared as typed: neither trimmed nor lower-cased.
Status run_library_read(const config::Config& config, std::string_view post_id);
Status run_library_edit(const config::Config& config, std::string_view target_kind,
                        std::string_view target_id, std::string_view title,
                        std::string_view category, std::string_view body, std::string_view fee);
// `direction`: "up" or "down" in any letter case, "+" or "-", with surrounding white space;
// anything else is refused with the usage text.
Status run_library_vote(const config::Config& config, std::string_view target_kind,
                        std::string_view target_id, std::string_view direction,
                        std::string_view fee);
Status run_library_create(const config::Config& config, std::string_view title,
                          std::string_view category, std::string_view body, std::string_view fee);
Status run_library_delete(const config::Config& config, std::string_view target_kind,
                          std::string_view target_id, std::string_view fee);
// A parent that is absent, empty or "-" makes a comment on the post itself.
Status run_library_comment(const config::Config& config, std::string_view post_id,
                           std::string_view body, std::optional<std::string_view> parent,
                           std::string_view fee);

}  // namespace orv::orvd
