#pragma once
// The second asset's token figures on Enjin Matrixchain: one state_getStorage request for the
// token record, tried on each endpoint in turn, and the supply and per-token infusion picked
// out of the raw bytes by their value ranges.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "desktop/external/external_types.h"
#include "desktop/external/json_runner.h"
#include "util/text.h"

namespace orv::desktop {

inline constexpr u128 kVukTokenInitialSupply = 105'000'000;

// The two public endpoints, in the order they are tried.
const std::array<std::string_view, 2>& matrixchain_rpc_endpoints();
// "0x" and 192 lower-case digits: the token map's prefix, then Blake2-128 and the 16
// little-endian bytes of the collection id and of the token id.
const std::string& vuk_token_storage_key();
std::string matrixchain_storage_key(u128 collection_id, u128 item_id);

// The supply and the per-token infusion found in the storage bytes.
struct VukTokenStorage {
  u128 supply = kVukTokenInitialSupply;
  std::optional<u128> infusion_per_token;
};
// Reads the storage text (hex, pairs that are not a byte skipped, a last single digit ignored).
VukTokenStorage decode_vuk_token_storage(std::string_view storage_text);
// The four texts and the status of a decoded record, fetched at `now`.
MatrixchainFigures vuk_token_figures(const VukTokenStorage& storage, Instant now);

// Tries each endpoint in turn; the failure is the last endpoint's text ("<url> failed: …",
// "<url> returned error: …", "<url> returned empty VUK token storage", "<url> returned no result").
WorkerOutcome<MatrixchainFigures> query_vuk_token_figures(const std::vector<std::string>& endpoints,
                                                          const JsonRunnerLimits& limits = {});

// The query on the built-in endpoints; sends exactly one message, then ends.
void run_enjin_token_query(Sender<WorkerOutcome<MatrixchainFigures>> sender);

}  // namespace orv::desktop
