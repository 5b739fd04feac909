// The simulator's inner loops, compiled once per instruction set level (x86-64 baseline, AVX2
// with FMA, AVX-512) and chosen at run time for the machine. Every variant gives the same bits:
// the loops only vectorise across neurons, never reorder a sum, and fused multiply-adds appear
// exactly where the LIF rule asks for them.
#pragma once

#include <cstddef>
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

struct Kernels {
  std::string_view name;
  // d[j] = d[j] + w[j] * a, for j < n, each product and sum rounded to binary32.
  void (*add_scaled_column)(float* d, const float* w, float a, std::size_t n);
  // d[j] = d[j] + w[j], for j < n.
  void (*add_column)(float* d, const float* w, std::size_t n);
  // One LIF step of n neurons: integrate (fma), fire (v >= threshold), reset; i_syn may be null.
  void (*lif_step)(float* v_mem, float* i_syn, const float* x, float* spikes, std::size_t n,
                   const LifParameters& p);
};

// The variants this machine can run, baseline first and the best last.
std::span<const Kernels> supported_kernels();

// The best variant for this machine, chosen once.
const Kernels& kernels();

}  // namespace kovarine::sim
