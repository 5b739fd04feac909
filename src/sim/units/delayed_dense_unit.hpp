// A fully connected layer whose synapses have delays: input i reaches output o d(o, i) steps after
// it arrives. Each step's inputs are added at once to the sums of the steps they reach, kept in a
// ring of the layer's longest delay, so that an output's sum at a step runs over what arrives
// then by the step it was sent (oldest first) and then by input. A block of steps works on the
// sums of its steps and of the ring's steps after them laid out one after the other, where a
// synapse's sum is a fixed distance from its step's: d(o, i) × outputs + o.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uninitialized.hpp"
#include "sim/layer_unit.hpp"
#include "sim/units/dense_unit.hpp"

namespace kovarine::sim {

// The longest synaptic delay a layer may have, in steps: a sample keeps the sums of as many steps
// ahead.
inline constexpr std::uint16_t kMaxDelay = 4095;

class DelayedDenseUnit : public LayerUnit {
 public:
  // Weights and delays row-major by output ((o, i) at o * inputs + i); bias one per output, or
  // none. Every delay is at most kMaxDelay.
  DelayedDenseUnit(Floats weights, std::optional<Floats> bias, std::vector<std::uint16_t> delays,
                   std::uint64_t inputs, std::uint64_t outputs);
  ~DelayedDenseUnit() override;

  std::string summary() const override;
  LayerDescription describe() const override;
  void prepare() override;
  LayerShape output(LayerShape) const override { return {outputs_, false}; }
  std::optional<std::uint64_t> input_width() const override { return inputs_; }
  std::unique_ptr<LayerState> at_rest() const override;
  void to_rest(LayerState& state) const override;
  void run(LayerState* state, Block& block) const override;
  std::uint64_t step_cost(LayerShape input) const override;
  std::uint64_t sample_bytes(LayerShape input, std::uint64_t block) const override;
  std::uint64_t prepared_bytes() const override;
  std::uint64_t scratch_bytes(LayerShape input, std::uint64_t block) const override;
  std::optional<std::string> beyond_limits(std::size_t position) const override;

 private:
  class State;
  // The block's inputs added onto the sums they reach in `window` with the dense kernel
  // (columns_); returns how many were active.
  std::uint64_t add_by_delay(Block& block, float* window) const;

  Floats weights_;
  std::optional<Floats> bias_;
  std::vector<std::uint16_t> delays_;
  std::uint64_t inputs_;
  std::uint64_t outputs_;
  std::uint64_t ring_ = 1;         // steps of sums kept: a power of two above the longest delay
  bool skip_zero_inputs_ = false;  // see DenseUnit

  // Prepared: by input ((i, o) at i * outputs + o), so that an input's synapses are contiguous;
  // with each synapse's distance d(o, i) × outputs + o from its step's sums.
  Floats weights_by_input_;
  std::vector<std::uint32_t> reach_by_input_;
  // When each input's synapses share one delay (as a delay on the layer's inputs gives): that
  // delay by input, and the weights laid out as a dense layer's (the two above stay empty). A
  // step's inputs then go to the dense kernel a delay at a time, each onto the sums it reaches.
  std::vector<std::uint16_t> input_delay_;
  std::optional<DenseUnit> columns_;
};

}  // namespace kovarine::sim
