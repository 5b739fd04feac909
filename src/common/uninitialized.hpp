// Arrays of plain numbers that are about to be overwritten whole (decoded weights of many
// megabytes): growing them does not zero-fill the new elements first.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kovarine {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  // Value-initialisation becomes default-initialisation: for numbers, none at all.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Floats = std::vector<float, UninitializedAllocator<float>>;

}  // namespace kovarine
