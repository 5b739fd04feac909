#include "sim/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "sim/lif.hpp"

namespace kovarine::sim {
namespace {

std::size_t count_active(std::span<const float> values) {
  // Above 0.5 counts as active; a NaN does not.
  return static_cast<std::size_t>(std::ranges::count_if(values, [](float v) { return v > 0.5f; }));
}

// result[j] = (w[j][0] * a[0] + w[j][1] * a[1] + ...) + bias[j] (+0.0 without a bias), the sum
// starting from -0.0 and running over the inputs in order.
// `nonzero` is scratch space for the positions of the inputs that are not zero.
void dense_forward(const DenseLayer& layer, const Network::DenseKernel& kernel,
                   const Kernels& kernels, std::span<const float> a, std::vector<float>& result,
                   std::vector<std::uint32_t>& nonzero) {
  const std::size_t outputs = layer.out_features;
  const std::size_t inputs = std::min<std::size_t>(a.size(), layer.in_features);
  result.assign(outputs, -0.0f);
  float* const d = result.data();
  const float* const by_input = kernel.by_input.data();
  if (kernel.skip_zero_inputs) {
    // Spike inputs are mostly 0.0, and otherwise mostly 1.0 (whose products are the weights).
    nonzero.resize(inputs);
    std::size_t count = 0;
    for (std::size_t k = 0; k < inputs; ++k) {
      nonzero[count] = static_cast<std::uint32_t>(k);
      count += a[k] != 0.0f ? 1 : 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t k = nonzero[i];
      const float* const w = by_input + k * outputs;
      if (a[k] == 1.0f) {
        kernels.add_column(d, w, outputs);
      } else {
        kernels.add_scaled_column(d, w, a[k], outputs);
      }
    }
  } else {
    for (std::size_t k = 0; k < inputs; ++k) {
      kernels.add_scaled_column(d, by_input + k * outputs, a[k], outputs);
    }
  }
  if (layer.bias) {
    kernels.add_column(d, layer.bias->data(), outputs);
  } else {
    for (std::size_t j = 0; j < outputs; ++j) d[j] = d[j] + 0.0f;
  }
}

}  // namespace

Network::Network(const ResolvedModel& model, const Kernels& kernels)
    : model_(&model), kernels_(&kernels), dense_(model.layers.size()) {
  for (std::size_t p = 0; p < model.layers.size(); ++p) {
    const auto* dense = std::get_if<DenseLayer>(&model.layers[p]);
    if (dense == nullptr) continue;
    const std::size_t inputs = dense->in_features;
    const std::size_t outputs = dense->out_features;
    DenseKernel& kernel = dense_[p];
    kernel.by_input.resize(dense->weights.size());
    for (std::size_t j = 0; j < outputs; ++j) {
      for (std::size_t k = 0; k < inputs; ++k) {
        kernel.by_input[k * outputs + j] = dense->weights[j * inputs + k];
      }
    }
    const bool finite =
        std::ranges::all_of(dense->weights, [](float w) { return std::isfinite(w); });
    const bool negative_zero_bias = dense->bias && std::ranges::any_of(*dense->bias, [](float b) {
                                      return b == 0.0f && std::signbit(b);
                                    });
    kernel.skip_zero_inputs = finite && !negative_zero_bias;
  }
}

SampleResult evaluate_sample(const Network& network, const SpikeBatch& batch, std::size_t sample) {
  SampleResult result;
  const std::size_t steps = batch.row_count(sample);
  if (steps == 0) return result;
  const auto& layers = network.model().layers;
  std::vector<std::optional<LifState>> states(layers.size());
  // Activations alternate between two buffers: a layer reads one and writes the other.
  std::vector<float> buffers[2];
  int next = 0;
  std::vector<std::uint32_t> nonzero;
  result.output.row_starts.reserve(steps + 1);
  for (std::size_t t = 0; t < steps; ++t) {
    std::span<const float> activation = batch.row(sample, t);
    for (std::size_t p = 0; p < layers.size(); ++p) {
      std::vector<float>& out = buffers[next];
      if (const auto* dense = std::get_if<DenseLayer>(&layers[p])) {
        result.stats.synaptic_ops += count_active(activation) * dense->out_features;
        dense_forward(*dense, network.dense(p), network.kernels(), activation, out, nonzero);
      } else if (const auto* lif = std::get_if<LifLayer>(&layers[p])) {
        if (!states[p]) states[p] = LifState::zeros(activation.size(), lif->alpha_syn.has_value());
        step(*states[p], *lif, activation, out, network.kernels());
        result.stats.total_spikes += count_active(out);
      } else {
        continue;  // flatten and conv2d pass the vector on unchanged
      }
      activation = out;
      next ^= 1;
    }
    result.output.append_row(activation);
  }
  return result;
}

}  // namespace kovarine::sim
