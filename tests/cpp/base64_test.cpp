#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kovarine {
namespace {

std::vector<std::byte> bytes_of(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(byte(gen));
  return out;
}

// Decodes through both paths and requires them to agree before handing back the result.
std::expected<std::vector<std::byte>, std::string> decode_both(std::string_view text) {
  std::vector<std::byte> scalar(base64_max_decoded_size(text.size()));
  auto scalar_result = base64_decode_scalar_into(text, scalar);
  auto result = base64_decode(text);
  EXPECT_EQ(result.has_value(), scalar_result.has_value()) << text;
  if (result && scalar_result) {
    scalar.resize(*scalar_result);
    EXPECT_EQ(*result, scalar) << text;
  } else if (!result && !scalar_result) {
    EXPECT_EQ(result.error(), scalar_result.error()) << text;
  }
  return result;
}

struct DecodeCase {
  std::string_view text;
  std::string_view bytes;  // expected decoded bytes when `fault` is empty
  std::string_view fault;
};

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesBytesOrExactFault) {
  const DecodeCase& c = GetParam();
  auto result = decode_both(c.text);
  if (c.fault.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, bytes_of(c.bytes));
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.fault);
  }
}

using namespace std::string_view_literals;

constexpr DecodeCase kDecodeCases[] = {
    // RFC 4648 section 10 vectors, and bytes that use '+', '/' and every bit.
    {"", "", ""},
    {"Zg==", "f", ""},
    {"Zm8=", "fo", ""},
    {"Zm9v", "foo", ""},
    {"Zm9vYg==", "foob", ""},
    {"Zm9vYmE=", "fooba", ""},
    {"Zm9vYmFy", "foobar", ""},
    {"+/+/", "\xfb\xff\xbf", ""},
    {"AAAA", "\0\0\0"sv, ""},
    {"AACAPw==", "\x00\x00\x80\x3f"sv, ""},
    // Bytes outside the alphabet, white space included.
    {"AAA\nA", "", "Invalid symbol 10, offset 3."},
    {"AAAA AAA", "", "Invalid symbol 32, offset 4."},
    {"\tAAA", "", "Invalid symbol 9, offset 0."},
    {"AAAA\r\n", "", "Invalid symbol 13, offset 4."},
    {"AA-_", "", "Invalid symbol 45, offset 2."},
    {"AAA\xc3", "", "Invalid symbol 195, offset 3."},
    {"A\0AA"sv, "", "Invalid symbol 0, offset 1."},
    // The first fault wins, even before a length fault.
    {"AA.AA", "", "Invalid symbol 46, offset 2."},
    // '=' out of place: not at the end, or not in the last two places of a group.
    {"AA==AAAA", "", "Invalid symbol 61, offset 2."},
    {"AA=A", "", "Invalid symbol 61, offset 2."},
    {"A===", "", "Invalid symbol 61, offset 1."},
    {"====", "", "Invalid symbol 61, offset 0."},
    {"=", "", "Invalid symbol 61, offset 0."},
    {"AAAA====", "", "Invalid symbol 61, offset 4."},
    {"AAA==", "", "Invalid symbol 61, offset 3."},  // a closing run too long: its first '='
    {"AA===", "", "Invalid symbol 61, offset 2."},
    {"AAAAAA===", "", "Invalid symbol 61, offset 6."},
    {"AA==\n", "", "Invalid symbol 61, offset 2."},
    {"AAAAA=", "", "Invalid symbol 61, offset 5."},
    // Length and padding.
    {"A", "", "Invalid input length: 1"},
    {"AAAAA", "", "Invalid input length: 5"},
    {"AA", "", "Invalid padding"},
    {"AAA", "", "Invalid padding"},
    {"AA=", "", "Invalid padding"},
    {"AAAAAA", "", "Invalid padding"},
    {"AAAAAA=", "", "Invalid padding"},
    // Pad bits that are not zero.
    {"AB==", "", "Invalid last symbol 66, offset 1."},
    {"AAB=", "", "Invalid last symbol 66, offset 2."},
    {"AAAAAP==", "", "Invalid last symbol 80, offset 5."},
    {"AAAAAA/=", "", "Invalid last symbol 47, offset 6."},
    {"AAAAAQ==", "\0\0\0\x01"sv, ""},
    {"AAAAAAE=", "\0\0\0\0\x01"sv, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, Base64Decode, testing::ValuesIn(kDecodeCases));

TEST(Base64, EncodesRfcVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded) << plain;
  }
}

TEST(Base64, RoundTripsEverySizeOfTheLastGroup) {
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 31, 32, 33, 64, 65, 1000}) {
    const auto bytes = random_bytes(n, static_cast<unsigned>(n));
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto decoded = decode_both(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes) << n;
  }
}

// Large enough that the vectorised decoder does the work; each fault sits far from both ends so
// that its offset has to come back exactly.
class Base64Large : public testing::Test {
 protected:
  static constexpr std::size_t kBytes = (3 << 20) + 2;  // ends in "="
  std::vector<std::byte> bytes_ = random_bytes(kBytes, 7);
  std::string text_ = base64_encode(bytes_);
};

TEST_F(Base64Large, FastAndScalarPathsAgreeOnValidText) {
  ASSERT_EQ(text_.back(), '=');
  std::vector<std::byte> fast(base64_max_decoded_size(text_.size()));
  std::vector<std::byte> scalar(fast.size());
  auto fast_count = base64_decode_into(text_, fast);
  auto scalar_count = base64_decode_scalar_into(text_, scalar);
  ASSERT_TRUE(fast_count.has_value()) << fast_count.error();
  ASSERT_TRUE(scalar_count.has_value()) << scalar_count.error();
  ASSERT_EQ(*fast_count, kBytes);
  ASSERT_EQ(*scalar_count, kBytes);
  fast.resize(kBytes);
  scalar.resize(kBytes);
  EXPECT_EQ(fast, bytes_);
  EXPECT_EQ(scalar, bytes_);
}

TEST_F(Base64Large, WhiteSpaceIsRejectedAtItsOffset) {
  for (char space : {' ', '\t', '\n', '\f', '\r'}) {
    // Replace a symbol: the length stays canonical, so only the count check can catch it.
    std::string text = text_;
    text[1'000'001] = space;
    auto result = decode_both(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::format("Invalid symbol {}, offset 1000001.", int{space}));
    // Insert white space and drop the padding to keep the length a multiple of four.
    text = text_;
    text.insert(2'000'000, 1, space);
    text.pop_back();
    result = decode_both(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::format("Invalid symbol {}, offset 2000000.", int{space}));
  }
}

TEST_F(Base64Large, LateFaultsKeepTheirOffsets) {
  std::string text = text_;
  text[3'000'000] = '=';
  EXPECT_EQ(base64_decode(text).error(), "Invalid symbol 61, offset 3000000.");
  text = text_;
  text[text.size() - 2] = 'B';  // "B=" after a complete group leaves pad bits set
  EXPECT_EQ(base64_decode(text).error(),
            std::format("Invalid last symbol 66, offset {}.", text.size() - 2));
  text = text_;
  text.pop_back();
  EXPECT_EQ(base64_decode(text).error(), "Invalid padding");
}

}  // namespace
}  // namespace kovarine
