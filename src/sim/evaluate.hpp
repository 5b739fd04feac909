// Per-sample evaluation: one input sample through the whole network, step by step.
#pragma once

#include <cstddef>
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
    // (input k, output j) at k * out_features + j, then kColumnPadding zeros
    std::vector<float> by_input;
    // Whether inputs of exactly +-0.0 may be skipped without changing any bit of the result:
    // true when every weight is finite (so w * 0 is a signed zero, never NaN) and no bias is
    // -0.0 (the only way the sign of an all-zero sum can reach the result).
    bool skip_zero_inputs = false;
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

struct SampleResult {
  SampleOutput output;
  SimStats stats;  // wall_secs stays 0.0
};

// Evaluates `sample` of `batch`. Cannot fail: the driver has checked the input widths. With a
// `recording`, vectors also (or, for the output, instead) go to its arrays, and a cancelled run
// stops at the next step.
SampleResult evaluate_sample(const Network& network, const SpikeBatch& batch, std::size_t sample,
                             const Recording* recording = nullptr);

}  // namespace kovarine::sim
