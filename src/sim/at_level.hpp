// A unit's own loops compiled for the instruction set level its block's kernels run at, so that
// they vectorise for the machine as the kernels do (and KOVARINE_KERNELS chooses them too). The
// body is a lambda marked always_inline: its code is then compiled inside each level's function.
#pragma once

#include "sim/kernels.hpp"

namespace kovarine::sim {

template <class Body>
void at_baseline(Body& body) {
  body();
}
#if defined(__x86_64__)
template <class Body>
[[gnu::target("arch=x86-64-v3")]] void at_avx2(Body& body) {
  body();
}
template <class Body>
[[gnu::target("arch=x86-64-v4")]] void at_avx512(Body& body) {
  body();
}
#endif

template <class Body>
void at_level(Level level, Body body) {
  switch (level) {
#if defined(__x86_64__)
    case Level::Avx2:
      return at_avx2(body);
    case Level::Avx512:
      return at_avx512(body);
#endif
    default:
      return at_baseline(body);
  }
}

}  // namespace kovarine::sim
