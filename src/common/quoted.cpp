/*
 * Copies the text byte by byte between quotes, replacing control characters by escapes, while
 * other multi-byte UTF-8 sequences pass through unchanged because their bytes match no escape
 * case.
 */
#include "common/quoted.hpp"

#include <format>
#include <iterator>

namespace kovarine {

std::string quoted(std::string_view utf8_text) {
  std::string out;
  out.reserve(utf8_text.size() + 2);
  out += '"';
  const std::size_t n = utf8_text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(utf8_text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      std::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
      continue;
    }
    // U+0080..U+009F are C2 followed by 80..9F, and that second byte is the code point.
    const auto next = i + 1 < n ? static_cast<unsigned char>(utf8_text[i + 1]) : 0u;
    if (byte == 0xc2 && (next & 0xe0) == 0x80) {
      std::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
      ++i;
      continue;
    }
    out += static_cast<char>(byte);
  }
  out += '"';
  return out;
}

}  // namespace kovarine
