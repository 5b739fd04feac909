// CRC-32 of IEEE 802.3 (the values of zlib's crc32), the integrity code of an artifact's
// canonical model text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovarine {

std::uint32_t crc32(std::string_view bytes);

// The CRC-32 of `previous`'s bytes followed by `bytes`: crc32(a + b) == crc32_extend(crc32(a), b),
// with crc32("") == 0.
std::uint32_t crc32_extend(std::uint32_t previous, std::string_view bytes);

// Exactly eight lowercase hexadecimal digits, zero-padded.
std::string crc32_hex(std::string_view bytes);

}  // namespace kovarine
