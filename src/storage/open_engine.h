#pragma once
// Opening the committed chain of a data directory: CURRENT.json, else PREVIOUS.json, with
// short retries while a writer replaces files, and an optional full replay.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "chain/chain_state.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/records.h"
#include "storage/data_dir.h"
#include "storage/fast_storage_records.h"
#include "storage/opened_chain.h"
#include "util/result.h"

namespace orv::storage {

// Opens the commit of CURRENT.json, retrying briefly, else PREVIOUS.json (with a warning on
// standard error). With `replay` the chain is validated from genesis first. Never writes.
Result<OpenedChain> open_fast_chain_engine(const config::Config& config, const DataDirPaths& paths,
                                           bool replay);

// Opens the one commit named by the pointer file at `pointer_path`.
Result<OpenedChain> load_zad_generation(const config::Config& config,
                                        const std::filesystem::path& engine_dir,
                                        const std::filesystem::path& pointer_path, bool replay);

// Turns the checked files of a commit into a chain; with `replay` it is validated from genesis.
Result<chain::ChainState> chain_from_zad_state(std::vector<chain::Block> blocks, FastStorageState state,
                                        const config::Config& config, bool replay);

// Whether the error or one of its causes is the system's "not found".
bool error_chain_has_not_found(const Error& error);

}  // namespace orv::storage
