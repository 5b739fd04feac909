// The simulator's dense kernel alone on W1's hidden layer (784 inputs, 256 outputs, spike inputs
// of rate 0.1), in the blocks of steps the simulator hands it: what the kernel does per core
// without the rest of the evaluation (input scan, LIF, bookkeeping) and without the spread of a
// whole run. Two cases:
//
//   random    every row drawn on its own, as in W1
//   alike     every row of a block the same: each column of a tile is read once per block and
//             every loop exit is predicted, the ceiling of this order of evaluation
//
// Each case is the best of many timed passes over 960 rows (other work on the machine can only
// slow a pass down).
//
//   dense_kernel
//
// prints one JSON line: {"isa": ..., "random_ns_per_step": ..., "random_gops": ...,
// "alike_ns_per_step": ..., "alike_gops": ...}, G synaptic operations (active inputs × outputs)
// per second.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/evaluate.hpp"
#include "sim/kernels.hpp"

namespace {

using kovarine::sim::block_steps;
using kovarine::sim::column_stride;
using kovarine::sim::DenseWeights;
using kovarine::sim::kColumnAlignment;
using kovarine::sim::kEndOfList;
using kovarine::sim::Kernels;
using kovarine::sim::ListedRow;
using kovarine::sim::Scan;

constexpr std::size_t kInputs = 784;
constexpr std::size_t kOutputs = 256;
constexpr double kRate = 0.1;
constexpr std::size_t kSteps = 100;  // a W1 sample, cut into blocks as the simulator cuts it
constexpr std::size_t kSamples = 10;
constexpr int kPasses = 300;

struct Timing {
  double ns_per_step;
  double gops;
};

struct Free {
  void operator()(float* p) const { std::free(p); }
};

Timing measure(const Kernels& kernels, const DenseWeights& weights, bool alike) {
  std::mt19937 rng(20261216);
  std::bernoulli_distribution spike(kRate);
  const std::size_t block = block_steps(kSteps, kovarine::sim::kBlockSteps);
  const std::size_t rows = kSamples * kSteps;
  std::vector<float> inputs(rows * kInputs);
  for (std::size_t r = 0; r < rows; ++r) {
    float* const row = inputs.data() + r * kInputs;
    if (alike && (r % kSteps) % block != 0) {
      std::copy_n(row - kInputs, kInputs, row);  // the block's first row
    } else {
      for (std::size_t k = 0; k < kInputs; ++k) row[k] = spike(rng) ? 1.0f : 0.0f;
    }
  }
  const std::size_t room = kInputs + 16;  // the scan may write past its last position
  std::vector<std::uint32_t> positions(rows * room);
  std::vector<float> sums(rows * kOutputs);
  std::vector<ListedRow> listed(rows);
  std::uint64_t active = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint32_t* const list = positions.data() + r * room;
    const float* const a = inputs.data() + r * kInputs;
    const Scan scan = kernels.scan_inputs(a, kInputs, false, list);
    list[scan.listed] = kEndOfList;
    active += scan.active;
    listed[r] = {list, scan.listed, scan.ones, a, sums.data() + r * kOutputs};
  }
  double best = 1e300;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < rows; first += kSteps) {
      for (std::size_t step = 0; step < kSteps; step += block) {
        kernels.dense_rows(weights, listed.data() + first + step, std::min(block, kSteps - step),
                           {});
      }
    }
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return {best / static_cast<double>(rows) * 1e9,
          static_cast<double>(active * kOutputs) / best / 1e9};
}

}  // namespace

int main() {
  const Kernels& kernels = kovarine::sim::kernels();
  const std::size_t stride = column_stride(kOutputs);
  std::unique_ptr<float, Free> columns(
      static_cast<float*>(std::aligned_alloc(kColumnAlignment, kInputs * stride * sizeof(float))));
  std::mt19937 rng(1);
  std::normal_distribution<float> weight(0.0f, 0.016f);
  for (std::size_t i = 0; i < kInputs * stride; ++i) columns.get()[i] = weight(rng);
  const DenseWeights weights{columns.get(), stride, kOutputs, nullptr};
  const Timing random = measure(kernels, weights, false);
  const Timing alike = measure(kernels, weights, true);
  std::printf(
      "{\"isa\": \"%s\", \"random_ns_per_step\": %.1f, \"random_gops\": %.2f, "
      "\"alike_ns_per_step\": %.1f, \"alike_gops\": %.2f}\n",
      std::string(kernels.name).c_str(), random.ns_per_step, random.gops, alike.ns_per_step,
      alike.gops);
  return 0;
}
