// The desktop program's 18-decimal reading of Matrixchain and snapshot figures over arbitrary
// text: a value it reads, written back as whole part and 18 decimals, reads as the same value;
// the ENJ product of any two texts is a finished "… ENJ" text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/app/wallet_numbers.h"

namespace {

std::string decimal(orv::u128 value) {
  const orv::u128 unit = static_cast<orv::u128>(1'000'000'000'000'000'000ull);
  std::string whole;
  orv::u128 w = value / unit;
  do {
    whole.insert(whole.begin(), static_cast<char>('0' + static_cast<int>(w % 10)));
    w /= 10;
  } while (w != 0);
  std::string fraction(18, '0');
  orv::u128 f = value % unit;
  for (int i = 17; i >= 0; --i, f /= 10) fraction[static_cast<size_t>(i)] = static_cast<char>('0' + static_cast<int>(f % 10));
  return whole + "." + fraction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = orv::desktop::parse_decimal18(text)) {
    auto again = orv::desktop::parse_decimal18(decimal(*value));
    if (!again || *again != *value) std::abort();
  }
  const size_t half = size / 2;
  const std::string product = orv::desktop::multiply_decimal18(text.substr(0, half), text.substr(half));
  if (product.size() < 5 || product.substr(product.size() - 4) != " ENJ") std::abort();
  return 0;
}
