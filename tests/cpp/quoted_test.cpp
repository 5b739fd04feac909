#include "common/quoted.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kovarine {
namespace {

using namespace std::string_view_literals;

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"Zero", R"("Zero")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\\\"", R"("\\\"")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"a\0b"sv, R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x08\x0b\x0c", R"("\u{8}\u{b}\u{c}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x1f", R"("\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      // C1 controls are two UTF-8 bytes; the characters around them are untouched.
      {"\xc2\x80", R"("\u{80}")"},
      {"a\xc2\x85z", R"("a\u{85}z")"},
      {"\xc2\x9f", R"("\u{9f}")"},
      {"\xc2\xa0\xc2\xbf", "\"\xc2\xa0\xc2\xbf\""},  // U+00A0 and U+00BF stay
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\x94", "\"\xe2\x80\x94\""},  // U+2014, whose bytes include 80
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {" /'~", R"(" /'~")"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quoted(text), expected) << text;
  }
}

}  // namespace
}  // namespace kovarine
