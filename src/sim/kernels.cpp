#include "sim/kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kovarine::sim {
namespace {

// The bodies, inlined into one function per instruction set level below.

// The scan lists positions without branching on the data (spike inputs are random, and a
// mispredicted branch per input costs more than the rest of the scan). Every variant writes up
// to 16 entries past the last one it lists: `positions` has room for n + 16.

// Ordered > 0.5 (a NaN is not active); unordered != 0 (a NaN is not zero).
[[gnu::always_inline]] inline std::size_t scan_tail(const float* a, std::size_t k, std::size_t n,
                                                    bool all, std::uint32_t* positions,
                                                    std::size_t& listed) {
  std::size_t active = 0;
  for (; k < n; ++k) {
    active += a[k] > 0.5f ? 1 : 0;
    positions[listed] = static_cast<std::uint32_t>(k);
    listed += all || a[k] != 0.0f ? 1 : 0;
  }
  return active;
}

std::size_t scan_inputs_baseline(const float* a, std::size_t n, bool all, std::uint32_t* positions,
                                 std::size_t* count) {
  std::size_t listed = 0;
  const std::size_t active = scan_tail(a, 0, n, all, positions, listed);
  *count = listed;
  return active;
}

#if defined(__x86_64__)
// For each 8-bit mask, the positions of its set bits, packed to the front.
constexpr auto kPackedPositions = [] {
  std::array<std::array<std::uint32_t, 8>, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned filled = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (mask & (1u << bit)) table[mask][filled++] = bit;
    }
  }
  return table;
}();

[[gnu::target("arch=x86-64-v3")]] std::size_t scan_inputs_avx2(const float* a, std::size_t n,
                                                               bool all, std::uint32_t* positions,
                                                               std::size_t* count) {
  std::size_t active = 0;
  std::size_t listed = 0;
  std::size_t k = 0;
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 zero = _mm256_setzero_ps();
  for (; k + 8 <= n; k += 8) {
    const __m256 x = _mm256_loadu_ps(a + k);
    active += std::popcount(
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, half, _CMP_GT_OQ))));
    const unsigned mask =
        all ? 0xFFu
            : static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, zero, _CMP_NEQ_UQ)));
    const __m256i packed = _mm256_add_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPackedPositions[mask].data())),
        _mm256_set1_epi32(static_cast<int>(k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(positions + listed), packed);
    listed += static_cast<std::size_t>(std::popcount(mask));
  }
  active += scan_tail(a, k, n, all, positions, listed);
  *count = listed;
  return active;
}

[[gnu::target("arch=x86-64-v4")]] std::size_t scan_inputs_avx512(const float* a, std::size_t n,
                                                                 bool all, std::uint32_t* positions,
                                                                 std::size_t* count) {
  std::size_t active = 0;
  std::size_t listed = 0;
  std::size_t k = 0;
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 zero = _mm512_setzero_ps();
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i sixteen = _mm512_set1_epi32(16);
  for (; k + 16 <= n; k += 16) {
    const __m512 x = _mm512_loadu_ps(a + k);
    active += std::popcount(static_cast<unsigned>(_mm512_cmp_ps_mask(x, half, _CMP_GT_OQ)));
    const __mmask16 mask = all ? __mmask16{0xFFFF} : _mm512_cmp_ps_mask(x, zero, _CMP_NEQ_UQ);
    _mm512_storeu_si512(positions + listed, _mm512_maskz_compress_epi32(mask, index));
    listed += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(mask)));
    index = _mm512_add_epi32(index, sixteen);
  }
  active += scan_tail(a, k, n, all, positions, listed);
  *count = listed;
  return active;
}
#endif

// `Lanes` floats: one register of the instruction set level that the body is compiled for.
template <int Lanes>
struct RegisterOf;
template <>
struct RegisterOf<4> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct RegisterOf<8> {
  typedef float type __attribute__((vector_size(32)));
};
template <>
struct RegisterOf<16> {
  typedef float type __attribute__((vector_size(64)));
};
template <int Lanes>
using Register = typename RegisterOf<Lanes>::type;

// load() and store() are always inlined into functions compiled for the matching instruction
// set, so no register ever crosses a call: the warning about the calling convention of wide
// vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int Lanes>
[[gnu::always_inline]] inline Register<Lanes> load(const float* p) {
  Register<Lanes> r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

template <int Lanes>
[[gnu::always_inline]] inline void store(float* p, const Register<Lanes>& r) {
  std::memcpy(p, &r, sizeof r);
}

// The running sums of kRegisters × Lanes outputs stay in registers while every listed column is
// added to them, in input order. An input of exactly 1.0 adds its weights as they are (w * 1.0
// is w); when every listed input is 1.0 (spikes) the loop has no multiply and no branch, which
// also keeps the compiler from spilling a sum to make room for the loaded column.
template <int Lanes, int kRegisters, bool kOnes>
[[gnu::always_inline]] inline void accumulate_block(float* d, const float* by_input,
                                                    std::size_t stride,
                                                    const std::uint32_t* positions,
                                                    std::size_t count, const float* a) {
  using R = Register<Lanes>;
  constexpr std::size_t kBlock = kRegisters * Lanes;
  R s[kRegisters];
  for (int r = 0; r < kRegisters; ++r) s[r] = load<Lanes>(d + r * Lanes);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = positions[i];
    const float* const w = by_input + k * stride;
    // The columns are scattered: fetch the next one but one while this one is added.
    if (i + 2 < count) {
      const float* const ahead = by_input + positions[i + 2] * stride;
      for (std::size_t line = 0; line < kBlock; line += 16) __builtin_prefetch(ahead + line);
    }
    if constexpr (kOnes) {
      for (int r = 0; r < kRegisters; ++r) s[r] = s[r] + load<Lanes>(w + r * Lanes);
    } else {
      const float ak = a[k];
      for (int r = 0; r < kRegisters; ++r) s[r] = s[r] + load<Lanes>(w + r * Lanes) * ak;
    }
  }
  for (int r = 0; r < kRegisters; ++r) store<Lanes>(d + r * Lanes, s[r]);
}

template <int Lanes>
[[gnu::always_inline]] inline void accumulate_body(float* d, const float* by_input,
                                                   std::size_t stride, std::size_t n,
                                                   const std::uint32_t* positions,
                                                   std::size_t count, const float* a) {
  using R = Register<Lanes>;
  // AVX-512 has 32 registers: 16 sums cover a 256-wide layer in one pass over the columns.
  constexpr int kRegisters = Lanes == 16 ? 16 : 8;
  constexpr std::size_t kBlock = kRegisters * Lanes;
  bool ones = true;
  for (std::size_t i = 0; i < count; ++i) ones &= a[positions[i]] == 1.0f;
  std::size_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    if (ones) {
      accumulate_block<Lanes, kRegisters, true>(d + j, by_input + j, stride, positions, count, a);
    } else {
      accumulate_block<Lanes, kRegisters, false>(d + j, by_input + j, stride, positions, count, a);
    }
  }
  // The rest one register at a time; the last, partial one goes through a register-sized copy of
  // its sums and reads whole registers of weights (the columns are padded), whose extra lanes
  // are computed and dropped.
  for (; j < n; j += Lanes) {
    const std::size_t lanes = std::min<std::size_t>(Lanes, n - j);
    alignas(64) float part[Lanes] = {};
    std::memcpy(part, d + j, lanes * sizeof(float));
    R s = load<Lanes>(part);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t k = positions[i];
      s = s + load<Lanes>(by_input + k * stride + j) * a[k];
    }
    store<Lanes>(part, s);
    std::memcpy(d + j, part, lanes * sizeof(float));
  }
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
[[gnu::always_inline]] inline std::size_t lif_neuron(float* v_mem, float* i_syn, const float* x,
                                                     float* spikes, std::size_t k,
                                                     const LifParameters& p) {
  float input = x[k];
  if (i_syn != nullptr) {
    input = std::fma(p.alpha_syn, i_syn[k], input);
    i_syn[k] = input;
  }
  float v = std::fma(p.alpha, v_mem[k], input);
  const float s = v >= p.threshold ? 1.0f : 0.0f;
  v = p.subtract ? v - p.threshold * s : v * (1.0f - s);
  v_mem[k] = v;
  spikes[k] = s;
  return s == 1.0f ? 1 : 0;
}

#if defined(__x86_64__)
// The instructions GCC's vector extension lacks, for whole registers. They take references and
// give their results through them: the bodies that call them have no target of their own, and
// passing wide vectors by value across such a call would change the calling convention. Not
// forced inline: once a body is inlined into the function of its instruction set, these are
// inlined there.

// c = a * b + c, rounded once.
[[gnu::target("arch=x86-64-v3")]] inline void fused(const Register<8>& a, const Register<8>& b,
                                                    Register<8>& c) {
  c = _mm256_fmadd_ps(a, b, c);
}
[[gnu::target("arch=x86-64-v4")]] inline void fused(const Register<16>& a, const Register<16>& b,
                                                    Register<16>& c) {
  c = _mm512_fmadd_ps(a, b, c);
}

// The spikes of a register of potentials: 1.0 where v >= threshold (ordered: never for a NaN),
// else 0.0; adds their number to `fired`.
[[gnu::target("arch=x86-64-v3")]] inline void spikes_of(const Register<8>& v,
                                                        const Register<8>& threshold,
                                                        Register<8>& s, std::size_t& fired) {
  const __m256 fire = _mm256_cmp_ps(v, threshold, _CMP_GE_OQ);
  fired += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(_mm256_movemask_ps(fire))));
  s = _mm256_and_ps(fire, _mm256_set1_ps(1.0f));
}
[[gnu::target("arch=x86-64-v4")]] inline void spikes_of(const Register<16>& v,
                                                        const Register<16>& threshold,
                                                        Register<16>& s, std::size_t& fired) {
  const __mmask16 fire = _mm512_cmp_ps_mask(v, threshold, _CMP_GE_OQ);
  fired += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(fire)));
  s = _mm512_maskz_mov_ps(fire, _mm512_set1_ps(1.0f));
}
#endif

// The same step, a register of neurons at a time where the instruction set has FMA; the rest one
// by one. Returns the number of neurons that fired.
template <int Lanes>
[[gnu::always_inline]] inline std::size_t lif_step_body(float* v_mem, float* i_syn, const float* x,
                                                        float* spikes, std::size_t n,
                                                        const LifParameters& p) {
  std::size_t k = 0;
  std::size_t fired = 0;
#if defined(__x86_64__)
  if constexpr (Lanes > 4) {
    using R = Register<Lanes>;
    const R alpha = R{} + p.alpha;
    const R alpha_syn = R{} + p.alpha_syn;
    const R threshold = R{} + p.threshold;
    const R one = R{} + 1.0f;
    for (; k + Lanes <= n; k += Lanes) {
      R input = load<Lanes>(x + k);
      if (i_syn != nullptr) {
        fused(alpha_syn, load<Lanes>(i_syn + k), input);
        store<Lanes>(i_syn + k, input);
      }
      R v = input;
      fused(alpha, load<Lanes>(v_mem + k), v);
      R s{};
      spikes_of(v, threshold, s, fired);
      v = p.subtract ? v - threshold * s : v * (one - s);
      store<Lanes>(v_mem + k, v);
      store<Lanes>(spikes + k, s);
    }
  }
#endif
  for (; k < n; ++k) fired += lif_neuron(v_mem, i_syn, x, spikes, k, p);
  return fired;
}

#define KOVARINE_KERNELS(SUFFIX, TARGET, LANES)                                                   \
  TARGET void accumulate_##SUFFIX(float* d, const float* by_input, std::size_t stride,            \
                                  std::size_t n, const std::uint32_t* positions,                  \
                                  std::size_t count, const float* a) {                            \
    accumulate_body<LANES>(d, by_input, stride, n, positions, count, a);                          \
  }                                                                                               \
  TARGET void add_column_##SUFFIX(float* d, const float* w, std::size_t n) {                      \
    add_column_body(d, w, n);                                                                     \
  }                                                                                               \
  TARGET std::size_t lif_step_##SUFFIX(float* v_mem, float* i_syn, const float* x, float* spikes, \
                                       std::size_t n, const LifParameters& p) {                   \
    return lif_step_body<LANES>(v_mem, i_syn, x, spikes, n, p);                                   \
  }

KOVARINE_KERNELS(baseline, , 4)
#if defined(__x86_64__)
KOVARINE_KERNELS(avx2, [[gnu::target("arch=x86-64-v3")]], 8)
KOVARINE_KERNELS(avx512, [[gnu::target("arch=x86-64-v4")]], 16)
#endif
#undef KOVARINE_KERNELS

constexpr Kernels kBaseline{"baseline", scan_inputs_baseline, accumulate_baseline,
                            add_column_baseline, lif_step_baseline};
#if defined(__x86_64__)
constexpr Kernels kAvx2{"avx2", scan_inputs_avx2, accumulate_avx2, add_column_avx2, lif_step_avx2};
constexpr Kernels kAvx512{"avx512", scan_inputs_avx512, accumulate_avx512, add_column_avx512,
                          lif_step_avx512};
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

const Kernels& kernels() {
  // Every variant gives the same bits; the setting lets tests and benchmarks prove it from
  // outside the process. A name this machine cannot run leaves the best variant in place.
  static const Kernels& chosen = [] -> const Kernels& {
    const std::span<const Kernels> supported = supported_kernels();
    const char* wanted = std::getenv("KOVARINE_KERNELS");
    if (wanted != nullptr) {
      for (const Kernels& variant : supported) {
        if (variant.name == wanted) return variant;
      }
    }
    return supported.back();
  }();
  return chosen;
}

}  // namespace kovarine::sim
