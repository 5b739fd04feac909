// Compile -> load -> run a short batch: a model that compiles and loads simulates without fault,
// and the parallel driver gives, bit for bit, what evaluating each sample in turn gives with
// every instruction-set variant of the kernels.
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <variant>

#include "check.hpp"
#include "common/crc32.hpp"
#include "compiler/compile.hpp"
#include "sim/driver.hpp"
#include "sim/evaluate.hpp"
#include "sim/kernels.hpp"
#include "sim/model.hpp"

namespace {

using namespace kovarine;
using namespace kovarine::fuzz;

// Inputs the simulator must take as they come: spikes, non-spikes, the 0.5 boundary, negative
// zero, NaN, infinities, subnormals and huge values.
constexpr float kValues[] = {0.0f,
                             1.0f,
                             0.5f,
                             0.50000006f,
                             -0.0f,
                             -1.0f,
                             2.0f,
                             1e30f,
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};

// Models with a wider input or dense layer are not simulated: a short, small sample is the
// point. (A dense layer with in_features 0 loads with any out_features and an empty blob; how
// the run must refuse such a width is test_hostile_input.py's
// test_width_declared_by_an_empty_blob_is_an_internal_fault.)
constexpr std::uint64_t kMaxWidth = 4096;

bool too_wide(const sim::ResolvedModel& model) {
  for (const auto& layer : model.layers) {
    if (const auto* d = std::get_if<sim::DenseLayer>(&layer); d && d->out_features > kMaxWidth) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint64_t> input_width(const sim::ResolvedModel& model) {
  for (const auto& layer : model.layers) {
    if (const auto* d = std::get_if<sim::DenseLayer>(&layer)) return d->in_features;
    if (const auto* c = std::get_if<sim::Conv2dLayer>(&layer)) return c->in_channels;
  }
  return std::nullopt;
}

// Three samples (3 steps, none, 2 steps) of values picked by a generator seeded from the text.
sim::SpikeBatch make_batch(std::uint64_t width, std::uint32_t seed) {
  sim::SpikeBatch batch;
  std::uint32_t state = seed | 1u;
  for (const int steps : {3, 0, 2}) {
    for (int t = 0; t < steps; ++t) {
      for (std::uint64_t k = 0; k < width; ++k) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        batch.push(kValues[state % std::size(kValues)]);
      }
      batch.end_row();
    }
    batch.end_sample();
  }
  return batch;
}

// Bit for bit, except that any two NaNs match when `any_nan` is set: a product of two NaNs is
// one of them, and which one the hardware keeps depends on the instruction order that each
// instruction-set variant was compiled to.
bool same_bits(std::span<const float> a, std::span<const float> b, bool any_nan) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (any_nan && std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto compiled = compiler::compile(text, "sim");
  if (!compiled) return 0;
  const auto model = sim::load_from_str(compiled->artifact);
  if (!model) return 0;  // which load faults may follow a compile is the compile target's check

  const std::uint64_t width = input_width(*model).value_or(3);
  if (width > kMaxWidth || too_wide(*model)) return 0;
  const sim::SpikeBatch batch = make_batch(width, crc32(text));

  const auto output = sim::run(*model, batch, 2);
  if (!output) {
    const auto* fault = std::get_if<InternalFault>(&output.error());
    fail("a loaded model failed to simulate a batch of its own width",
         fault != nullptr ? fault->message : sim::display(std::get<sim::SimError>(output.error())));
  }
  require(output->spikes.size() == batch.sample_count(), "one output per sample");

  // Every instruction-set variant of the kernels, one sample at a time on this thread; the
  // pool's own variant must agree bit for bit.
  for (const sim::Kernels& kernels : sim::supported_kernels()) {
    const bool pools_variant = &kernels == &sim::kernels();
    const sim::Network network(*model, kernels);
    std::uint64_t spikes = 0, ops = 0;
    for (std::size_t s = 0; s < batch.sample_count(); ++s) {
      const sim::SampleResult alone = sim::evaluate_sample(network, batch, s);
      const sim::SampleOutput& pooled = output->spikes[s];
      require(pooled.row_starts == alone.output.row_starts &&
                  same_bits(pooled.values, alone.output.values, !pools_variant),
              "the pool's outputs differ from evaluating the sample alone", kernels.name);
      spikes += alone.stats.total_spikes;
      ops += alone.stats.synaptic_ops;
    }
    require(output->stats.total_spikes == spikes && output->stats.synaptic_ops == ops,
            "the run's totals are not the sums of the samples'", kernels.name);
  }
  return 0;
}
