#pragma once
// State and journal files of chain-v2 that no pointer names, as a first generation finds them.

#include <string>

#include "chain/chain_state.h"
#include "storage/data_dir.h"
#include "util/result.h"

namespace orv::storage {

// Called under the writer lock before a first generation of `chain` (of `network`) is written
// where neither pointer exists. Files that could hold a chain someone may still need are
// refused: a new generation would hide them and maintenance would then remove them. A first
// commit killed before its pointer leaves files of the genesis block alone; those hold nothing
// that `chain` does not hold itself, so the first generation is simply written again.
Status refuse_unnamed_engine_files(const DataDirPaths& paths, const std::string& network,
                                   const chain::ChainState& chain);

}  // namespace orv::storage
