// The quoted form of a text inside messages: double quotes around it, with backslash escapes
// for '"', '\\', tab, carriage return, line feed and NUL, and \u{hex} (lowercase, no leading
// zeros) for every other control character (U+0001-U+001F, U+007F, U+0080-U+009F). Every other
// character is written as it is.
#pragma once

#include <string>
#include <string_view>

namespace kovarine {

std::string quoted(std::string_view utf8_text);

}  // namespace kovarine
