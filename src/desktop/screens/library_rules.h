#pragma once
// The Library window's decisions that need no window: the fee preview with its cache key,
// the live posts the Browse grid lists, the post the Read view shows and its comments, and
// when the index loader may start again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "desktop/base/gui_types.h"
#include "desktop/screens/protocol_types.h"
#include "util/result.h"

namespace orv::desktop {

// h = h * 131 + byte over the body, wrapping: the body enters the preview key by this and its
// length instead of its text.
uint64_t library_body_hash(std::string_view body);
std::string library_fee_preview_key(std::string_view config_path, std::string_view title, std::string_view category,
                                    std::string_view body);
// "Library protocol fee to miner: {} ORV. Pages: {} / max {}. Activation #{}.", or
// "Library price warning: {}". The fee and pages are those the post would really carry.
std::string library_fee_preview_text(const Result<config::Config>& config, std::string_view title,
                                     std::string_view category, std::string_view body);
// The preview is shown in yellow when it warns.
bool library_preview_warns(std::string_view text);

inline constexpr size_t kLibraryBrowseRows = 200;
// The newest live posts, at most 200, in index order.
std::vector<const protocols::LibraryPost*> library_browse_posts(const LibraryIndex& index);
// The live post with `selected_id`, else the newest live post; nothing when none lives.
const protocols::LibraryPost* library_read_post(const LibraryIndex& index, std::string_view selected_id);
// The live comments of a post, oldest first.
std::vector<const protocols::LibraryComment*> library_post_comments(const LibraryIndex& index,
                                                                    std::string_view post_id);

// Whether the index loader starts: never while one runs; unforced, not within 20 s of the
// last success nor while an index without error is held.
bool library_loader_may_start(bool loading, bool forced, const std::optional<Instant>& loaded_at, bool has_index,
                              bool has_error, Instant now);

}  // namespace orv::desktop
