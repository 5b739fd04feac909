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

}  // namespace

// The sums of a sample's next `ring_` steps: step t's at (t mod ring_) * outputs, each begun at
// -0.0 and added to as inputs are sent that reach it.
class DelayedDenseUnit::State : public LayerState {
 public:
  std::vector<float> ring;
  std::uint64_t step = 0;

  std::size_t held_bytes() const override { return ring.capacity() * sizeof(float); }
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

  bool by_input = outputs_ > 0;
  for (std::size_t o = 1; o < outputs_ && by_input; ++o) {
    by_input = std::equal(delays_.begin(), delays_.begin() + static_cast<std::ptrdiff_t>(inputs_),
                          delays_.begin() + static_cast<std::ptrdiff_t>(o * inputs_));
  }
  if (by_input) {
    input_delay_.assign(delays_.begin(), delays_.begin() + static_cast<std::ptrdiff_t>(inputs_));
    columns_.emplace(std::span<const float>(weights_), std::nullopt, inputs_, outputs_);
    columns_->prepare();
    return;
  }
  weights_by_input_.resize(inputs_ * outputs_);
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (std::size_t i = 0; i < inputs_; ++i) {
      weights_by_input_[i * outputs_ + o] = weights_[o * inputs_ + i];
    }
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
  to_rest(*state);
  return state;
}

void DelayedDenseUnit::to_rest(LayerState& state) const {
  State& s = static_cast<State&>(state);
  s.ring.assign(ring_ * outputs_, -0.0f);
  s.step = 0;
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
  if (columns_) {
    active = add_by_delay(block, window.data());
  } else {
    std::vector<std::uint32_t>& positions = block.scratch.positions;
    if (positions.size() < inputs_ + kScanSlack) positions.resize(inputs_ + kScanSlack);
    for (std::size_t r = 0; r < count; ++r) {
      const std::span<const float> a = block.in[r];
      float* const sums = window.data() + r * outputs_;  // this step's; later steps' after it
      const std::size_t n = std::min<std::size_t>(a.size(), inputs_);
      // Values of +-0.0 add nothing that changes a bit (when skipping is safe at all).
      const Scan scan =
          block.kernels.scan_inputs(a.data(), n, !skip_zero_inputs_, positions.data());
      active += scan.active;
      for (std::size_t listed = 0; listed < scan.listed; ++listed) {
        const std::size_t i = positions[listed];
        const float x = a[i];
        const float* const w = weights_by_input_.data() + i * outputs_;
        const std::uint32_t* const reach = reach_by_input_.data() + i * outputs_;
        if (x == 1.0f) {  // w * 1.0 is w
          for (std::size_t o = 0; o < outputs_; ++o) sums[reach[o]] = sums[reach[o]] + w[o];
        } else {
          for (std::size_t o = 0; o < outputs_; ++o) sums[reach[o]] = sums[reach[o]] + w[o] * x;
        }
      }
    }
  }
  // Every step of the block has had all that reaches it.
  for (std::size_t r = 0; r < count; ++r) {
    const float* const sums = window.data() + r * outputs_;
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

std::uint64_t DelayedDenseUnit::add_by_delay(Block& block, float* window) const {
  const std::size_t count = block.in.size();
  const std::size_t room = inputs_ + kScanSlack;
  BlockScratch& scratch = block.scratch;
  if (scratch.positions.size() < count * room) scratch.positions.resize(count * room);
  std::vector<ListedRow>& sent = scratch.sent;  // each step's listed inputs
  sent.resize(count);
  std::uint64_t active = 0;
  bool ones = true;
  for (std::size_t r = 0; r < count; ++r) {
    const std::span<const float> a = block.in[r];
    const std::size_t n = std::min<std::size_t>(a.size(), inputs_);
    std::uint32_t* const positions = scratch.positions.data() + r * room;
    // Values of +-0.0 add nothing that changes a bit (when skipping is safe at all).
    const Scan scan = block.kernels.scan_inputs(a.data(), n, !skip_zero_inputs_, positions);
    active += scan.active;
    ones = ones && scan.ones;
    sent[r] = {positions, scan.listed, scan.ones, a.data(), window + r * outputs_};
  }
  // Lists of inputs that reach one step's sums, each in the order those sums add them: by the
  // step each input was sent, then by input. Spikes' lists run across the block's steps, so
  // that the sums of a step are visited once; other values are read from their own step's row,
  // and their lists keep to it.
  std::vector<std::size_t>& starts = scratch.delay_starts;
  std::vector<std::uint32_t>& sorted = scratch.by_delay;
  std::vector<ListedRow>& reach = scratch.listed;
  reach.clear();
  const auto list = [&](std::size_t first, std::size_t rows) {
    const std::size_t steps = rows + ring_;  // the steps their inputs reach
    starts.assign(steps + 1, 0);
    for (std::size_t r = first; r < first + rows; ++r) {
      for (std::size_t l = 0; l < sent[r].count; ++l) {
        ++starts[r - first + input_delay_[sent[r].positions[l]] + 1];
      }
    }
    for (std::size_t t = 0; t < steps; ++t) starts[t + 1] += starts[t] + 1;  // + its end mark
    const std::size_t base = sorted.size();
    sorted.resize(base + starts[steps]);
    for (std::size_t t = 0; t < steps; ++t) {
      const std::size_t listed = starts[t + 1] - starts[t] - 1;
      sorted[base + starts[t + 1] - 1] = kEndOfList;
      if (listed > 0) {
        reach.push_back({sorted.data() + base + starts[t], listed, sent[first].ones, sent[first].a,
                         window + (first + t) * outputs_});
      }
    }
    for (std::size_t r = first; r < first + rows; ++r) {
      for (std::size_t l = 0; l < sent[r].count; ++l) {
        const std::uint32_t i = sent[r].positions[l];
        sorted[base + starts[r - first + input_delay_[i]]++] = i;
      }
    }
  };
  sorted.clear();
  if (ones) {
    std::size_t listed = 0;
    for (const ListedRow& row : sent) listed += row.count;
    sorted.reserve(listed + count + ring_);
    list(0, count);
  } else {
    // Each step's own lists point into `sorted`: room for all of them first.
    std::size_t room_needed = 0;
    for (std::size_t r = 0; r < count; ++r) room_needed += sent[r].count + 1 + ring_;
    sorted.reserve(room_needed);
    for (std::size_t r = 0; r < count; ++r) list(r, 1);
  }
  block.kernels.dense_add_rows(columns_->kernel_weights(), reach.data(), reach.size());
  return active;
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
