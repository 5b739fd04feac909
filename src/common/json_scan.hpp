// The scan that string readers and writers share: where a plain run of string bytes ends.
#pragma once

#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kovarine::json {

// First byte at or after `from` that ends the plain run of a string: a quote, a backslash or a
// control character. Blobs make strings of megabytes, so many bytes are tested at a time.
inline std::size_t plain_run_end(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const auto stops = [&](std::size_t at) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
  };
  // Sixty-four bytes per test while the run goes on; the first stop is then found sixteen at a
  // time.
  for (; i + 64 <= n; i += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(stops(i), stops(i + 16)),
                                     _mm_or_si128(stops(i + 32), stops(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    if (const int mask = _mm_movemask_epi8(stops(i)); mask != 0)
      return i + std::countr_zero(static_cast<unsigned>(mask));
  }
#endif
  while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) ++i;
  return i;
}

}  // namespace kovarine::json
