/*
 * Obtains the RPC token from the inline setting or from a file and accepts it only after length
 * and placeholder checks. load_rpc_token chooses the source; a configured file goes through
 * read_token_file, which checks kind, size, owner and permissions before it reads. Both sources
 * then meet the same final checks.
 */
#include "rpc/rpc_token.h"


#include <span>

#include "config/config.h"
#include "platform/file_ops.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::rpc {
namespace {

// Searched for in upper-cased text, so an entry with a lower-case letter would never match.
constexpr std::string_view kPlaceholderWords[] = {"CHANGE_THIS", "YOUR_", "PASTE_", "EXAMPLE",
                                                  "PLACEHOLDER"};

// Reads the token file without following a link at its last component, checking the
// opened file itself so that it cannot be swapped between the checks and the read.
Result<std::string> read_token_file(const std::string& path) {
  platform::FileOps& ops = platform::file_ops();
  auto link_info = ops.stat_no_follow(path);
  if (!link_info.ok()) {
    return Error("failed to stat RPC token file " + path).caused_by(std::move(link_info).error());
  }
  if (link_info->kind != platform::FileKind::kRegular)
    return Error("RPC token path is not a regular file: " + path);

  auto fd = ops.open_read_no_follow(path);
  if (!fd.ok()) return Error("failed to read RPC token file " + path).caused_by(std::move(fd).error());
  platform::FileHandle file(ops, *fd);

  auto info = file.stat();
  if (!info.ok()) return Error("failed to stat RPC token file " + path).caused_by(std::move(info).error());
  if (info->kind != platform::FileKind::kRegular)
    return Error("RPC token path is not a regular file: " + path);
  // Comes before the buffer is allocated, so the reported size cannot ask for more than
  // kMaxRpcTokenBytes.
  if (info->size == 0 || info->size > kMaxRpcTokenBytes) {
    return Error("RPC token file must be 1.." + std::to_string(kMaxRpcTokenBytes) + " bytes");
  }
  // A file someone else owns could be rewritten by them to a token they know.
  if (info->owner_uid != platform::current_user_id()) {
    return Error("RPC token file must be owned by the user running the node: " + path);
  }
  // Octal 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if ((info->permissions & 077) != 0) {
    return Error("RPC token file must be accessible by its owner only: " + path);
  }

  std::string content(static_cast<size_t>(info->size), '\0');
  size_t filled = 0;
  // A read may deliver less than asked, so the loop goes on to the size stat reported. Zero means
  // the file has become shorter since; bytes appended after the stat are not read.
  while (filled < content.size()) {
    auto got = file.read({content.data() + filled, content.size() - filled});
    if (!got.ok()) return Error("failed to read RPC token file " + path).caused_by(std::move(got).error());
    if (*got == 0) break;
    filled += *got;
  }
  // Cuts off the unfilled tail, whose zero bytes would otherwise count as part of the token.
  content.resize(filled);
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  if (!protocols::is_valid_utf8(std::span<const uint8_t>(bytes, content.size()))) {
    return Error("failed to read RPC token file " + path)
        .caused_by(Error("stream did not contain valid UTF-8"));
  }
  return std::string(trim_white_space(content));
}

}  // namespace

bool reject_placeholder_token(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return true;
  std::string upper(trimmed);
  // Folds ASCII letters only, independent of the locale, and leaves the bytes of other UTF-8
  // characters alone.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A match anywhere is enough: "my-example-token" is refused because it contains EXAMPLE.
  for (std::string_view word : kPlaceholderWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> load_rpc_token(const config::Config& config) {
  const std::string_view inline_token = trim_white_space(config.rpc.auth_token);
  const std::string file_path(trim_white_space(config.rpc.auth_token_file));

  std::string candidate;
  if (!file_path.empty()) {
    // A blank or placeholder inline value beside a file is no conflict: with "CHANGE_THIS" left in
    // the configuration, the file is used.
    if (!inline_token.empty() && !reject_placeholder_token(inline_token)) {
      return Error("configure either rpc.auth_token or rpc.auth_token_file, not both");
    }
    ORV_ASSIGN_OR_RETURN(candidate, read_token_file(file_path));
  } else {
    candidate = std::string(inline_token);
  }

  if (candidate.size() < kMinRpcTokenBytes || reject_placeholder_token(candidate)) {
    return Error("RPC authentication token must be at least " + std::to_string(kMinRpcTokenBytes) +
                 " bytes and not a placeholder");
  }
  // File content was bounded before it was read, so this limit matters for the inline token.
  if (candidate.size() > kMaxRpcTokenBytes) return Error("RPC authentication token is too large");
  return candidate;
}

}  // namespace orv::rpc
