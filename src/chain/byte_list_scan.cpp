#include "chain/byte_list_scan.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORV_WIDE_BYTE_LISTS 1
#include <immintrin.h>
#endif

namespace orv::chain {
namespace {

unsigned digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// Elements `i` to `n` - 1 of a list of `n`, the first of them at `p`, into `o`. No read passes
// `close`: each element stops at its first non-digit, and ']' is one.
bool scan_elements(const char*& p, const char* close, uint8_t* o, size_t i, size_t n) {
  for (; i < n; ++i) {
    unsigned v = digit(*p);
    if (v > 9) return false;
    ++p;
    unsigned d = digit(*p);
    if (d <= 9) {
      if (v == 0) return false;
      v = v * 10 + d;
      ++p;
      d = digit(*p);
      if (d <= 9) {
        v = v * 10 + d;
        ++p;
        if (v > 255) return false;
      }
    }
    o[i] = static_cast<uint8_t>(v);
    if (*p++ != (i + 1 < n ? ',' : ']')) return false;
  }
  return p == close + 1;
}

#ifdef ORV_WIDE_BYTE_LISTS
// The compiler's own intrinsics start some results from an undefined register, which its
// flow analysis then takes for a read of an unset value.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define ORV_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,popcnt")))

// 64 characters at a time: the separators' places are gathered into one register, and each
// lane then reads the one to three digits before its separator, so that no element waits for
// the length of the one before. A window ends at its last separator and the next begins after
// it; where fewer than 64 characters are left in the text, the rest is read element by element.
ORV_WIDE_TARGET bool scan_wide(const char*& p, const char* close, const char* end, Bytes& out) {
  const size_t n = static_cast<size_t>(std::count(p, close, ',')) + 1;
  out.resize(n);
  uint8_t* const o = out.data();
  alignas(64) static constexpr uint8_t kLanes[64] = {
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
      22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
      44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  const __m512i lanes = _mm512_load_si512(kLanes);
  const __m512i one = _mm512_set1_epi8(1);
  const __m512i two = _mm512_set1_epi8(2);
  const __m512i three = _mm512_set1_epi8(3);
  // Lane j takes lane j - 1.
  const __m512i lane_before = _mm512_sub_epi8(lanes, one);
  size_t done = 0;
  while (end - p >= 64) {
    const __m512i text = _mm512_loadu_si512(p);
    const size_t left = static_cast<size_t>(close - p);
    const bool last = left < 64;
    const __mmask64 inside = last ? (__mmask64{1} << left) - 1 : ~__mmask64{0};
    const __mmask64 commas = _mm512_cmpeq_epi8_mask(text, _mm512_set1_epi8(',')) & inside;
    const __m512i digits = _mm512_sub_epi8(text, _mm512_set1_epi8('0'));
    const __mmask64 is_digit = _mm512_cmple_epu8_mask(digits, _mm512_set1_epi8(9)) & inside;
    if ((is_digit | commas) != inside) return false;
    const __mmask64 separators = last ? commas | (__mmask64{1} << left) : commas;
    // No separator in 64 characters: an element of more than three digits.
    if (separators == 0) return false;
    const unsigned count = static_cast<unsigned>(__builtin_popcountll(separators));
    // More than 32 in a window means empty elements, and the lanes below hold 32.
    if (count > 32 || done + count > n) return false;
    const __m512i at = _mm512_maskz_compress_epi8(separators, lanes);
    // The separator before each element; before the window's first, the one just behind it.
    const __m512i before =
        _mm512_mask_mov_epi8(_mm512_permutexvar_epi8(lane_before, at), 1, _mm512_set1_epi8(-1));
    const __m512i length = _mm512_sub_epi8(_mm512_sub_epi8(at, before), one);
    const __m512i units = _mm512_permutexvar_epi8(_mm512_sub_epi8(at, one), digits);
    const __m512i tens = _mm512_permutexvar_epi8(_mm512_sub_epi8(at, two), digits);
    const __m512i hundreds = _mm512_permutexvar_epi8(_mm512_sub_epi8(at, three), digits);
    const __mmask64 used = count == 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
    const __mmask64 length_ok = _mm512_cmple_epu8_mask(_mm512_sub_epi8(length, one), two);
    const __mmask64 two_digits = _mm512_cmpge_epu8_mask(length, two);
    const __mmask64 three_digits = _mm512_cmpge_epu8_mask(length, three);
    const __m512i leading = _mm512_mask_blend_epi8(three_digits, tens, hundreds);
    const __mmask64 leading_zero =
        two_digits & _mm512_cmpeq_epi8_mask(leading, _mm512_setzero_si512());
    const __mmask32 used32 = static_cast<__mmask32>(used);
    const __m512i value = _mm512_add_epi16(
        _mm512_add_epi16(
            _mm512_mullo_epi16(_mm512_maskz_cvtepu8_epi16(static_cast<__mmask32>(three_digits),
                                                          _mm512_castsi512_si256(hundreds)),
                               _mm512_set1_epi16(100)),
            _mm512_mullo_epi16(_mm512_maskz_cvtepu8_epi16(static_cast<__mmask32>(two_digits),
                                                          _mm512_castsi512_si256(tens)),
                               _mm512_set1_epi16(10))),
        _mm512_cvtepu8_epi16(_mm512_castsi512_si256(units)));
    const __mmask32 over = _mm512_cmpgt_epu16_mask(value, _mm512_set1_epi16(255));
    if (((~length_ok | leading_zero) & used) != 0 || (over & used32) != 0) return false;
    _mm256_mask_storeu_epi8(o + done, used32, _mm512_cvtepi16_epi8(value));
    done += count;
    if (last) {
      if (done != n) return false;
      p = close + 1;
      return true;
    }
    // Past the window's last separator.
    p += 64 - __builtin_clzll(separators);
  }
  return scan_elements(p, close, o, done, n);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool wide_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
}
#endif

}  // namespace

bool scan_byte_list_by_element(const char*& p, const char* close, Bytes& out) {
  const size_t n = static_cast<size_t>(std::count(p, close, ',')) + 1;
  out.resize(n);
  return scan_elements(p, close, out.data(), 0, n);
}

bool wide_byte_list_scan_available() {
#ifdef ORV_WIDE_BYTE_LISTS
  static const bool available = wide_available();
  return available;
#else
  return false;
#endif
}

bool scan_byte_list(const char*& p, const char* close, const char* end, Bytes& out) {
#ifdef ORV_WIDE_BYTE_LISTS
  if (wide_byte_list_scan_available()) return scan_wide(p, close, end, out);
#endif
  (void)end;
  return scan_byte_list_by_element(p, close, out);
}

}  // namespace orv::chain
