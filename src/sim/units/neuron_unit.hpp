// The leaky integrate-and-fire family: one kind of layer whose switches say how a neuron
// integrates, fires and resets, as the frameworks people train in compute it (docs/model-format.md
// gives every switch's binary32 operations in order). The LIF layer of "m2-draft" artifacts is one
// member: fused updates, firing at or above the threshold, reset within the step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/layer_unit.hpp"
#include "sim/model.hpp"
#include "sim/units/dense_unit.hpp"

namespace kovarine::sim {

// How the synaptic current takes the input u it hands the membrane.
enum class Synapse : std::uint8_t {
  None,         // u = x
  DecayAdd,     // i = a·i + x; u = i
  AddDecay,     // i = (i + x)·a; u = i
  AddUseEuler,  // j = i + x; u = j; after the membrane: i = j + k_s·j
};
// How the membrane integrates u.
enum class Membrane : std::uint8_t {
  Multiply,         // h = d·v + u
  MultiplyGain,     // h = d·v + g·u
  EulerLeak,        // h = v + k·((v_rest − v) + u)
  EulerInput,       // h = v + k·((u + v_rest) − v)
  EulerDecayInput,  // h = v + (u − (v − v_rest)) op k
  EulerDecayState,  // h = (v − (v − v_rest) op k) + u
};
enum class Rounding : std::uint8_t { Separate, Fused };
enum class FactorOp : std::uint8_t { Multiply, Divide };
enum class Fire : std::uint8_t { Above, AtOrAbove, Never };
enum class SpikeCount : std::uint8_t { Single, Count };
enum class Reset : std::uint8_t {
  None,
  ToValue,         // v = v_reset where a spike was emitted
  Subtract,        // v = h − n·q
  ZeroByProduct,   // v = h·(1 − n)
  ZeroStored,      // the stored potential is zeroed before it decays (deferred or checked)
  ZeroIntegrated,  // the integrated potential is zeroed: h − h·r (deferred or checked)
};
enum class ResetTiming : std::uint8_t {
  SameStep,  // after firing, within the step
  Deferred,  // the stored potential keeps the spike; the next step resets it
  Checked,   // the next step resets what the stored potential still holds above threshold, and
             // the step's own reset is the difference of the two
};
enum class NeuronOutput : std::uint8_t { Spikes, Membrane };
enum class Recurrence : std::uint8_t { None, AllToAll, OneToOne };
enum class RecurrentInto : std::uint8_t { AfterInput, WithInput };

// A neuron layer's switches and parameters. Every parameter array holds one value per neuron
// (`size` of them) or is empty where the switches do not read it.
struct NeuronParameters {
  std::uint64_t size = 0;
  Synapse synapse = Synapse::None;
  Membrane membrane = Membrane::Multiply;
  Rounding rounding = Rounding::Separate;
  FactorOp factor_op = FactorOp::Multiply;
  Fire fire = Fire::Above;
  SpikeCount spikes = SpikeCount::Single;
  std::uint64_t max_spikes = 1;
  Reset reset = Reset::None;
  ResetTiming reset_timing = ResetTiming::SameStep;
  NeuronOutput output = NeuronOutput::Spikes;
  Recurrence recurrence = Recurrence::None;
  RecurrentInto recurrent_into = RecurrentInto::AfterInput;

  Floats decay, gain, factor, v_rest, syn_decay, syn_factor, threshold, v_reset, subtract, bias,
      v_min, spike_scale, v_init, i_init;
  Floats recurrent_weights;  // all-to-all: (o, i) at o * size + i; one-to-one: one per neuron
  Floats recurrent_bias;     // all-to-all only; empty: none
};

class NeuronUnit : public LayerUnit {
 public:
  // The LIF layer of a "m2-draft" artifact: as many neurons as the vector it first receives.
  explicit NeuronUnit(const LifLayer& lif);
  // A layer of the family with `parameters.size` neurons; the parameters have been checked.
  explicit NeuronUnit(NeuronParameters parameters);
  ~NeuronUnit() override;

  std::string summary() const override;
  LayerDescription describe() const override;
  void prepare() override;
  LayerShape output(LayerShape input) const override;
  std::optional<std::uint64_t> input_width() const override;
  std::unique_ptr<LayerState> at_rest() const override;
  void to_rest(LayerState& state) const override;
  void run(LayerState* state, Block& block) const override;
  bool records(Recordable what) const override;
  bool gives_positions() const override;
  std::uint64_t step_cost(LayerShape input) const override;
  std::uint64_t sample_bytes(LayerShape input, std::uint64_t block) const override;
  std::uint64_t scratch_bytes(LayerShape input, std::uint64_t block) const override;
  std::uint64_t prepared_bytes() const override;

  const NeuronParameters& parameters() const { return parameters_; }

 private:
  class State;
  void run_classic(State& state, Block& block) const;
  void run_general(State& state, Block& block) const;
  // A layer without recurrence: the general rule one stage at a time over the whole row (each
  // stage's switches decided once per row), in loops the compiler vectorises, compiled for the
  // instruction set level of the kernels that run the block.
  void run_stages(State& state, Block& block) const;
  [[gnu::always_inline]] inline void stages(State& state, Block& block) const;

  NeuronParameters parameters_;
  // The "m2-draft" LIF layer (or a family member with its switches and one value per
  // parameter): stepped by the kernels' LIF loop.
  std::optional<LifParameters> classic_;
  bool adaptive_ = false;  // a "m2-draft" LIF layer: its width is its first input's
  bool uniform_ = false;   // the one pass's parameters have one value each (bit for bit)
  std::optional<DenseUnit> recurrent_sum_;  // all-to-all recurrence, summed as a dense layer
};

}  // namespace kovarine::sim
