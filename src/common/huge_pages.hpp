// Large buffers that are filled once and read once (file text, decoded weights, written
// documents): asking for huge pages spares most of their page faults.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kovarine {

// Advises huge pages for the whole 2 MiB pages inside [data, data + size); a hint only.
inline void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kovarine
