#include "sim/kernels.hpp"

#include <cmath>

namespace kovarine::sim {
namespace {

// The bodies, inlined into one function per instruction set level below.

[[gnu::always_inline]] inline void add_scaled_column_body(float* __restrict d,
                                                          const float* __restrict w, float a,
                                                          std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) d[j] = d[j] + w[j] * a;
}

[[gnu::always_inline]] inline void add_column_body(float* __restrict d, const float* __restrict w,
                                                   std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) d[j] = d[j] + w[j];
}

// Integrate with true fused multiply-adds (one rounding each: a separate multiply and add would
// move spikes that land exactly on the threshold); fire on an ordered comparison (a NaN
// potential or threshold never fires); reset by a formula applied to every neuron, the product
// rounded before the subtraction (the build never contracts the two), v * 0 keeping the sign of
// v. Without hardware FMA, std::fma is the C library's exact one.
[[gnu::always_inline]] inline void lif_step_body(float* __restrict v_mem, float* __restrict i_syn,
                                                 const float* __restrict x,
                                                 float* __restrict spikes, std::size_t n,
                                                 const LifParameters& p) {
  const float alpha = p.alpha;
  const float alpha_syn = p.alpha_syn;
  const float threshold = p.threshold;
  const bool subtract = p.subtract;
  for (std::size_t k = 0; k < n; ++k) {
    float input = x[k];
    if (i_syn != nullptr) {
      input = std::fma(alpha_syn, i_syn[k], input);
      i_syn[k] = input;
    }
    float v = std::fma(alpha, v_mem[k], input);
    const float s = v >= threshold ? 1.0f : 0.0f;
    v = subtract ? v - threshold * s : v * (1.0f - s);
    v_mem[k] = v;
    spikes[k] = s;
  }
}

#define KOVARINE_KERNELS(SUFFIX, TARGET)                                                     \
  TARGET void add_scaled_column_##SUFFIX(float* d, const float* w, float a, std::size_t n) { \
    add_scaled_column_body(d, w, a, n);                                                      \
  }                                                                                          \
  TARGET void add_column_##SUFFIX(float* d, const float* w, std::size_t n) {                 \
    add_column_body(d, w, n);                                                                \
  }                                                                                          \
  TARGET void lif_step_##SUFFIX(float* v_mem, float* i_syn, const float* x, float* spikes,   \
                                std::size_t n, const LifParameters& p) {                     \
    lif_step_body(v_mem, i_syn, x, spikes, n, p);                                            \
  }

KOVARINE_KERNELS(baseline, )
#if defined(__x86_64__)
KOVARINE_KERNELS(avx2, [[gnu::target("arch=x86-64-v3")]])
KOVARINE_KERNELS(avx512, [[gnu::target("arch=x86-64-v4")]])
#endif
#undef KOVARINE_KERNELS

constexpr Kernels kBaseline{"baseline", add_scaled_column_baseline, add_column_baseline,
                            lif_step_baseline};
#if defined(__x86_64__)
constexpr Kernels kAvx2{"avx2", add_scaled_column_avx2, add_column_avx2, lif_step_avx2};
constexpr Kernels kAvx512{"avx512", add_scaled_column_avx512, add_column_avx512, lif_step_avx512};
#endif

std::vector<Kernels> detect() {
  std::vector<Kernels> found{kBaseline};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("x86-64-v3")) found.push_back(kAvx2);
  if (__builtin_cpu_supports("x86-64-v4")) found.push_back(kAvx512);
#endif
  return found;
}

}  // namespace

std::span<const Kernels> supported_kernels() {
  static const std::vector<Kernels> supported = detect();
  return supported;
}

const Kernels& kernels() { return supported_kernels().back(); }

}  // namespace kovarine::sim
