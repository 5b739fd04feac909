#include "compiler/delays.hpp"

#include <format>

#include "common/base64.hpp"

namespace kovarine::compiler {
namespace {

// Byte arithmetic rather than memcpy keeps the blobs little-endian on any host.
std::uint16_t read_u16_le(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) |
                                    std::to_integer<unsigned>(p[1]) << 8);
}

std::uint32_t read_u32_le(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}

std::byte* write_u16_le(std::byte* p, std::uint16_t value) {
  p[0] = static_cast<std::byte>(value & 0xFF);
  p[1] = static_cast<std::byte>(value >> 8);
  return p + 2;
}

std::byte* write_u32_le(std::byte* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  return p + 4;
}

constexpr std::size_t sparse_record_size = 6;

std::expected<std::vector<std::byte>, CompileError> decode_base64(std::string_view text,
                                                                  std::uint64_t layer) {
  auto bytes = base64_decode(text);
  if (!bytes) {
    return std::unexpected(IrParse{IrParse::RetimedDelayText{layer, bytes.error()}});
  }
  return std::move(*bytes);
}

}  // namespace

std::vector<std::uint16_t> parse_u16_le(std::span<const std::byte> bytes) {
  std::vector<std::uint16_t> delays(bytes.size() / 2);
  for (std::size_t i = 0; i < delays.size(); ++i) delays[i] = read_u16_le(&bytes[2 * i]);
  return delays;
}

std::vector<std::byte> encode_u16_le(std::span<const std::uint16_t> delays) {
  std::vector<std::byte> bytes(delays.size() * 2);
  std::byte* out = bytes.data();
  for (std::uint16_t delay : delays) out = write_u16_le(out, delay);
  return bytes;
}

std::vector<SparseDelay> parse_sparse_pairs(std::span<const std::byte> bytes) {
  std::vector<SparseDelay> pairs(bytes.size() / sparse_record_size);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::byte* record = &bytes[i * sparse_record_size];
    pairs[i] = {read_u32_le(record), read_u16_le(record + 4)};
  }
  return pairs;
}

std::vector<std::byte> encode_sparse_pairs(std::span<const SparseDelay> pairs) {
  std::vector<std::byte> bytes(pairs.size() * sparse_record_size);
  std::byte* out = bytes.data();
  for (const SparseDelay& pair : pairs)
    out = write_u16_le(write_u32_le(out, pair.synapse), pair.delay);
  return bytes;
}

std::expected<std::vector<std::uint16_t>, CompileError> decode_dense_delays(std::string_view text,
                                                                            std::uint64_t layer) {
  return decode_base64(text, layer)
      .and_then([layer](const std::vector<std::byte>& bytes)
                    -> std::expected<std::vector<std::uint16_t>, CompileError> {
        if (bytes.size() % 2 != 0) {
          return std::unexpected(IrParse{IrParse::DelayByteCount{layer, false}});
        }
        return parse_u16_le(bytes);
      });
}

std::expected<std::vector<SparseDelay>, CompileError> decode_sparse_delays(std::string_view text,
                                                                           std::uint64_t layer) {
  return decode_base64(text, layer)
      .and_then([layer](const std::vector<std::byte>& bytes)
                    -> std::expected<std::vector<SparseDelay>, CompileError> {
        if (bytes.size() % sparse_record_size != 0) {
          return std::unexpected(IrParse{IrParse::DelayByteCount{layer, true}});
        }
        return parse_sparse_pairs(bytes);
      });
}

}  // namespace kovarine::compiler
