// The token record a Matrixchain node returns, over any text: the picked supply and per-token
// infusion stay inside their windows and the four figures are finished texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/external/matrixchain_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const VukTokenStorage storage = decode_vuk_token_storage(text);
  if (storage.supply < 1'000'000 || storage.supply > kVukTokenInitialSupply) std::abort();
  if (storage.infusion_per_token && (*storage.infusion_per_token < orv::u128{1'000'000'000'000'000ULL} ||
                                     *storage.infusion_per_token > orv::u128{1'000'000'000'000'000'000ULL})) {
    std::abort();
  }
  const MatrixchainFigures figures = vuk_token_figures(storage, Instant{});
  if (!figures.texts[0].ends_with(" VUK") || !figures.texts[1].ends_with(" VUK") ||
      !figures.texts[2].ends_with(" ENJ") || !figures.texts[3].ends_with(" ENJ/VUK")) {
    std::abort();
  }
  return 0;
}
