/*
 * Pins down the byte layouts of dense and sparse delay tables and their decoding from base64 text.
 * Literal bytes fix the layout first, then round trips in both directions show that encoding and
 * parsing lose nothing. The text tests go through the decoders, which report bad base64 or a wrong
 * byte count as an error naming the layer. The last test joins both halves and expects the
 * original text back.
 */
#include "compiler/delays.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "common/base64.hpp"

namespace kovarine::compiler {
namespace {

// std::byte has no implicit conversion from an integer, so the cast is kept here and the tests can
// list plain numbers.
std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  // Draws int because the standard distribution does not support byte-sized types.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(byte(gen));
  return out;
}

// Another error kind yields a prefixed text instead of a crash, so the comparison fails and shows
// what came back.
std::string error_message(const CompileError& error) {
  const auto* parse = std::get_if<IrParse>(&error);
  return parse ? message(*parse) : "not an IrParse: " + display(error);
}

TEST(DelayBlobs, DenseLayoutIsLittleEndianU16) {
  // 258 is 0x0102 and must be stored as 02 01, which a big-endian writer would get wrong; 0xFFFF
  // is the largest entry.
  const std::vector<std::uint16_t> delays = {1, 2, 258, 0xFFFF};
  const auto blob = bytes({0x01, 0x00, 0x02, 0x00, 0x02, 0x01, 0xFF, 0xFF});
  EXPECT_EQ(encode_u16_le(delays), blob);
  EXPECT_EQ(parse_u16_le(blob), delays);
}

TEST(DelayBlobs, SparseLayoutIsIndexThenDelayLittleEndian) {
  // Each byte of the second pair is different, so a swapped byte or field shows. A record is 4 + 2
  // = 6 bytes with no padding.
  const std::vector<SparseDelay> pairs = {{5, 3}, {0x04030201, 0x0605}};
  const auto blob = bytes({0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  EXPECT_EQ(encode_sparse_pairs(pairs), blob);
  EXPECT_EQ(parse_sparse_pairs(blob), pairs);
}

TEST(DelayBlobs, EncodeAfterParseGivesBackTheBytes) {
  for (std::size_t records : {0u, 1u, 2u, 17u, 1000u}) {
    // A multiple of 6 is also a multiple of 2, so one blob suits both parsers: 17 records are 102
    // bytes, or 51 dense entries.
    const auto blob = random_bytes(6 * records, static_cast<unsigned>(records));
    EXPECT_EQ(encode_u16_le(parse_u16_le(blob)), blob) << records;
    EXPECT_EQ(encode_sparse_pairs(parse_sparse_pairs(blob)), blob) << records;
  }
}

TEST(DelayBlobs, ParseAfterEncodeGivesBackTheArrays) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> any;
  for (std::size_t n : {0u, 1u, 3u, 500u}) {
    std::vector<std::uint16_t> delays(n);
    std::vector<SparseDelay> pairs(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The cast keeps the low 16 bits of a 32-bit draw, covering the whole delay range.
      delays[i] = static_cast<std::uint16_t>(any(gen));
      pairs[i] = {any(gen), static_cast<std::uint16_t>(any(gen))};
    }
    EXPECT_EQ(parse_u16_le(encode_u16_le(delays)), delays) << n;
    EXPECT_EQ(parse_sparse_pairs(encode_sparse_pairs(pairs)), pairs) << n;
  }
}

TEST(DelayDecoding, DenseTexts) {
  struct Case {
    std::string text;
    std::uint64_t layer;
    std::vector<std::uint16_t> delays;
    std::string error;
  };
  // An empty error field marks a case that must succeed. The first text with content decodes to 01
  // 00 02 00 02 01, giving 1, 2 and 258. Missing padding and the character '-' (45) are refused.
  const Case cases[] = {
      {"", 0, {}, ""},
      {"AQACAAIB", 0, {1, 2, 258}, ""},
      // 7 bytes: three whole entries and one stray byte.
      {"AQACAAIBBw==", 4, {}, "layer 4: delay byte count not divisible by 2"},
      {"AQACAAIBBw", 0, {}, "layer 0: base64 decode failed: Invalid padding"},
      {"AQ-A", 2, {}, "layer 2: base64 decode failed: Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    const auto result = decode_dense_delays(c.text, c.layer);
    if (c.error.empty()) {
      // The streamed message is evaluated on failure alone, which matters because error() may not
      // be called on a result that holds a value.
      ASSERT_TRUE(result.has_value()) << c.text << ": " << display(result.error());
      EXPECT_EQ(*result, c.delays) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(error_message(result.error()), c.error) << c.text;
    }
  }
}

TEST(DelayDecoding, SparseTexts) {
  struct Case {
    std::string text;
    std::uint64_t layer;
    std::vector<SparseDelay> pairs;
    std::string error;
  };
  // BQAAAAMA decodes to 05 00 00 00 03 00, index 5 with delay 3. The 10-byte case holds one whole
  // record and 4 bytes over, and is refused as a whole.
  const Case cases[] = {
      {"", 0, {}, ""},
      {"BQAAAAMA", 0, {{5, 3}}, ""},
      // Duplicates and an unsorted order are kept as written.
      {"CQAAAAEAAgAAAAcACQAAAAEAAgAAAAMA", 0, {{9, 1}, {2, 7}, {9, 1}, {2, 3}}, ""},
      {"BQAAAAMAAQIDBA==", 3, {}, "layer 3: sparse delay byte count not divisible by 6"},
      // Two whole u16 entries are still not a sparse record.
      {"AQACAA==", 1, {}, "layer 1: sparse delay byte count not divisible by 6"},
      {"BQAAAAMA=", 5, {}, "layer 5: base64 decode failed: Invalid symbol 61, offset 8."},
  };
  for (const auto& c : cases) {
    const auto result = decode_sparse_delays(c.text, c.layer);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.text << ": " << display(result.error());
      EXPECT_EQ(*result, c.pairs) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(error_message(result.error()), c.error) << c.text;
    }
  }
}

TEST(DelayDecoding, ReencodingReproducesTheText) {
  // Four records make 24 bytes and so 32 characters without padding. Sorting or merging the
  // duplicates would change the text.
  const std::string sparse = "CQAAAAEAAgAAAAcACQAAAAEAAgAAAAMA";
  EXPECT_EQ(base64_encode(encode_sparse_pairs(decode_sparse_delays(sparse, 0).value())), sparse);
  const std::string dense = "AQACAAIB";
  EXPECT_EQ(base64_encode(encode_u16_le(decode_dense_delays(dense, 0).value())), dense);
}

}  // namespace
}  // namespace kovarine::compiler
