// The plain-run scan against the byte-by-byte rule, for every stop byte at every position of
// texts long enough to take each of its paths (64 at a time, 16 at a time, one at a time).
#include "common/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kovarine::json {
namespace {

std::size_t literal_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && text[i] != '"' && text[i] != '\\' &&
         static_cast<unsigned char>(text[i]) >= 0x20) {
    ++i;
  }
  return i;
}

TEST(JsonScan, FindsTheFirstStopWhereverItIs) {
  for (const char stop : {'"', '\\', '\0', '\x1f', '\n'}) {
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 200u}) {
      for (std::size_t at = 0; at <= length; ++at) {
        // Bytes just outside the stop set (space, 0x7f, high bytes) fill the rest.
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += " \x7f\xc3\xa9~A"[i % 6];
        if (at < length) text[at] = stop;
        for (std::size_t from : {std::size_t{0}, at / 2, at}) {
          if (from > text.size()) continue;
          EXPECT_EQ(plain_run_end(text, from), literal_end(text, from))
              << "stop " << int(stop) << " at " << at << " of " << length << " from " << from;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kovarine::json
