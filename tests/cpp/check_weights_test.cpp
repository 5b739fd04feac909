// Checking a blob piece by piece gives decode_weights' outcome, fault text included, wherever in
// the text the fault lies, on both sides of every piece boundary.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "sim/error.hpp"
#include "sim/model.hpp"

namespace kovarine::sim {
namespace {

std::string outcome(const std::expected<void, SimError>& result) {
  return result ? "ok" : display(result.error());
}

std::string outcome(const std::expected<Floats, SimError>& result) {
  return result ? "ok" : display(result.error());
}

std::string valid_text(std::size_t floats) {
  std::vector<std::byte> bytes(floats * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 37 % 251);
  return base64_encode(bytes);
}

TEST(CheckWeights, AgreesWithDecodingEverywhere) {
  constexpr std::size_t kPiece = 48 << 10;                 // characters per piece in check_weights
  std::vector<std::pair<std::string, std::string>> cases;  // what, text
  for (const std::size_t floats : {0u, 1u, 2u, 3u, 9216u, 9217u, 30000u}) {
    cases.emplace_back("valid " + std::to_string(floats), valid_text(floats));
  }
  const std::string big = valid_text(30000);  // 160,000 characters: four pieces
  for (const std::size_t at :
       {std::size_t{0}, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 7, big.size() - 1}) {
    std::string bad = big;
    bad[at] = '*';
    cases.emplace_back("symbol at " + std::to_string(at), bad);
    bad[at] = '\n';
    cases.emplace_back("white space at " + std::to_string(at), bad);
  }
  // Padding that ends a piece that is not the last one: each piece decodes, the whole does not.
  std::string padded = big;
  padded.replace(kPiece - 4, 4, "AA==");
  cases.emplace_back("padding inside", padded);
  cases.emplace_back("short by one", big.substr(0, big.size() - 1));
  std::string pad_bits = valid_text(1);  // 4 bytes: "xxxxxx==" with two spare bits
  pad_bits[pad_bits.size() - 3] = 'B';
  cases.emplace_back("pad bits", big + pad_bits);

  for (const auto& [what, text] : cases) {
    for (const std::uint64_t declared :
         {std::uint64_t{0}, std::uint64_t{30000}, std::uint64_t{text.size() / 4 * 3 / 4}}) {
      EXPECT_EQ(outcome(check_weights(text, declared, 3, "weights")),
                outcome(decode_weights(text, declared, 3, "weights")))
          << what << ", declared " << declared;
    }
  }
}

}  // namespace
}  // namespace kovarine::sim
