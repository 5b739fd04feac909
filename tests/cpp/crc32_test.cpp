#include "common/crc32.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovarine {
namespace {

TEST(Crc32, MatchesKnownValues) {
  struct Case {
    std::string_view bytes;
    std::uint32_t crc;
    std::string_view hex;
  };
  const Case cases[] = {
      {"123456789", 0xcbf43926, "cbf43926"},
      {"", 0, "00000000"},
      {"ae", 0x00e7ddce, "00e7ddce"},  // leading zeros kept
      {"The quick brown fox jumps over the lazy dog", 0x414fa339, "414fa339"},
      {std::string_view("\0", 1), 0xd202ef8d, "d202ef8d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32(c.bytes), c.crc) << c.bytes;
    EXPECT_EQ(crc32_hex(c.bytes), c.hex) << c.bytes;
  }
}

// A length past 32 bits must not be cut short. The zero bytes come from an
// untouched anonymous mapping, so no memory is committed for them.
TEST(Crc32, CoversInputsLongerThan32BitLengths) {
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 5;
  void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot map " << kSize << " bytes";
  madvise(p, kSize, MADV_HUGEPAGE);  // fewer page faults where huge zero pages are on
  EXPECT_EQ(crc32_hex(std::string_view(static_cast<const char*>(p), kSize)), "b1c2a1a3");
  munmap(p, kSize);
}

}  // namespace
}  // namespace kovarine
