// Per-sample evaluation: one input sample through the whole network, a block of steps at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "sim/batch.hpp"
#include "sim/kernels.hpp"
#include "sim/model.hpp"
#include "sim/output.hpp"
#include "sim/recording.hpp"

namespace kovarine::sim {

// A resolved model as the evaluation reads it: one prepared step per layer, built once per run
// and shared read only by every worker. A dense layer keeps its weights transposed (by input),
// so that its sums run across the outputs in the same left-to-right order while the inner loop
// stays contiguous; a LIF layer keeps the constants its kernel reads.
class Network {
 public:
  struct DenseStep {
    const DenseLayer* layer;
    // (input k, output j) at first_column() + k * column_stride(out_features) + j, the rest of
    // each column zeros
    std::vector<float> by_input;
    // Whether inputs of exactly +-0.0 may be skipped without changing any bit of the result:
    // true when every weight is finite (so w * 0 is a signed zero, never NaN) and no bias is
    // -0.0 (the only way the sign of an all-zero sum can reach the result).
    bool skip_zero_inputs = false;

    // Where the first column starts in `by_input`: at its first float aligned to
    // kColumnAlignment (worked out from where the vector's storage lies, wherever that is).
    std::size_t first_column() const {
      const auto address = reinterpret_cast<std::uintptr_t>(by_input.data());
      return (kColumnAlignment - address % kColumnAlignment) % kColumnAlignment / sizeof(float);
    }
  };
  struct LifStep {
    LifParameters parameters;
    bool synaptic;  // the layer has a synaptic current
  };
  // flatten and conv2d: the simulator hands their input on unchanged.
  struct PassThrough {};
  using Step = std::variant<DenseStep, LifStep, PassThrough>;

  // `kernels` picks the instruction set; every choice gives the same bits (see kernels.hpp for
  // the one freedom, NaN times NaN).
  explicit Network(const ResolvedModel& model, const Kernels& kernels = sim::kernels());

  const ResolvedModel& model() const { return *model_; }
  const Kernels& kernels() const { return *kernels_; }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  const ResolvedModel* model_;
  const Kernels* kernels_;
  std::vector<Step> steps_;  // one per layer position
};

// Steps of a sample that go through the layers together, layer after layer: a dense layer sums
// them as one block of rows, so that a tile of weights read once serves every step of the block
// (see Kernels::dense_rows), and a LIF layer steps through them in order. A run of n steps goes
// in blocks of nearly equal size, at most this many. Measured on W1 (784-256-10): blocks of 8 to
// 20 steps run alike, longer ones slower (the first block of a sample, whose inputs nobody
// fetched ahead, grows with them).
inline constexpr std::size_t kBlockSteps = 16;

// The steps of each block for a run of `steps` (at least 1): nearly equal blocks of at most
// kBlockSteps, 100 steps going as 6 × 15 and 10, not 6 × 16 and 4.
constexpr std::size_t block_steps(std::size_t steps) {
  const std::size_t blocks = (steps + kBlockSteps - 1) / kBlockSteps;
  return (steps + blocks - 1) / blocks;
}

struct SampleResult {
  SampleOutput output;
  SimStats stats;  // wall_secs stays 0.0
};

// Evaluates `sample` of `batch`. Cannot fail: the driver has checked the input widths. With a
// `recording`, vectors also (or, for the output, instead) go to its arrays, and a cancelled run
// stops at the next block of steps. `workers` evaluate the batch together, each taking the next
// sample left: the one this call likely evaluates next is `sample + workers`, whose first inputs
// it fetches while it ends.
SampleResult evaluate_sample(const Network& network, const SpikeBatch& batch, std::size_t sample,
                             const Recording* recording = nullptr, std::size_t workers = 1);

}  // namespace kovarine::sim
