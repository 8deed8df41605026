#pragma once
// Reading a committed block journal back: one compact Block JSON per line, genesis first,
// checked against the commit pointer and state file that describe it.

#include <vector>

#include "config/config.h"
#include "platform/file_ops.h"
#include "records/records.h"
#include "storage/fast_storage_records.h"
#include "util/result.h"

namespace orv::storage {

// Reads the first `pointer.journal_bytes` bytes of `file` (open for reading at offset 0;
// closed on every path) and checks block versions, the genesis block, the hash links, the
// block count, the tip against the pointer and the state, and the mainnet fork-safety
// checkpoint. Every line read grows the process's bytes-read counter. Block i has height i.
Result<std::vector<chain::Block>> deserialize_block_journal(const config::Config& config,
                                                            const FastStoragePointer& pointer,
                                                            const FastStorageState& state,
                                                            platform::FileHandle file);

}  // namespace orv::storage
