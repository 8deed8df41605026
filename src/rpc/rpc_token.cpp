#include "rpc/rpc_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "config/config.h"
#include "platform/file_ops.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::rpc {
namespace {

constexpr std::string_view kPlaceholderWords[] = {"CHANGE_THIS", "YOUR_", "PASTE_", "EXAMPLE",
                                                  "PLACEHOLDER"};

Error token_file_error(std::string_view what, const std::string& path, int code) {
  return Error(std::string(what) + " " + path).caused_by(platform::system_error(code));
}

// Reads the token file without following a link at its last component, checking the
// opened file itself so that it cannot be swapped between the checks and the read.
Result<std::string> read_token_file(const std::string& path) {
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0) {
    return token_file_error("failed to stat RPC token file", path, errno);
  }
  if (!S_ISREG(link_info.st_mode)) return Error("RPC token path is not a regular file: " + path);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return token_file_error("failed to read RPC token file", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return token_file_error("failed to stat RPC token file", path, errno);
  if (!S_ISREG(info.st_mode)) return Error("RPC token path is not a regular file: " + path);
  if (info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > kMaxRpcTokenBytes) {
    return Error("RPC token file must be 1.." + std::to_string(kMaxRpcTokenBytes) + " bytes");
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error("RPC token file must be accessible by its owner only: " + path);
  }

  std::string content(static_cast<size_t>(info.st_size), '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return token_file_error("failed to read RPC token file", path, errno);
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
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
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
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
  if (candidate.size() > kMaxRpcTokenBytes) return Error("RPC authentication token is too large");
  return candidate;
}

}  // namespace orv::rpc
