#include "sim/lif.hpp"

#include <algorithm>
#include <cmath>

namespace kovarine::sim {

LifState LifState::zeros(std::size_t n, bool with_synaptic_current) {
  LifState state;
  state.v_mem.assign(n, 0.0f);
  if (with_synaptic_current) state.i_syn.emplace(n, 0.0f);
  return state;
}

void step(LifState& state, const LifLayer& layer, std::span<const float> x,
          std::vector<float>& spikes) {
  std::size_t m = std::min(x.size(), state.v_mem.size());
  if (state.i_syn) m = std::min(m, state.i_syn->size());
  spikes.resize(m);
  const float alpha = layer.alpha;
  const float threshold = layer.threshold;
  float* const v_mem = state.v_mem.data();
  float* const i_syn = state.i_syn ? state.i_syn->data() : nullptr;
  const float alpha_syn = layer.alpha_syn.value_or(0.0f);
  const bool subtract = layer.reset == ResetMode::Subtract;
  for (std::size_t k = 0; k < m; ++k) {
    // Integrate with true fused multiply-adds (one rounding each): a separate multiply and add
    // would move spikes that land exactly on the threshold.
    float v;
    if (i_syn != nullptr) {
      const float i = std::fma(alpha_syn, i_syn[k], x[k]);
      i_syn[k] = i;
      v = std::fma(alpha, v_mem[k], i);
    } else {
      v = std::fma(alpha, v_mem[k], x[k]);
    }
    // Ordered comparison: a NaN potential or threshold never fires.
    const float s = v >= threshold ? 1.0f : 0.0f;
    // Both resets are formulas applied to every neuron; the product is rounded before the
    // subtraction (the build never contracts them), and v * 0 keeps the sign of v.
    v = subtract ? v - threshold * s : v * (1.0f - s);
    v_mem[k] = v;
    spikes[k] = s;
  }
}

}  // namespace kovarine::sim
