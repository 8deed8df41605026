/*
 * Fetches the official tip record and the snapshot or tail payloads that belong to it. For a
 * payload, fetch_bound sets one deadline and runs bound_attempt up to twice; an attempt reads the
 * tip record, downloads the payload to a file and lets verify_snapshot or verify_tail match the
 * two before anything is returned. fetch_official_tip takes a separate path: it goes through the
 * tip URLs and returns the first record that is recent and complete. Time limits travel through
 * the thread's operation context, from which context_remaining_ms works out what a download may
 * use.
 */
#include "sync/official/official_fetch.h"

#include <algorithm>
#include <chrono>

#include "records/hashing.h"
#include "storage/persisted_chain.h"
#include "sync/official/curl_download.h"
#include "util/clock.h"
#include "util/operation_context.h"
#include "util/text.h"

namespace orv::sync {
namespace {

using std::chrono::milliseconds;

OperationContext deadline_in(uint64_t ms) {
  OperationContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + milliseconds(ms);
  return ctx;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool tip_is_acceptable(const OfficialTipSnapshot& tip, std::string_view network) {
  if (tip.network != network || !tip.published_at_unix) return false;
  // A clock set before 1970 counts as 0, since a negative value would turn into a huge unsigned
  // one.
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(wall_clock()->now_unix_secs(), 0));
  const uint64_t published = *tip.published_at_unix;
  // The values are unsigned, so their order is tested before subtracting. With now at 1000, a
  // record from 1030 is 30 s ahead and one from 900 is 100 s old; each case has its own limit.
  if (published > now && published - now > kOfficialTipMaxFutureSecs) return false;
  if (published <= now && now - published > kOfficialTipMaxAgeSecs) return false;
  return tip.height > 0 && !is_blank(tip.tip_hash);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The downloaded body in pieces, a failed read worded as the download's.
JsonReader::Source file_source(platform::FileHandle& file, const std::string& url) {
  // The returned source holds references: the file and the DownloadedFile that owns the URL text
  // must outlive the parse, as they do in verify_snapshot and verify_tail.
  return [&file, &url](char* out, size_t capacity) -> Result<size_t> {
    Result<size_t> got = file.read({out, capacity});
    if (!got.ok()) return downloaded_read_error(std::move(got).error(), url);
    return got;
  };
}

Result<storage::PersistedChainState> verify_snapshot(const OfficialTipSnapshot& tip,
                                                     const DownloadedFile& payload) {
  if (!tip.chain_sha256) return Error("snapshot generation lacks checksum");
  // The digest before the parse: a payload of another generation is never parsed at all.
  ORV_ASSIGN_OR_RETURN(std::string digest, payload.sha256_hex());
  if (!equal_ignoring_ascii_case(digest, *tip.chain_sha256))
    return Error("snapshot generation changed during full download");
  ORV_ASSIGN_OR_RETURN(platform::FileHandle file, payload.open());
  ORV_ASSIGN_OR_RETURN(storage::PersistedChainState snapshot,
                       read_official_snapshot_stream(file_source(file, payload.url())));
  // Heights count from 0, so 5 blocks give height 4. An empty list also gives 0, which is why the
  // check below tests for emptiness as well, and does so before back() is called.
  const uint32_t height =
      snapshot.blocks.empty() ? 0 : static_cast<uint32_t>(snapshot.blocks.size() - 1);
  const bool same = snapshot.network == tip.network && height == tip.height &&
                    !snapshot.blocks.empty() &&
                    chain::hash32_to_hex(chain::block_header_hash(snapshot.blocks.back().header)) ==
                        tip.tip_hash;
  if (!same) return Error("snapshot generation payload identity mismatch");
  return snapshot;
}

Result<OfficialTailSnapshot> verify_tail(const OfficialTipSnapshot& tip, const DownloadedFile& payload) {
  ORV_ASSIGN_OR_RETURN(platform::FileHandle file, payload.open());
  ORV_ASSIGN_OR_RETURN(OfficialTailSnapshot tail,
                       read_official_tail_stream(file_source(file, payload.url())));
  const bool same = tail.network == tip.network && tail.tip_height == tip.height &&
                    !is_blank(tail.tip_hash) && tail.tip_hash == tip.tip_hash;
  if (!same) return Error("snapshot generation changed during tail download");
  return tail;
}

// One attempt: the tip record, then the payload into a file in `dir`, checked against it by
// `verify` and read from that file.
template <typename Payload, typename Verify>
Result<Payload> bound_attempt(std::string_view network, const std::string& tip_url,
                              std::string_view url, const std::filesystem::path& dir,
                              const Verify& verify) {
  // The tip comes first because it names the generation the payload must match. Its share is
  // capped to leave time for the payload: of 10000 ms left it may use 1500, of 800 ms all 800.
  ORV_ASSIGN_OR_RETURN(std::string tip_body,
                       curl_download(tip_url, std::min<uint64_t>(context_remaining_ms(), 1500),
                                     "generation-tip", kMaxOfficialTipBytes));
  ORV_ASSIGN_OR_RETURN(OfficialTipSnapshot tip, read_official_tip_snapshot(tip_body));
  if (tip.network != network || is_blank(tip.tip_hash))
    return Error("invalid snapshot generation metadata");
  ORV_ASSIGN_OR_RETURN(DownloadedFile payload,
                       curl_download_file(url, context_remaining_ms(), "bound-snapshot", dir,
                                          kMaxDownloadBytes));
  // Hashing and parsing a large payload take time of their own, so they are not begun once the
  // deadline has passed or the call is cancelled.
  ORV_TRY(operation_time_remaining(MonotonicInstant::max()));
  return verify(tip, payload);
}

template <typename Payload, typename Verify>
Result<Payload> fetch_bound(std::string_view network, std::string_view url, uint64_t budget_ms,
                            const std::filesystem::path& dir, const Verify& verify) {
  OperationScope scope(deadline_in(budget_ms));
  const std::vector<std::string> tip_urls = official_tip_url(network);
  if (tip_urls.empty()) return Error("no official snapshot tip URL");
  // If the published files change between the two downloads, the payload no longer matches; a
  // second attempt reads the tip anew. Other failures are retried once too, and both attempts
  // share the one budget.
  for (int attempt = 0;; ++attempt) {
    // Out of time or cancelled: that is final, a second attempt could not do better.
    ORV_TRY(operation_time_remaining(MonotonicInstant::max()));
    Result<Payload> got = bound_attempt<Payload>(network, tip_urls.front(), url, dir, verify);
    if (got.ok() || attempt == 1) return got;
  }
}

}  // namespace

uint64_t context_remaining_ms() {
  Result<std::chrono::nanoseconds> left = operation_time_remaining(MonotonicInstant::max());
  if (!left.ok()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(*left).count());
}

Result<std::optional<OfficialTip>> fetch_official_tip(std::string_view network, uint64_t budget_ms) {
  OperationScope outer(deadline_in(budget_ms));
  OperationScope inner(deadline_in(std::max<uint64_t>(budget_ms, 100)));
  for (const std::string& url : official_tip_url(network)) {
    const uint64_t remaining = context_remaining_ms();
    // Too little time for a request, or a cancellation, is answered with no tip rather than an
    // error.
    if (remaining <= 99) return std::optional<OfficialTip>();
    // One slow address cannot use up a large budget: of 10000 ms it may take 6000, which leaves
    // about 4000 for the next.
    Result<std::string> body =
        curl_download(url, std::min<uint64_t>(remaining, 6000), "official-tip", kMaxOfficialTipBytes);
    // A failed download or an unacceptable record moves on to the next address, but a body that
    // does not parse ends the search with an error.
    if (!body.ok()) continue;
    Result<OfficialTipSnapshot> tip = read_official_tip_snapshot(*body);
    if (!tip.ok())
      return std::move(tip).error().context(fmt::format("invalid official tip json from {}", url));
    if (tip_is_acceptable(*tip, network)) {
      return std::optional<OfficialTip>(OfficialTip{tip->height, tip->tip_hash});
    }
  }
  return std::optional<OfficialTip>();
}

// The tip record must carry chain_sha256 here, while fetch_bound_tail matches by network, height
// and tip hash and works without it.
Result<storage::PersistedChainState> fetch_bound_snapshot(std::string_view network,
                                                          std::string_view url, uint64_t budget_ms,
                                                          const std::filesystem::path& download_dir) {
  return fetch_bound<storage::PersistedChainState>(network, url, budget_ms, download_dir,
                                                   verify_snapshot);
}

Result<OfficialTailSnapshot> fetch_bound_tail(std::string_view network, std::string_view url,
                                              uint64_t budget_ms,
                                              const std::filesystem::path& download_dir) {
  return fetch_bound<OfficialTailSnapshot>(network, url, budget_ms, download_dir, verify_tail);
}

}  // namespace orv::sync
