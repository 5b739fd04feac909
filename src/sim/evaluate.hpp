// Per-sample evaluation: one input sample through the whole network, step by step.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sim/batch.hpp"
#include "sim/model.hpp"
#include "sim/output.hpp"

namespace kovarine::sim {

// A resolved model as the evaluation reads it, built once per run and shared read only by every
// worker: each dense layer also keeps its weights transposed (by input), so that its sums run
// across the outputs in the same left-to-right order while the inner loop stays contiguous.
class Network {
 public:
  explicit Network(const ResolvedModel& model);

  const ResolvedModel& model() const { return *model_; }
  // The weights of layer `index` (a dense layer) with (input k, output j) at k * out + j.
  std::span<const float> weights_by_input(std::size_t index) const { return by_input_[index]; }

 private:
  const ResolvedModel* model_;
  std::vector<std::vector<float>> by_input_;  // empty for layers that are not dense
};

struct SampleResult {
  SampleOutput output;
  SimStats stats;  // wall_secs stays 0.0
};

// Evaluates `sample` of `batch`. Cannot fail: the driver has checked the input widths.
SampleResult evaluate_sample(const Network& network, const SpikeBatch& batch, std::size_t sample);

}  // namespace kovarine::sim
