#include "sim/units/delayed_dense_unit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <format>

#include "common/saturating.hpp"

namespace kovarine::sim {

// A sample's inputs of the last `history_` steps, by input (each input's values next to each
// other), and the step each input last held a value that is not zero.
class DelayedDenseUnit::State : public LayerState {
 public:
  std::vector<float> history;        // (input i, step t) at i * history_ + t mod history_
  std::vector<std::uint64_t> heard;  // the step after input i's last value that is not zero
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
  history_ = std::bit_ceil(std::uint64_t{longest} + 1);
}

DelayedDenseUnit::~DelayedDenseUnit() = default;

void DelayedDenseUnit::prepare() {
  const bool finite = std::ranges::all_of(weights_, [](float w) { return std::isfinite(w); });
  const bool negative_zero_bias =
      bias_ && std::ranges::any_of(*bias_, [](float b) { return b == 0.0f && std::signbit(b); });
  skip_zero_inputs_ = finite && !negative_zero_bias;
}

std::string DelayedDenseUnit::summary() const {
  return std::format("Dense({}\u2192{},delays\u2264{})", inputs_, outputs_, history_ - 1);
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
  state->history.assign(inputs_ * history_, 0.0f);
  state->heard.assign(inputs_, 0);
  return state;
}

void DelayedDenseUnit::run(LayerState* state, Block& block) const {
  State& s = static_cast<State&>(*state);
  const std::uint64_t mask = history_ - 1;
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> a = block.in[r];
    const std::uint64_t t = s.step++;
    const std::size_t n = std::min<std::size_t>(a.size(), inputs_);
    for (std::size_t i = 0; i < n; ++i) {
      s.history[i * history_ + (t & mask)] = a[i];
      if (a[i] != 0.0f) s.heard[i] = t + 1;  // a NaN is not zero either
    }
    // Inputs whose every value in reach is +-0.0 add nothing that changes a bit (when skipping
    // is safe at all): they are left out.
    std::vector<float>& out = block.out[r];
    out.resize(outputs_);
    std::uint64_t active = 0;
    for (std::size_t o = 0; o < outputs_; ++o) {
      const float* const w = weights_.data() + o * inputs_;
      const std::uint16_t* const d = delays_.data() + o * inputs_;
      float sum = -0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        if (skip_zero_inputs_ && s.heard[i] + d[i] <= t) continue;
        const float x = d[i] > t ? 0.0f : s.history[i * history_ + ((t - d[i]) & mask)];
        sum = sum + w[i] * x;
        active += x > 0.5f ? 1 : 0;
      }
      out[o] = sum + (bias_ ? (*bias_)[o] : 0.0f);
    }
    block.stats.synaptic_ops += active;
  }
}

std::uint64_t DelayedDenseUnit::step_cost(LayerShape) const {
  return saturating_add(saturating_mul(inputs_, outputs_), outputs_);
}

std::uint64_t DelayedDenseUnit::sample_bytes(LayerShape, std::uint64_t block) const {
  const std::uint64_t state = saturating_add(saturating_product({inputs_, history_, sizeof(float)}),
                                             saturating_mul(inputs_, sizeof(std::uint64_t)));
  return saturating_add(state, saturating_product({block, outputs_, sizeof(float)}));
}

}  // namespace kovarine::sim
