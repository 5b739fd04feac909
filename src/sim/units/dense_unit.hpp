// A fully connected layer: for every step, every output's sum over its inputs in input order,
// then its bias. Its weights are kept transposed (by input), so that a sum runs across the
// outputs in registers while each listed input adds its contiguous column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/uninitialized.hpp"
#include "sim/layer_unit.hpp"

namespace kovarine::sim {

class DenseUnit : public LayerUnit {
 public:
  // Weights row-major by output ((o, i) at o * inputs + i), bias one per output or none; both
  // outlive the unit.
  DenseUnit(std::span<const float> weights, std::optional<std::span<const float>> bias,
            std::uint64_t inputs, std::uint64_t outputs);
  // The same with weights and bias of its own.
  DenseUnit(Floats weights, std::optional<Floats> bias, std::uint64_t inputs,
            std::uint64_t outputs);

  std::string summary() const override;
  LayerDescription describe() const override;
  void prepare() override;
  LayerShape output(LayerShape) const override { return {outputs_, false}; }
  std::optional<std::uint64_t> input_width() const override { return inputs_; }
  // The sums leave out zero inputs anyway where that changes no bit (after prepare()).
  bool takes_positions() const override { return skip_zero_inputs_; }
  std::optional<std::string> beyond_limits(std::size_t position) const override;
  void run(LayerState* state, Block& block) const override;
  std::uint64_t step_cost(LayerShape input) const override;
  std::uint64_t sample_bytes(LayerShape input, std::uint64_t block) const override;
  std::uint64_t scratch_bytes(LayerShape input, std::uint64_t block) const override;
  std::uint64_t prepared_bytes() const override;

  // For every row of `in`: out[r][j] = (w[j][0] * a[0] + w[j][1] * a[1] + ...) + bias[j] (+0.0
  // without a bias), the sum starting from -0.0 and running over the inputs in order; returns
  // the synaptic operations (active inputs, over all of each row, times outputs). Used by the
  // layer and by recurrent neurons, which sum their own spikes the same way. Where `positions`
  // is not empty, row r's inputs are spikes at positions[r] (see Block::positions) and its
  // values are not read.
  std::uint64_t sum_rows(std::span<const std::span<const float>> in,
                         std::span<std::vector<float>> out, const Kernels& kernels,
                         BlockScratch& scratch, std::span<const std::byte> ahead,
                         std::span<const std::span<const std::uint32_t>> positions = {}) const;
  // The prepared weights as the kernels read them (after prepare()).
  DenseWeights kernel_weights() const;

 private:
  // Where the first column starts in `by_input_`: at its first float aligned to
  // kColumnAlignment (worked out from where the vector's storage lies, wherever that is).
  std::size_t first_column() const;

  Floats owned_weights_;
  std::optional<Floats> owned_bias_;
  std::span<const float> weights_;
  std::optional<std::span<const float>> bias_;
  std::uint64_t inputs_;
  std::uint64_t outputs_;
  // (input k, output j) at first_column() + k * column_stride(outputs) + j, the rest of each
  // column zeros
  std::vector<float> by_input_;
  // Whether inputs of exactly +-0.0 may be skipped without changing any bit of the result: true
  // when every weight is finite (so w * 0 is a signed zero, never NaN) and no bias is -0.0 (the
  // only way the sign of an all-zero sum can reach the result).
  bool skip_zero_inputs_ = false;
};

}  // namespace kovarine::sim
