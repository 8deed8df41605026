/*
 * Holds the Library screen's rules apart from its drawing: the fee preview, the choice of posts
 * and comments to show, and when the index may be loaded. Preview failures are turned into text,
 * and the screen recognises them by a word in it. The browse and read functions return pointers
 * into the caller's index, so that index must outlive them and stay unchanged.
 */
#include "desktop/screens/library_rules.h"

#include <fmt/format.h>

#include "builders/library_builders.h"
#include "desktop/base/formatters.h"
#include "records/amount.h"
#include "util/text.h"

namespace orv::desktop {

uint64_t library_body_hash(std::string_view body) {
  // Each step multiplies by 131 and adds the byte: "ab" gives 97 * 131 + 98 = 12805. Overflow
  // wraps modulo 2^64, and unsigned bytes keep the value the same whether or not char is signed.
  uint64_t h = 0;
  for (unsigned char b : body) h = h * 131 + b;
  return h;
}

std::string library_fee_preview_key(std::string_view config_path, std::string_view title, std::string_view category,
                                    std::string_view body) {
  // The body enters as size and hash, which keeps the key short however long the text is. Changing
  // any field normally gives a new key.
  return fmt::format("{}|{}|{}|{}|{}", config_path, title, category, body.size(), library_body_hash(body));
}

namespace {

Result<std::string> fee_preview(const config::Config& config, std::string_view title, std::string_view category,
                                std::string_view body) {
  const config::LibrarySettings& library = config.library;
  // The configuration is read without the node's checks: a zero page size names no page.
  if (library.max_page_bytes == 0) return Error("library max_page_bytes is 0, so no page can hold the body");
  ORV_ASSIGN_OR_RETURN(const uint64_t fee, builders::library_post_protocol_fee(config, title, category, body));
  ORV_ASSIGN_OR_RETURN(const std::vector<std::string_view> pages,
                       builders::split_library_pages(trim_white_space(body), library.max_page_bytes));
  // The limit is checked before formatting, so an oversized fee becomes a warning and not an
  // amount.
  if (fee > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return fmt::format("Library protocol fee to miner: {} ORV. Pages: {} / max {}. Activation #{}.",
                     chain::format_orv_amount(fee), pages.size(), library.max_pages_per_post,
                     library.activation_height);
}

}  // namespace

std::string library_fee_preview_text(const Result<config::Config>& config, std::string_view title,
                                     std::string_view category, std::string_view body) {
  Result<std::string> text =
      config.ok() ? fee_preview(*config, title, category, body) : Result<std::string>(config.error());
  if (!text.ok()) return fmt::format("Library price warning: {}", text.error().full_text());
  return std::move(text).value();
}

// Matches the "Library price warning" prefix in any letter case, so rewording that prefix would
// break this test.
bool library_preview_warns(std::string_view text) { return ascii_lower(text).find("warning") != std::string::npos; }

std::vector<const protocols::LibraryPost*> library_browse_posts(const LibraryIndex& index) {
  std::vector<const protocols::LibraryPost*> rows;
  for (const protocols::LibraryPost& post : index.posts) {
    if (post.deleted) continue;
    rows.push_back(&post);
    // Deleted posts are skipped before counting, so they take up none of the rows.
    if (rows.size() == kLibraryBrowseRows) break;
  }
  return rows;
}

const protocols::LibraryPost* library_read_post(const LibraryIndex& index, std::string_view selected_id) {
  const protocols::LibraryPost* newest = nullptr;
  for (const protocols::LibraryPost& post : index.posts) {
    if (post.deleted) continue;
    if (post.id == selected_id) return &post;
    // Falls back to the first post that is not deleted when the selected one is missing or
    // deleted, and to null when none is left. Calling it the newest relies on the index order.
    if (!newest) newest = &post;
  }
  return newest;
}

std::vector<const protocols::LibraryComment*> library_post_comments(const LibraryIndex& index,
                                                                    std::string_view post_id) {
  std::vector<const protocols::LibraryComment*> comments;
  for (const protocols::LibraryComment& comment : index.comments)
    if (!comment.deleted && comment.post_id == post_id) comments.push_back(&comment);
  return comments;
}

bool library_loader_may_start(bool loading, bool forced, const std::optional<Instant>& loaded_at, bool has_index,
                              bool has_error, Instant now) {
  // A running load blocks even a forced one. Unforced, a load 19 seconds old refuses and one 20
  // seconds old passes on to the last test, where an index without an error still needs no reload.
  if (loading) return false;
  if (forced) return true;
  if (loaded_at && whole_seconds_since(*loaded_at, now) < 20) return false;
  return !(has_index && !has_error);
}

}  // namespace orv::desktop
