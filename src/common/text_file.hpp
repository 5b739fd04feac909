// Reading a whole file as UTF-8 text: only regular files (a FIFO or a device could block for
// ever or never end), validated as they are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovarine {

// The whole file as text, or nothing when it cannot be had (missing, unreadable, not a regular
// file, not valid UTF-8).
std::optional<std::string> read_text_file(std::string_view path);

}  // namespace kovarine
