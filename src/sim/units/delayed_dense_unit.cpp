#include "sim/units/delayed_dense_unit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <format>

#include "common/saturating.hpp"

namespace kovarine::sim {
namespace {

// A synapse's sum is found by a 32-bit distance.
constexpr std::uint64_t kMaxReach = std::uint64_t{1} << 32;

constexpr std::uint64_t kScanSlack = 16;  // positions the input scan may write past its count

}  // namespace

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
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (std::size_t i = 0; i < inputs_; ++i) {
      weights_by_input_[i * outputs_ + o] = weights_[o * inputs_ + i];
    }
  }
  bool by_input = true;
  for (std::size_t o = 1; o < outputs_ && by_input; ++o) {
    by_input = std::equal(delays_.begin(), delays_.begin() + static_cast<std::ptrdiff_t>(inputs_),
                          delays_.begin() + static_cast<std::ptrdiff_t>(o * inputs_));
  }
  if (by_input) {
    input_reach_.resize(inputs_);
    for (std::size_t i = 0; i < inputs_; ++i) input_reach_[i] = delays_[i] * outputs_;
    return;
  }
  reach_by_input_.resize(inputs_ * outputs_);
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (std::size_t i = 0; i < inputs_; ++i) {
      reach_by_input_[i * outputs_ + o] =
          static_cast<std::uint32_t>(delays_[o * inputs_ + i] * outputs_ + o);
    }
  }
}

std::optional<std::string> DelayedDenseUnit::beyond_limits(std::size_t position) const {
  const std::uint64_t kept = saturating_mul(ring_, outputs_);
  if (kept <= kMaxReach) return std::nullopt;
  return std::format(
      "cannot simulate layer {}: its delays keep {} sums per sample, at most {} are supported",
      position, kept, kMaxReach);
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
  const std::size_t count = block.in.size();
  // The sums of the block's steps and of the ring's steps after them, one after the other: the
  // ring's (t0 .. t0 + ring − 1) first, then -0.0 for the steps no input has reached yet.
  std::vector<float>& window = block.scratch.sums;
  window.resize((count + ring_) * outputs_);
  const std::uint64_t t0 = s.step;
  for (std::uint64_t k = 0; k < ring_; ++k) {
    const float* const slot = s.ring.data() + ((t0 + k) & mask) * outputs_;
    std::copy(slot, slot + outputs_, window.data() + k * outputs_);
  }
  std::fill(window.begin() + static_cast<std::ptrdiff_t>(ring_ * outputs_), window.end(), -0.0f);
  std::uint64_t active = 0;
  std::vector<std::uint32_t>& positions = block.scratch.positions;
  if (positions.size() < inputs_ + kScanSlack) positions.resize(inputs_ + kScanSlack);
  for (std::size_t r = 0; r < count; ++r) {
    const std::span<const float> a = block.in[r];
    float* const sums = window.data() + r * outputs_;  // this step's; later steps' after it
    const std::size_t n = std::min<std::size_t>(a.size(), inputs_);
    // Values of +-0.0 add nothing that changes a bit (when skipping is safe at all).
    const Scan scan = block.kernels.scan_inputs(a.data(), n, !skip_zero_inputs_, positions.data());
    active += scan.active;
    for (std::size_t listed = 0; listed < scan.listed; ++listed) {
      const std::size_t i = positions[listed];
      const float x = a[i];
      const float* __restrict const w = weights_by_input_.data() + i * outputs_;
      if (!input_reach_.empty()) {
        float* __restrict const reached = sums + input_reach_[i];
        if (x == 1.0f) {
          for (std::size_t o = 0; o < outputs_; ++o) reached[o] = reached[o] + w[o];
        } else {
          for (std::size_t o = 0; o < outputs_; ++o) reached[o] = reached[o] + w[o] * x;
        }
        continue;
      }
      const std::uint32_t* const reach = reach_by_input_.data() + i * outputs_;
      if (x == 1.0f) {  // w * 1.0 is w
        for (std::size_t o = 0; o < outputs_; ++o) sums[reach[o]] = sums[reach[o]] + w[o];
      } else {
        for (std::size_t o = 0; o < outputs_; ++o) sums[reach[o]] = sums[reach[o]] + w[o] * x;
      }
    }
    std::vector<float>& out = block.out[r];
    out.resize(outputs_);
    for (std::size_t o = 0; o < outputs_; ++o) out[o] = sums[o] + (bias_ ? (*bias_)[o] : 0.0f);
  }
  // The steps after the block go back to the ring.
  for (std::uint64_t k = 0; k < ring_; ++k) {
    const float* const from = window.data() + (count + k) * outputs_;
    std::copy(from, from + outputs_, s.ring.data() + ((t0 + count + k) & mask) * outputs_);
  }
  s.step = t0 + count;
  block.stats.synaptic_ops += active * outputs_;
}

std::uint64_t DelayedDenseUnit::step_cost(LayerShape) const {
  return saturating_add(saturating_mul(inputs_, outputs_), outputs_);
}

std::uint64_t DelayedDenseUnit::sample_bytes(LayerShape, std::uint64_t block) const {
  return saturating_product({saturating_add(ring_, block), outputs_, sizeof(float)});
}

std::uint64_t DelayedDenseUnit::prepared_bytes() const {
  return saturating_product({inputs_, outputs_, sizeof(float) + sizeof(std::uint32_t)});
}

std::uint64_t DelayedDenseUnit::scratch_bytes(LayerShape, std::uint64_t block) const {
  return saturating_add(saturating_product({saturating_add(ring_, block), outputs_, sizeof(float)}),
                        saturating_mul(saturating_add(inputs_, kScanSlack), sizeof(std::uint32_t)));
}

}  // namespace kovarine::sim
