#include "common/crc32.hpp"

#include <libdeflate.h>

#include <format>

namespace kovarine {

std::uint32_t crc32(std::string_view bytes) { return crc32_extend(0, bytes); }

// libdeflate's CRC-32 gives zlib's values; it folds with carry-less multiplies where the CPU has
// them, several times faster than a table on the large canonical texts.
std::uint32_t crc32_extend(std::uint32_t previous, std::string_view bytes) {
  return libdeflate_crc32(previous, bytes.data(), bytes.size());
}

std::string crc32_hex(std::string_view bytes) { return std::format("{:08x}", crc32(bytes)); }

}  // namespace kovarine
