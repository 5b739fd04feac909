/*
 * Sets up a LIF layer's state and constants, then trims each time step to the shortest vector and
 * hands raw pointers to the chosen kernel, which updates the state in place.
 */
#include "sim/lif.hpp"

#include <algorithm>

namespace kovarine::sim {

LifState LifState::zeros(std::size_t n, bool with_synaptic_current) {
  LifState state;
  state.v_mem.assign(n, 0.0f);
  if (with_synaptic_current) state.i_syn.emplace(n, 0.0f);
  return state;
}

LifParameters lif_parameters(const LifLayer& layer) {
  return {layer.alpha, layer.alpha_syn.value_or(0.0f), layer.threshold,
          layer.reset == ResetMode::Subtract};
}

std::size_t step(LifState& state, const LifParameters& parameters, std::span<const float> x,
                 std::vector<float>& spikes, const Kernels& kernels) {
  std::size_t m = std::min(x.size(), state.v_mem.size());
  if (state.i_syn) m = std::min(m, state.i_syn->size());
  spikes.resize(m);
  // A null i_syn means no synaptic current, so the 0.0 standing in for alpha_syn goes unread.
  return kernels.lif_step(state.v_mem.data(), state.i_syn ? state.i_syn->data() : nullptr, x.data(),
                          spikes.data(), m, parameters);
}

}  // namespace kovarine::sim
