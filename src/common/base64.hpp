// Canonical standard Base64 (RFC 4648 alphabet, '=' padding required, zero pad bits, no white
// space), the only form the artifact and Graph IR blobs may take.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovarine {

// Upper bound of the decoded size of a text of `length` bytes.
constexpr std::size_t base64_max_decoded_size(std::size_t length) { return length / 4 * 3 + 3; }

// Decodes `text` into `out` (at least base64_max_decoded_size(text.size()) bytes) and returns
// the decoded byte count, or the fault text: "Invalid symbol {}, offset {}.",
// "Invalid input length: {}", "Invalid last symbol {}, offset {}." or "Invalid padding".
std::expected<std::size_t, std::string> base64_decode_into(std::string_view text,
                                                           std::span<std::byte> out);

std::expected<std::vector<std::byte>, std::string> base64_decode(std::string_view text);

// The portable decoder behind base64_decode_into: the one place that decides which fault a
// non-canonical text reports. base64_decode_into gives the same result for every input; this
// entry point lets tests hold the fast path against it.
std::expected<std::size_t, std::string> base64_decode_scalar_into(std::string_view text,
                                                                  std::span<std::byte> out);

// Padded standard Base64.
std::string base64_encode(std::span<const std::byte> bytes);

}  // namespace kovarine
