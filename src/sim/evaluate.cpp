#include "sim/evaluate.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "sim/lif.hpp"

namespace kovarine::sim {
namespace {

std::size_t count_active(std::span<const float> values) {
  // Above 0.5 counts as active; a NaN does not.
  return static_cast<std::size_t>(std::ranges::count_if(values, [](float v) { return v > 0.5f; }));
}

// result[j] = (w[j][0] * a[0] + w[j][1] * a[1] + ...) + bias[j], each product and each sum
// rounded to binary32 in that order, the sum starting from -0.0. The loop over j is the inner
// one so that it vectorises without reordering any single sum.
void dense_forward(const DenseLayer& layer, std::span<const float> by_input,
                   std::span<const float> a, std::vector<float>& result) {
  const std::size_t outputs = layer.out_features;
  const std::size_t inputs = std::min<std::size_t>(a.size(), layer.in_features);
  result.assign(outputs, -0.0f);
  float* const d = result.data();
  for (std::size_t k = 0; k < inputs; ++k) {
    const float ak = a[k];
    const float* const w = by_input.data() + k * outputs;
    for (std::size_t j = 0; j < outputs; ++j) d[j] = d[j] + w[j] * ak;
  }
  if (layer.bias) {
    const float* const b = layer.bias->data();
    for (std::size_t j = 0; j < outputs; ++j) d[j] = d[j] + b[j];
  } else {
    for (std::size_t j = 0; j < outputs; ++j) d[j] = d[j] + 0.0f;
  }
}

}  // namespace

Network::Network(const ResolvedModel& model) : model_(&model), by_input_(model.layers.size()) {
  for (std::size_t p = 0; p < model.layers.size(); ++p) {
    const auto* dense = std::get_if<DenseLayer>(&model.layers[p]);
    if (dense == nullptr) continue;
    const std::size_t inputs = dense->in_features;
    const std::size_t outputs = dense->out_features;
    std::vector<float>& t = by_input_[p];
    t.resize(dense->weights.size());
    for (std::size_t j = 0; j < outputs; ++j) {
      for (std::size_t k = 0; k < inputs; ++k) t[k * outputs + j] = dense->weights[j * inputs + k];
    }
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
  result.output.row_starts.reserve(steps + 1);
  for (std::size_t t = 0; t < steps; ++t) {
    std::span<const float> activation = batch.row(sample, t);
    for (std::size_t p = 0; p < layers.size(); ++p) {
      std::vector<float>& out = buffers[next];
      if (const auto* dense = std::get_if<DenseLayer>(&layers[p])) {
        result.stats.synaptic_ops += count_active(activation) * dense->out_features;
        dense_forward(*dense, network.weights_by_input(p), activation, out);
      } else if (const auto* lif = std::get_if<LifLayer>(&layers[p])) {
        if (!states[p]) states[p] = LifState::zeros(activation.size(), lif->alpha_syn.has_value());
        step(*states[p], *lif, activation, out);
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
