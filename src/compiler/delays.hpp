// Synaptic delay blobs of dense layers: the dense encoding (one little-endian u16 per
// connection) and the sparse encoding (6-byte records: u32 synapse index, u16 delay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/error.hpp"

namespace kovarine::compiler {

struct SparseDelay {
  std::uint32_t synapse;
  std::uint16_t delay;
  bool operator==(const SparseDelay&) const = default;
};

// Precondition: an even number of bytes.
std::vector<std::uint16_t> parse_u16_le(std::span<const std::byte> bytes);
std::vector<std::byte> encode_u16_le(std::span<const std::uint16_t> delays);
// Precondition: a multiple of 6 bytes.
std::vector<SparseDelay> parse_sparse_pairs(std::span<const std::byte> bytes);
std::vector<std::byte> encode_sparse_pairs(std::span<const SparseDelay> pairs);

// Decoding a delay text that has to be retimed, for the dense layer at `layer`: the Base64 and
// byte-count faults are IrParse with "layer {}: base64 decode failed: {}",
// "layer {}: delay byte count not divisible by 2" and
// "layer {}: sparse delay byte count not divisible by 6".
std::expected<std::vector<std::uint16_t>, CompileError> decode_dense_delays(std::string_view text,
                                                                            std::uint64_t layer);
std::expected<std::vector<SparseDelay>, CompileError> decode_sparse_delays(std::string_view text,
                                                                           std::uint64_t layer);

}  // namespace kovarine::compiler
