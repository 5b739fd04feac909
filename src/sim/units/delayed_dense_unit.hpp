// A fully connected layer whose synapses have delays: input i reaches output o d(o, i) steps after
// it arrives. Each output's sum runs over its inputs in input order, as a dense layer's does,
// each input taken as it was d(o, i) steps before (zero before the sample's first step).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uninitialized.hpp"
#include "sim/layer_unit.hpp"

namespace kovarine::sim {

// The longest synaptic delay a layer may have, in steps: a sample keeps each input's last values
// over as many steps.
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
  void run(LayerState* state, Block& block) const override;
  std::uint64_t step_cost(LayerShape input) const override;
  std::uint64_t sample_bytes(LayerShape input, std::uint64_t block) const override;

 private:
  class State;

  Floats weights_;
  std::optional<Floats> bias_;
  std::vector<std::uint16_t> delays_;
  std::uint64_t inputs_;
  std::uint64_t outputs_;
  std::uint64_t history_ = 1;      // steps each input keeps: a power of two above the longest delay
  bool skip_zero_inputs_ = false;  // see DenseUnit
};

}  // namespace kovarine::sim
