// The update of the plain leaky neurons (no synapse or a decaying current, either way round, a
// multiplying membrane, one spike a step) in one pass over the neurons: every value of a neuron
// goes from its loads to its stores in registers, where the stages write and read back each
// intermediate array (W1 at 2 % from events: the whole run 1.1 times faster). Each neuron's
// operations are the stages', in their order, so the bits are theirs.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "sim/kernels.hpp"
#include "sim/units/neuron_unit.hpp"

namespace kovarine::sim {

// The resets the one pass covers: within the step, or owed to the next one for a subtracting
// reset.
enum class OnePassReset : std::uint8_t {
  None,
  Subtract,
  ToValue,
  ZeroByProduct,
  DeferredSubtract,
  CheckedSubtract,
};

struct OnePass {
  Synapse synapse;
  Rounding rounding;
  Fire fire;
  OnePassReset reset;
  bool uniform;  // every parameter has one value for every neuron (bit for bit)
};

// A parameter as the one pass reads it: by neuron, or one value for all.
template <bool kUniform>
struct OnePassParameter {
  const float* values;
  float value;
  explicit OnePassParameter(std::span<const float> all)
      : values(all.data()), value(all.empty() ? 0.0f : all.front()) {}
  [[gnu::always_inline]] float operator[](std::size_t k) const {
    if constexpr (kUniform) {
      return value;
    } else {
      return values[k];
    }
  }
};

// The one pass of the layer's switches, if they are among those it covers, at `level` (a fused
// update needs the machine's fused multiply-add, which the baseline level leaves to a kernel).
// `uniform`: every parameter array has one value for every neuron.
inline std::optional<OnePass> one_pass_of(const NeuronParameters& p, bool uniform, Level level) {
  // (A current added, then decayed, is rounded separately: the format has no fused form of it.)
  const bool plain = (p.synapse == Synapse::None || p.synapse == Synapse::DecayAdd ||
                      (p.synapse == Synapse::AddDecay && p.rounding == Rounding::Separate)) &&
                     p.membrane == Membrane::Multiply && p.fire != Fire::Never &&
                     p.spikes == SpikeCount::Single && p.output == NeuronOutput::Spikes &&
                     p.recurrence == Recurrence::None && p.bias.empty() && p.v_min.empty() &&
                     p.spike_scale.empty() &&
                     (p.rounding == Rounding::Separate || level != Level::Baseline);
  if (!plain) return std::nullopt;
  std::optional<OnePassReset> reset;
  if (p.reset_timing == ResetTiming::SameStep) {
    switch (p.reset) {
      case Reset::None:
        reset = OnePassReset::None;
        break;
      case Reset::Subtract:
        reset = OnePassReset::Subtract;
        break;
      case Reset::ToValue:
        reset = OnePassReset::ToValue;
        break;
      case Reset::ZeroByProduct:
        reset = OnePassReset::ZeroByProduct;
        break;
      default:
        break;
    }
  } else if (p.reset == Reset::Subtract) {
    reset = p.reset_timing == ResetTiming::Deferred ? OnePassReset::DeferredSubtract
                                                    : OnePassReset::CheckedSubtract;
  }
  if (!reset) return std::nullopt;
  return OnePass{p.synapse, p.rounding, p.fire, *reset, uniform};
}

// One step of neurons [0, m): from input x, the current i and potential v (updated in place)
// to the spikes n, each 1.0 or 0.0, or 1 or 0 as a byte (where only their positions are read: a
// quarter of the stores, and of the reads to list them).
template <Synapse kSynapse, Rounding kRounding, Fire kFire, OnePassReset kReset, bool kUniform,
          class Spike>
[[gnu::always_inline]] inline void one_pass_step(const NeuronParameters& p,
                                                 const float* __restrict x, float* __restrict i,
                                                 float* __restrict v, Spike* __restrict n,
                                                 std::size_t m) {
  constexpr bool kPending =
      kReset == OnePassReset::DeferredSubtract || kReset == OnePassReset::CheckedSubtract;
  const OnePassParameter<kUniform> a(p.syn_decay), d(p.decay), threshold(p.threshold),
      q(p.subtract), reset_to(p.v_reset);
  // A choice of comparison inside the loop made it 8 % slower.
  const auto fires = [] [[gnu::always_inline]] (float value, float t) {
    return kFire == Fire::AtOrAbove ? value >= t : value > t;
  };
  const auto multiply_add = [] [[gnu::always_inline]] (float f, float s, float t) {
    if constexpr (kRounding == Rounding::Fused) {
      return std::fma(f, s, t);
    } else {
      return f * s + t;
    }
  };
  // Without it GCC's vectoriser gives up on checking that these arrays do not overlap (clang,
  // which builds only the sanitised and fuzzing builds, checks them itself).
#if !defined(__clang__)
#pragma GCC ivdep
#endif
  for (std::size_t k = 0; k < m; ++k) {
    const float t = threshold[k];
    float owed = 0.0f;
    if constexpr (kPending) owed = fires(v[k], t) ? 1.0f : 0.0f;
    float u = x[k];
    if constexpr (kSynapse == Synapse::DecayAdd) {
      u = multiply_add(a[k], i[k], u);
      i[k] = u;
    } else if constexpr (kSynapse == Synapse::AddDecay) {
      u = a[k] * (i[k] + u);
      i[k] = u;
    }
    float h = multiply_add(d[k], v[k], u);
    if constexpr (kPending) h = h - owed * q[k];
    const bool fired = fires(h, t);
    const float spike = fired ? 1.0f : 0.0f;
    if constexpr (std::is_same_v<Spike, float>) {
      n[k] = spike;
    } else {
      n[k] = fired;
    }
    if constexpr (kReset == OnePassReset::Subtract) {
      v[k] = h - spike * q[k];
    } else if constexpr (kReset == OnePassReset::ToValue) {
      v[k] = spike > 0.0f ? reset_to[k] : h;
    } else if constexpr (kReset == OnePassReset::ZeroByProduct) {
      v[k] = h * (1.0f - spike);
    } else if constexpr (kReset == OnePassReset::CheckedSubtract) {
      v[k] = h - (spike - owed) * q[k];
    } else {
      v[k] = h;
    }
  }
}

template <Synapse kSynapse, Rounding kRounding, Fire kFire, bool kUniform, class Spike>
[[gnu::always_inline]] inline void one_pass_step(OnePassReset reset, const NeuronParameters& p,
                                                 const float* x, float* i, float* v, Spike* n,
                                                 std::size_t m) {
  switch (reset) {
    case OnePassReset::None:
      return one_pass_step<kSynapse, kRounding, kFire, OnePassReset::None, kUniform, Spike>(
          p, x, i, v, n, m);
    case OnePassReset::Subtract:
      return one_pass_step<kSynapse, kRounding, kFire, OnePassReset::Subtract, kUniform, Spike>(
          p, x, i, v, n, m);
    case OnePassReset::ToValue:
      return one_pass_step<kSynapse, kRounding, kFire, OnePassReset::ToValue, kUniform, Spike>(
          p, x, i, v, n, m);
    case OnePassReset::ZeroByProduct:
      return one_pass_step<kSynapse, kRounding, kFire, OnePassReset::ZeroByProduct, kUniform,
                           Spike>(p, x, i, v, n, m);
    case OnePassReset::DeferredSubtract:
      return one_pass_step<kSynapse, kRounding, kFire, OnePassReset::DeferredSubtract, kUniform,
                           Spike>(p, x, i, v, n, m);
    case OnePassReset::CheckedSubtract:
      return one_pass_step<kSynapse, kRounding, kFire, OnePassReset::CheckedSubtract, kUniform,
                           Spike>(p, x, i, v, n, m);
  }
}

template <Synapse kSynapse, Rounding kRounding, Fire kFire, class Spike>
[[gnu::always_inline]] inline void one_pass_step(const OnePass& pass, const NeuronParameters& p,
                                                 const float* x, float* i, float* v, Spike* n,
                                                 std::size_t m) {
  if (pass.uniform)
    return one_pass_step<kSynapse, kRounding, kFire, true, Spike>(pass.reset, p, x, i, v, n, m);
  return one_pass_step<kSynapse, kRounding, kFire, false, Spike>(pass.reset, p, x, i, v, n, m);
}

template <Synapse kSynapse, Rounding kRounding, class Spike>
[[gnu::always_inline]] inline void one_pass_step(const OnePass& pass, const NeuronParameters& p,
                                                 const float* x, float* i, float* v, Spike* n,
                                                 std::size_t m) {
  if (pass.fire == Fire::AtOrAbove) {
    return one_pass_step<kSynapse, kRounding, Fire::AtOrAbove, Spike>(pass, p, x, i, v, n, m);
  }
  return one_pass_step<kSynapse, kRounding, Fire::Above, Spike>(pass, p, x, i, v, n, m);
}

// One step of the layer whose one pass is `pass` (one_pass_of).
template <class Spike>
[[gnu::always_inline]] inline void one_pass_step(const OnePass& pass, const NeuronParameters& p,
                                                 const float* x, float* i, float* v, Spike* n,
                                                 std::size_t m) {
  const bool fused = pass.rounding == Rounding::Fused;
  switch (pass.synapse) {
    case Synapse::DecayAdd:
      if (fused)
        return one_pass_step<Synapse::DecayAdd, Rounding::Fused, Spike>(pass, p, x, i, v, n, m);
      return one_pass_step<Synapse::DecayAdd, Rounding::Separate, Spike>(pass, p, x, i, v, n, m);
    case Synapse::AddDecay:  // rounded separately (one_pass_of)
      return one_pass_step<Synapse::AddDecay, Rounding::Separate, Spike>(pass, p, x, i, v, n, m);
    default:
      if (fused)
        return one_pass_step<Synapse::None, Rounding::Fused, Spike>(pass, p, x, i, v, n, m);
      return one_pass_step<Synapse::None, Rounding::Separate, Spike>(pass, p, x, i, v, n, m);
  }
}

}  // namespace kovarine::sim
