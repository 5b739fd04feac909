#include "sim/units/delayed_dense_unit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <format>

#include "common/saturating.hpp"

namespace kovarine::sim {

// The sums of a sample's next `ring_` steps: step t's at (t mod ring_) * outputs, each begun at
// -0.0 and added to as inputs are sent that reach it.
class DelayedDenseUnit::State : public LayerState {
 public:
  std::vector<float> ring;
  std::uint64_t step = 0;
};

DelayedDenseUnit::DelayedDenseUnit(Floats weights, std::optional<Floats> bias,
                                   std::vector<std::uint16_t> delays, std::uint64_t inputs,
                                   std::uint64_t outputs)
    : weights_(std::move(weights)),
      bias_(std::move(bias)),
      delays_(std::move(delays)),
      inputs_(inputs),
      outputs_(outputs) {
  const std::uint16_t longest = delays_.empty() ? 0 : *std::ranges::max_element(delays_);
  ring_ = std::bit_ceil(std::uint64_t{longest} + 1);
}

DelayedDenseUnit::~DelayedDenseUnit() = default;

void DelayedDenseUnit::prepare() {
  const bool finite = std::ranges::all_of(weights_, [](float w) { return std::isfinite(w); });
  const bool negative_zero_bias =
      bias_ && std::ranges::any_of(*bias_, [](float b) { return b == 0.0f && std::signbit(b); });
  skip_zero_inputs_ = finite && !negative_zero_bias;

  weights_by_input_.resize(inputs_ * outputs_);
  delays_by_input_.resize(inputs_ * outputs_);
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (std::size_t i = 0; i < inputs_; ++i) {
      weights_by_input_[i * outputs_ + o] = weights_[o * inputs_ + i];
      delays_by_input_[i * outputs_ + o] = delays_[o * inputs_ + i];
    }
  }
}

std::string DelayedDenseUnit::summary() const {
  return std::format("Dense({}\u2192{},delays\u2264{})", inputs_, outputs_, ring_ - 1);
}

LayerDescription DelayedDenseUnit::describe() const {
  return {
      "dense",
      {{"in_features", inputs_},
       {"out_features", outputs_},
       {"weights", std::span<const float>(weights_)},
       {"bias", bias_ ? FieldValue::Value(std::span<const float>(*bias_)) : FieldValue::Value()},
       {"delays", std::span<const std::uint16_t>(delays_)}}};
}

std::unique_ptr<LayerState> DelayedDenseUnit::at_rest() const {
  auto state = std::make_unique<State>();
  state->ring.assign(ring_ * outputs_, -0.0f);
  return state;
}

void DelayedDenseUnit::run(LayerState* state, Block& block) const {
  State& s = static_cast<State&>(*state);
  const std::uint64_t mask = ring_ - 1;
  std::vector<float*> reaches(ring_);  // the sums a delay d reaches from this step
  std::uint64_t active = 0;
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> a = block.in[r];
    const std::uint64_t t = s.step++;
    for (std::uint64_t d = 0; d < ring_; ++d)
      reaches[d] = s.ring.data() + ((t + d) & mask) * outputs_;
    const std::size_t n = std::min<std::size_t>(a.size(), inputs_);
    for (std::size_t i = 0; i < n; ++i) {
      const float x = a[i];
      // Values of +-0.0 add nothing that changes a bit (when skipping is safe at all).
      if (skip_zero_inputs_ && x == 0.0f) continue;
      active += x > 0.5f ? 1 : 0;
      const float* const w = weights_by_input_.data() + i * outputs_;
      const std::uint16_t* const d = delays_by_input_.data() + i * outputs_;
      for (std::size_t o = 0; o < outputs_; ++o) {
        float& sum = reaches[d[o]][o];
        sum = sum + w[o] * x;
      }
    }
    float* const due = reaches[0];
    std::vector<float>& out = block.out[r];
    out.resize(outputs_);
    for (std::size_t o = 0; o < outputs_; ++o) {
      out[o] = due[o] + (bias_ ? (*bias_)[o] : 0.0f);
      due[o] = -0.0f;
    }
  }
  block.stats.synaptic_ops += active * outputs_;
}

std::uint64_t DelayedDenseUnit::step_cost(LayerShape) const {
  return saturating_add(saturating_mul(inputs_, outputs_), outputs_);
}

std::uint64_t DelayedDenseUnit::sample_bytes(LayerShape, std::uint64_t block) const {
  return saturating_product({saturating_add(ring_, block), outputs_, sizeof(float)});
}

std::uint64_t DelayedDenseUnit::prepared_bytes() const {
  return saturating_product({inputs_, outputs_, sizeof(float) + sizeof(std::uint16_t)});
}

}  // namespace kovarine::sim
