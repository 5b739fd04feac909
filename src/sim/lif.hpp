// Leaky integrate-and-fire neurons: the state one LIF layer keeps for one sample, and the
// bit-exact update of one time step.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "sim/kernels.hpp"
#include "sim/model.hpp"

namespace kovarine::sim {

struct LifState {
  std::vector<float> v_mem;                 // membrane potential per neuron
  std::optional<std::vector<float>> i_syn;  // synaptic current, when the layer has alpha_syn

  static LifState zeros(std::size_t n, bool with_synaptic_current);
};

// The constants of a layer's step, as its kernel reads them; made once per run.
LifParameters lif_parameters(const LifLayer& layer);

// One time step for the first min(len(x), len(v_mem), len(i_syn)) neurons: updates `state` and
// writes one spike (0.0 or 1.0) per neuron processed into `spikes`, which it resizes. Returns
// the number of spikes.
// `kernels` picks the instruction set; every choice gives the same bits.
std::size_t step(LifState& state, const LifParameters& parameters, std::span<const float> x,
                 std::vector<float>& spikes, const Kernels& kernels = sim::kernels());

}  // namespace kovarine::sim
