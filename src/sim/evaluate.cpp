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
// starting from -0.0 and running over the inputs in order. Returns the number of active inputs
// (over all of `a`). `positions` is scratch space.
std::size_t dense_forward(const Network::DenseStep& dense, const Kernels& kernels,
                          std::span<const float> a, std::vector<float>& result,
                          std::vector<std::uint32_t>& positions) {
  const DenseLayer& layer = *dense.layer;
  const std::size_t outputs = layer.out_features;
  const std::size_t inputs = std::min<std::size_t>(a.size(), layer.in_features);
  positions.resize(inputs + 16);  // the scan may write past the last position it lists
  std::size_t listed = 0;
  // Inputs of +-0.0 are left out where that changes no bit (spike inputs are mostly zeros).
  const std::size_t active =
      kernels.scan_inputs(a.data(), inputs, !dense.skip_zero_inputs, positions.data(), &listed) +
      count_active(a.subspan(inputs));
  result.assign(outputs, -0.0f);
  float* const d = result.data();
  kernels.accumulate(d, dense.by_input.data(), outputs, outputs, positions.data(), listed,
                     a.data());
  if (layer.bias) {
    kernels.add_column(d, layer.bias->data(), outputs);
  } else {
    for (std::size_t j = 0; j < outputs; ++j) d[j] = d[j] + 0.0f;
  }
  return active;
}

Network::Step prepare(const DenseLayer& dense) {
  const std::size_t inputs = dense.in_features;
  const std::size_t outputs = dense.out_features;
  Network::DenseStep step{&dense, std::vector<float>(dense.weights.size() + kColumnPadding), false};
  for (std::size_t j = 0; j < outputs; ++j) {
    for (std::size_t k = 0; k < inputs; ++k) {
      step.by_input[k * outputs + j] = dense.weights[j * inputs + k];
    }
  }
  const bool finite = std::ranges::all_of(dense.weights, [](float w) { return std::isfinite(w); });
  const bool negative_zero_bias = dense.bias && std::ranges::any_of(*dense.bias, [](float b) {
                                    return b == 0.0f && std::signbit(b);
                                  });
  step.skip_zero_inputs = finite && !negative_zero_bias;
  return step;
}

Network::Step prepare(const LifLayer& lif) {
  return Network::LifStep{lif_parameters(lif), lif.alpha_syn.has_value()};
}

Network::Step prepare(const Conv2dLayer&) { return Network::PassThrough{}; }
Network::Step prepare(const FlattenLayer&) { return Network::PassThrough{}; }

// What one sample's evaluation owns: a LIF state per layer position (made at the first step),
// the two activation buffers that layers alternate between, and the dense layers' scratch.
struct SampleState {
  explicit SampleState(std::size_t layers) : lif(layers) {}

  std::vector<std::optional<LifState>> lif;
  std::vector<float> buffers[2];
  int next = 0;
  std::vector<std::uint32_t> positions;
};

}  // namespace

Network::Network(const ResolvedModel& model, const Kernels& kernels)
    : model_(&model), kernels_(&kernels) {
  steps_.reserve(model.layers.size());
  for (const ResolvedLayer& layer : model.layers) {
    steps_.push_back(std::visit([](const auto& kind) { return prepare(kind); }, layer));
  }
}

SampleResult evaluate_sample(const Network& network, const SpikeBatch& batch, std::size_t sample,
                             const Recording* recording) {
  SampleResult result;
  const std::size_t steps = batch.row_count(sample);
  if (steps == 0) return result;
  const std::vector<Network::Step>& layers = network.steps();
  const Kernels& kernels = network.kernels();
  SampleState state(layers.size());
  const bool keep_rows = recording == nullptr || !recording->output;
  const bool record_layers = recording != nullptr && !recording->layers.empty();
  const bool record_potentials = recording != nullptr && !recording->potentials.empty();
  if (keep_rows) result.output.row_starts.reserve(steps + 1);
  for (std::size_t t = 0; t < steps; ++t) {
    if (recording != nullptr && recording->cancel != nullptr &&
        recording->cancel->load(std::memory_order_relaxed)) {
      return result;
    }
    std::span<const float> activation = batch.row(sample, t);
    // The input is read once, from memory: fetch the next row while this one is worked on.
    if (t + 1 < steps) {
      const std::span<const float> next = batch.row(sample, t + 1);
      for (std::size_t k = 0; k < next.size(); k += 16) __builtin_prefetch(next.data() + k, 0, 1);
    }
    for (std::size_t p = 0; p < layers.size(); ++p) {
      std::vector<float>& out = state.buffers[state.next];
      if (const auto* dense = std::get_if<Network::DenseStep>(&layers[p])) {
        const std::size_t active = dense_forward(*dense, kernels, activation, out, state.positions);
        result.stats.synaptic_ops += active * dense->layer->out_features;
      } else if (const auto* lif = std::get_if<Network::LifStep>(&layers[p])) {
        std::optional<LifState>& lif_state = state.lif[p];
        if (!lif_state) lif_state = LifState::zeros(activation.size(), lif->synaptic);
        result.stats.total_spikes += step(*lif_state, lif->parameters, activation, out, kernels);
        if (record_potentials && recording->potentials[p]) {
          recording->potentials[p].write(sample, t, lif_state->v_mem);
        }
      } else {
        if (record_layers && recording->layers[p]) {
          recording->layers[p].write(sample, t, activation);
        }
        continue;  // handed on unchanged
      }
      activation = out;
      state.next ^= 1;
      if (record_layers && recording->layers[p]) recording->layers[p].write(sample, t, activation);
    }
    if (keep_rows) {
      result.output.append_row(activation);
    } else {
      recording->output.write(sample, t, activation);
    }
  }
  return result;
}

}  // namespace kovarine::sim
