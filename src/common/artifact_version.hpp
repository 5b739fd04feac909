// The artifact format's versions, written by the compiler and checked by the loader.
#pragma once

#include <string_view>

namespace kovarine {

// The format version an artifact must carry to load.
inline constexpr std::string_view kFormatVersion = "m2-draft";

// The first package version that reads this format (named in the version diagnostic, E0002).
inline constexpr std::string_view kFirstReadingPackage = "0.2.0";

// The writer version the compiler stamps into `kovarine_version` (the loader requires the key
// but does not read its value).
inline constexpr std::string_view kWriterVersion = "0.3.0";

}  // namespace kovarine
