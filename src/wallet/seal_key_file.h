#pragma once
// The per-user sealing key file: 32 random bytes as 64 hexadecimal digits and a line feed,
// owner-only (0600) in an owner-only directory. Internal to the wallet.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/result.h"

namespace orv::wallet {

// Wipes itself when it goes.
struct SealKey {
  std::array<uint8_t, 32> bytes{};
  SealKey() = default;
  SealKey(const SealKey&) = default;
  SealKey& operator=(const SealKey&) = default;
  ~SealKey();
};

// The key in `path`; nullopt when there is no such file. A symbolic link, a file of another
// user or one that group or others may access is refused, as the RPC token file is.
Result<std::optional<SealKey>> read_seal_key(const std::filesystem::path& path);

// The key in `path`, creating the file first when it is missing. A file that another thread
// or process installed first is never replaced: everyone ends up with the same key.
// `created` (when given) tells whether this call installed the file.
Result<SealKey> load_or_create_seal_key(const std::filesystem::path& path,
                                        bool* created = nullptr);

}  // namespace orv::wallet
