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

// The vectors a layer hands on, one per step of the block.
using Rows = std::vector<std::span<const float>>;

// What a thread keeps from one sample to the next: the vectors each layer hands on (one per step
// of a block, each keeping its size from block to block) and the dense layers' scratch. Their
// sizes repeat from sample to sample, and allocating and zeroing them afresh for every sample
// took about 3 % of W1's time.
struct Scratch {
  std::vector<std::vector<std::vector<float>>> outputs;
  Rows rows;
  std::vector<std::uint32_t> positions;
  std::vector<ListedRow> listed;
  std::vector<float> converted;  // input rows that are not binary32 where they lie

  std::size_t bytes() const {
    std::size_t total =
        positions.capacity() * sizeof(std::uint32_t) + converted.capacity() * sizeof(float) +
        listed.capacity() * sizeof(ListedRow) + rows.capacity() * sizeof(std::span<const float>);
    for (const auto& layer : outputs) {
      for (const auto& row : layer) total += row.capacity() * sizeof(float);
    }
    return total;
  }
};

// A thread keeps at most this much between samples: enough for the models that run many small
// samples, while an idle pool thread does not hold a wide model's rows.
inline constexpr std::size_t kKeptScratchBytes = 4u << 20;

// The calling thread's scratch; released after a sample that left it larger than
// kKeptScratchBytes.
Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// For every row: result[j] = (w[j][0] * a[0] + w[j][1] * a[1] + ...) + bias[j] (+0.0 without a
// bias), the sum starting from -0.0 and running over the inputs in order. Returns the number of
// synaptic operations: active inputs (over all of each row) times outputs. `ahead` is what the
// caller reads next, fetched into the cache meanwhile.
std::uint64_t dense_forward(const Network::DenseStep& dense, const Kernels& kernels, const Rows& in,
                            std::vector<std::vector<float>>& out, Scratch& scratch,
                            std::span<const float> ahead) {
  const DenseLayer& layer = *dense.layer;
  const std::size_t outputs = layer.out_features;
  const std::size_t room = layer.in_features + 16;  // the scan may write past its last position
  if (scratch.positions.size() < in.size() * room) scratch.positions.resize(in.size() * room);
  scratch.listed.resize(in.size());
  std::size_t active = 0;
  for (std::size_t r = 0; r < in.size(); ++r) {
    const std::span<const float> a = in[r];
    const std::size_t inputs = std::min<std::size_t>(a.size(), layer.in_features);
    std::uint32_t* const positions = scratch.positions.data() + r * room;
    // Inputs of +-0.0 are left out where that changes no bit (spike inputs are mostly zeros).
    const Scan scan = kernels.scan_inputs(a.data(), inputs, !dense.skip_zero_inputs, positions);
    active += scan.active + count_active(a.subspan(inputs));
    positions[scan.listed] = kEndOfList;
    out[r].resize(outputs);
    scratch.listed[r] = {positions, scan.listed, scan.ones, a.data(), out[r].data()};
  }
  const DenseWeights weights{dense.by_input.data() + dense.first_column(), column_stride(outputs),
                             outputs, layer.bias ? layer.bias->data() : nullptr};
  kernels.dense_rows(weights, scratch.listed.data(), in.size(), ahead);
  return std::uint64_t{active} * outputs;
}

Network::Step prepare(const DenseLayer& dense) {
  const std::size_t inputs = dense.in_features;
  const std::size_t outputs = dense.out_features;
  const std::size_t stride = column_stride(outputs);
  // Room to align the first column.
  const std::size_t slack = kColumnAlignment / sizeof(float);
  Network::DenseStep step{&dense, std::vector<float>(inputs * stride + slack), false};
  float* const columns = step.by_input.data() + step.first_column();
  for (std::size_t j = 0; j < outputs; ++j) {
    for (std::size_t k = 0; k < inputs; ++k) {
      columns[k * stride + j] = dense.weights[j * inputs + k];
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

}  // namespace

Network::Network(const ResolvedModel& model, const Kernels& kernels)
    : model_(&model), kernels_(&kernels) {
  steps_.reserve(model.layers.size());
  for (const ResolvedLayer& layer : model.layers) {
    steps_.push_back(std::visit([](const auto& kind) { return prepare(kind); }, layer));
  }
}

SampleResult evaluate_sample(const Network& network, const SpikeBatch& batch, std::size_t sample,
                             const Recording* recording, std::size_t workers) {
  SampleResult result;
  const std::size_t steps = batch.row_count(sample);
  if (steps == 0) return result;
  const std::vector<Network::Step>& layers = network.steps();
  const Kernels& kernels = network.kernels();
  // A LIF state per layer position, made at its first step.
  std::vector<std::optional<LifState>> lif_states(layers.size());
  Scratch& scratch = thread_scratch();
  // Released however the sample ends (a cancelled run returns early, an allocation may throw).
  const struct Release {
    Scratch& scratch;
    ~Release() {
      if (scratch.bytes() > kKeptScratchBytes) scratch = Scratch{};
    }
  } release{scratch};
  scratch.outputs.resize(layers.size());
  const bool keep_rows = recording == nullptr || !recording->output;
  const bool record_layers = recording != nullptr && !recording->layers.empty();
  const bool record_potentials = recording != nullptr && !recording->potentials.empty();
  if (keep_rows) result.output.row_starts.reserve(steps + 1);
  const std::size_t block = block_steps(steps);
  for (auto& output : scratch.outputs) output.resize(block);
  // Rows that must be converted go to the scratch, a block's worth at a time.
  const std::size_t width = batch.in_place() ? 0 : batch.row_width(sample, 0);
  scratch.converted.resize(block * width);
  Rows& rows = scratch.rows;
  const auto cancelled = [recording] {
    return recording != nullptr && recording->cancel != nullptr &&
           recording->cancel->load(std::memory_order_relaxed);
  };
  for (std::size_t first = 0; first < steps; first += block) {
    if (cancelled()) return result;
    const std::size_t count = std::min(block, steps - first);
    rows.resize(count);
    for (std::size_t r = 0; r < count; ++r) {
      rows[r] = batch.row(sample, first + r, scratch.converted.data() + r * width);
    }
    // The next block's inputs come from memory: the first dense layer fetches them while it
    // works on this block; after the last block, the first of the sample likely next.
    const std::size_t next = sample + workers;
    std::span<const float> ahead =
        first + count < steps         ? batch.block_values(sample, first + count, count)
        : next < batch.sample_count() ? batch.block_values(next, 0, count)
                                      : std::span<const float>{};
    for (std::size_t p = 0; p < layers.size(); ++p) {
      // Between layers too: a block of a deep, wide model takes long enough to be noticed.
      if (cancelled()) return result;
      std::vector<std::vector<float>>& out = scratch.outputs[p];
      if (const auto* dense = std::get_if<Network::DenseStep>(&layers[p])) {
        result.stats.synaptic_ops += dense_forward(*dense, kernels, rows, out, scratch, ahead);
        ahead = {};
      } else if (const auto* lif = std::get_if<Network::LifStep>(&layers[p])) {
        std::optional<LifState>& lif_state = lif_states[p];
        for (std::size_t r = 0; r < count; ++r) {
          if (!lif_state) lif_state = LifState::zeros(rows[r].size(), lif->synaptic);
          result.stats.total_spikes += step(*lif_state, lif->parameters, rows[r], out[r], kernels);
          if (record_potentials && recording->potentials[p]) {
            recording->potentials[p].write(sample, first + r, lif_state->v_mem);
          }
        }
      } else {
        if (record_layers && recording->layers[p]) {
          for (std::size_t r = 0; r < count; ++r) {
            recording->layers[p].write(sample, first + r, rows[r]);
          }
        }
        continue;  // handed on unchanged
      }
      for (std::size_t r = 0; r < count; ++r) rows[r] = out[r];
      if (record_layers && recording->layers[p]) {
        for (std::size_t r = 0; r < count; ++r) {
          recording->layers[p].write(sample, first + r, rows[r]);
        }
      }
    }
    for (std::size_t r = 0; r < count; ++r) {
      if (keep_rows) {
        result.output.append_row(rows[r]);
      } else {
        recording->output.write(sample, first + r, rows[r]);
      }
    }
  }
  return result;
}

}  // namespace kovarine::sim
