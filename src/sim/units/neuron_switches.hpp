// The texts of the neuron family's switches, as model documents and the Graph IR write them:
// one table per switch, in the order of its enumeration.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "sim/units/neuron_unit.hpp"

namespace kovarine::sim {

template <class Switch>
struct SwitchTexts;

#define KOVARINE_SWITCH_TEXTS(Switch, key_text, ...)                              \
  template <>                                                                     \
  struct SwitchTexts<Switch> {                                                    \
    static constexpr std::string_view key = key_text;                             \
    static constexpr auto texts = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

KOVARINE_SWITCH_TEXTS(Synapse, "synapse", "none", "decay_add", "add_decay", "add_use_euler")
KOVARINE_SWITCH_TEXTS(Membrane, "membrane", "multiply", "multiply_gain", "euler_leak",
                      "euler_input", "euler_decay_input", "euler_decay_state")
KOVARINE_SWITCH_TEXTS(Rounding, "rounding", "separate", "fused")
KOVARINE_SWITCH_TEXTS(FactorOp, "factor_op", "multiply", "divide")
KOVARINE_SWITCH_TEXTS(Fire, "fire", "above", "at_or_above", "never")
KOVARINE_SWITCH_TEXTS(SpikeCount, "spikes", "single", "count")
KOVARINE_SWITCH_TEXTS(Reset, "reset", "none", "to_value", "subtract", "zero_by_product",
                      "zero_stored", "zero_integrated")
KOVARINE_SWITCH_TEXTS(ResetTiming, "reset_timing", "same_step", "deferred", "checked")
KOVARINE_SWITCH_TEXTS(NeuronOutput, "output", "spikes", "membrane")
KOVARINE_SWITCH_TEXTS(Recurrence, "recurrence", "none", "all_to_all", "one_to_one")
KOVARINE_SWITCH_TEXTS(RecurrentInto, "recurrent_into", "after_input", "with_input")

#undef KOVARINE_SWITCH_TEXTS

template <class Switch>
constexpr std::string_view switch_text(Switch value) {
  return SwitchTexts<Switch>::texts[static_cast<std::size_t>(value)];
}

template <class Switch>
constexpr std::optional<Switch> switch_from_text(std::string_view text) {
  const auto& texts = SwitchTexts<Switch>::texts;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (texts[k] == text) return static_cast<Switch>(k);
  }
  return std::nullopt;
}

}  // namespace kovarine::sim
