// The simulator's inner loops, compiled once per instruction set level (x86-64 baseline, AVX2
// with FMA, AVX-512) and chosen at run time for the machine. Every variant gives the same bits:
// the loops only vectorise across neurons, never reorder a sum, and fused multiply-adds appear
// exactly where the LIF rule asks for them. One freedom is left to the hardware: a product of
// two NaNs (a NaN weight times a NaN input) is one of them, and which one depends on the operand
// order each variant was compiled to; every variant gives a NaN there, and a process always uses
// the same variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kovarine::sim {

struct LifParameters {
  float alpha;
  float alpha_syn;  // read only when i_syn is given
  float threshold;
  bool subtract;  // the reset rule: subtract the threshold, or multiply by zero
};

// The floats that a weight matrix handed to `accumulate` carries past its last column.
inline constexpr std::size_t kColumnPadding = 16;

struct Kernels {
  std::string_view name;
  // Over the n inputs a[0..n): returns how many are active (> 0.5) and lists, in order, the
  // positions of those that are not zero (+-0.0), or of all of them when `all` is set, in
  // `positions` (room for n + 16: entries past the listed ones may be written) with their
  // number in `count`.
  std::size_t (*scan_inputs)(const float* a, std::size_t n, bool all, std::uint32_t* positions,
                             std::size_t* count);
  // For every j < n: d[j] = d[j] + w_k[j] * a[k] for each listed input k in order, where w_k is
  // the column of input k (by_input + k * stride); each product and sum rounded to binary32.
  // Reads whole registers: `by_input` must stay readable for kColumnPadding floats past the end
  // of its last column.
  void (*accumulate)(float* d, const float* by_input, std::size_t stride, std::size_t n,
                     const std::uint32_t* positions, std::size_t count, const float* a);
  // d[j] = d[j] + w[j], for j < n.
  void (*add_column)(float* d, const float* w, std::size_t n);
  // One LIF step of n neurons: integrate (fma), fire (v >= threshold), reset; i_syn may be null.
  // Returns how many fired.
  std::size_t (*lif_step)(float* v_mem, float* i_syn, const float* x, float* spikes, std::size_t n,
                          const LifParameters& p);
};

// The variants this machine can run, baseline first and the best last.
std::span<const Kernels> supported_kernels();

// The variant the simulator runs, chosen once: the best one for this machine, or the one the
// environment setting KOVARINE_KERNELS names ("baseline", "avx2", "avx512") when it can run.
const Kernels& kernels();

}  // namespace kovarine::sim
