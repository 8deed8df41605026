// The state-file reader on arbitrary bytes: no crash, and a state that reads must write back
// to bytes that read as the same state. Read in pieces (cut where the bytes themselves say,
// with batches small enough to be cut too), the bytes are never taken when the whole reading
// refuses them, give the whole reading's state when taken, and the writer's bytes for that
// state are always taken.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/fast_storage_json.h"

namespace {

using orv::storage::FastStorageState;

// A small generator seeded by the bytes, so that a crash replays from its input alone.
struct Cuts {
  uint64_t state;
  size_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const size_t r = static_cast<size_t>(state >> 33);
    // Mostly short pieces, now and then a long one.
    return r % 8 == 0 ? 1 + r % 4096 : 1 + r % 17;
  }
};

uint64_t seed_of(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::optional<FastStorageState> read_in_pieces(std::string_view text, uint64_t seed) {
  Cuts cuts{seed};
  const size_t batch_bytes = seed % 4 == 0 ? orv::storage::kStateCoinBatchBytes : 1 + seed % 300;
  std::vector<orv::chain::PersistedUtxo> coins;
  orv::storage::FastStorageStateStream stream(
      [&](orv::chain::PersistedUtxo&& utxo) { coins.push_back(std::move(utxo)); }, batch_bytes);
  for (size_t at = 0; at < text.size();) {
    const size_t n = cuts.next();
    stream.feed(text.substr(at, n));
    at += n;
  }
  std::optional<FastStorageState> state = stream.finish();
  if (state) state->utxos = std::move(coins);
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const uint64_t seed = seed_of(text);
  auto state = orv::storage::read_fast_storage_state(text);
  std::optional<FastStorageState> streamed = read_in_pieces(text, seed);
  if (streamed && (!state.ok() || !(*streamed == *state))) std::abort();
  if (!state.ok()) return 0;
  const std::string written = orv::storage::serialize_fast_storage_state(*state);
  auto again = orv::storage::read_fast_storage_state(written);
  if (!again.ok() || !(*again == *state)) std::abort();
  std::optional<FastStorageState> written_streamed = read_in_pieces(written, seed);
  if (!written_streamed || !(*written_streamed == *state)) std::abort();
  return 0;
}
