#include "common/crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <format>

namespace kovarine {

std::uint32_t crc32(std::string_view bytes) { return crc32_extend(0, bytes); }

std::uint32_t crc32_extend(std::uint32_t previous, std::string_view bytes) {
  // zlib takes a uInt length, so larger texts go through in pieces.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  uLong crc = previous;
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min(kChunk, bytes.size() - done);
    crc = ::crc32(crc, data + done, static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string crc32_hex(std::string_view bytes) { return std::format("{:08x}", crc32(bytes)); }

}  // namespace kovarine
