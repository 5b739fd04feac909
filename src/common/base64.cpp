#include "common/base64.hpp"

#include <simdutf.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <format>
#include <utility>

namespace kovarine {
namespace {

constexpr std::int8_t kNotSymbol = -1;

constexpr std::array<std::int8_t, 256> kSymbolValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotSymbol);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

int symbol_value(char c) { return kSymbolValue[static_cast<unsigned char>(c)]; }

// The number of '=' a canonical text of this length ends with (at most two are counted).
std::size_t trailing_pad_count(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0 || text[n - 1] != '=') return 0;
  return n >= 2 && text[n - 2] == '=' ? 2 : 1;
}

// With one '=' the last data symbol carries 2 bits that hold no data, with two '=' it carries 4.
bool pad_bits_zero(char last_symbol, std::size_t pad_count) {
  const int unused_mask = pad_count == 2 ? 0x0f : pad_count == 1 ? 0x03 : 0;
  return (symbol_value(last_symbol) & unused_mask) == 0;
}

[[gnu::cold]] std::string invalid_symbol(char c, std::size_t offset) {
  return std::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), offset);
}

}  // namespace

std::expected<std::size_t, std::string> base64_decode_scalar_into(std::string_view text,
                                                                  std::span<std::byte> out) {
  const std::size_t n = text.size();
  std::size_t data_end = n;
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;

  // '=' may only close the text, at the third or fourth place of the last group; any other one
  // is a symbol out of place, reported where it stands, except in the closing run of '=', which
  // is out of place as a whole: reported at its first '='.
  for (std::size_t i = 0; i < n; ++i) {
    if (symbol_value(text[i]) != kNotSymbol) continue;
    if (text[i] == '=' && i >= data_end) {
      if (i % 4 >= 2) continue;
      return std::unexpected(invalid_symbol('=', data_end));
    }
    return std::unexpected(invalid_symbol(text[i], i));
  }
  if (n % 4 == 1) return std::unexpected(std::format("Invalid input length: {}", n));
  if (n % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  const std::size_t pad_count = n - data_end;
  if (pad_count != 0 && !pad_bits_zero(text[data_end - 1], pad_count)) {
    return std::unexpected(std::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text[data_end - 1]),
                                       data_end - 1));
  }

  assert(out.size() >= base64_max_decoded_size(n));
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    bits = (bits << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out[written++] = static_cast<std::byte>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  return written;
}

std::expected<std::size_t, std::string> base64_decode_into(std::string_view text,
                                                           std::span<std::byte> out) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  assert(out.size() >= base64_max_decoded_size(n));
  if (n % 4 == 0) {
    const simdutf::result fast = simdutf::base64_to_binary(
        text.data(), n, reinterpret_cast<char*>(out.data()), simdutf::base64_default,
        simdutf::last_chunk_handling_options::strict);
    // The fast decoder skips ASCII white space; a text holding any decodes to fewer bytes than
    // its length and padding promise, so an exact count proves it canonical.
    const std::size_t pad_count = trailing_pad_count(text);
    if (fast.error == simdutf::error_code::SUCCESS && fast.count == n / 4 * 3 - pad_count &&
        pad_bits_zero(text[n - 1 - pad_count], pad_count)) {
      return fast.count;
    }
  }
  return base64_decode_scalar_into(text, out);
}

std::expected<std::vector<std::byte>, std::string> base64_decode(std::string_view text) {
  std::vector<std::byte> bytes(base64_max_decoded_size(text.size()));
  auto decoded = base64_decode_into(text, bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  bytes.resize(*decoded);
  return bytes;
}

std::string base64_encode(std::span<const std::byte> bytes) {
  std::string text(simdutf::base64_length_from_binary(bytes.size(), simdutf::base64_default), '\0');
  const std::size_t written =
      simdutf::binary_to_base64(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                text.data(), simdutf::base64_default);
  text.resize(written);
  return text;
}

}  // namespace kovarine
