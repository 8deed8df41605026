#pragma once
// The lock a command holds from its load of the chain to the save of what it changed there (a
// transaction admitted, a block connected, outbox records taken back into the mempool), so
// that the next command of the data directory loads what this one saved: two commands never
// spend one coin, and one's save never drops what another admitted.
//
// Lock order: this lock first, then the wallet's and the outbox's locks, then the storage
// mutex, then the writer lock. Nothing that holds one of the later ones waits for it. A
// running node never takes it: its commits wait for the writer lock alone, which a command
// holds only for its own commit.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "platform/user_file_lock.h"
#include "util/result.h"

namespace orv::storage {

// "chain-update.lock" in the data directory.
std::filesystem::path chain_update_lock_path(const std::filesystem::path& data_dir);

// How long a command waits for the commands ahead of it; each holds the lock for a load, a
// build and a commit, which may itself wait for a node's commit (kWriterBusyPatience).
inline constexpr std::chrono::seconds kChainUpdatePatience{600};

inline constexpr std::string_view kChainUpdateBusy =
    "another command of this data directory is still changing its chain";

// Waits up to `patience` for the lock of `node.data_dir`; when another command kept it all the
// time: "<kChainUpdateBusy> (it holds <lock file> for more than <n> s); try again once it has
// finished".
Result<platform::UserFileLock> lock_chain_update(
    const config::Config& config, std::chrono::milliseconds patience = kChainUpdatePatience);

}  // namespace orv::storage
