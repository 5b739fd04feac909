// Unsigned 64-bit arithmetic that stops at the largest value instead of wrapping: declared
// widths and counts may be anything, and a product that wrapped could pass for a small one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace kovarine {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

inline std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t product = 1;
  for (const std::uint64_t f : factors) product = saturating_mul(product, f);
  return product;
}

}  // namespace kovarine
