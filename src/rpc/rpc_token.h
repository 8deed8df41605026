#pragma once
// The RPC access token: inline in the configuration or in an owner-only file. The token is
// a secret: nothing here prints it or puts it into an error text.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::rpc {

inline constexpr size_t kMinRpcTokenBytes = 24;
inline constexpr size_t kMaxRpcTokenBytes = 4096;

// True when `text` must not be used as a token: blank, or holding a template word such as
// "CHANGE_THIS" or "EXAMPLE" in any letter case.
bool reject_placeholder_token(std::string_view text);

// The token from exactly one of rpc.auth_token and rpc.auth_token_file (a regular file, not
// a link, of 1..4096 bytes that neither group nor others may access), trimmed, 24..4096
// bytes and no placeholder.
Result<std::string> load_rpc_token(const config::Config& config);

}  // namespace orv::rpc
