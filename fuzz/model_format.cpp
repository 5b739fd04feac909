// kovarine's own model format on any text, read two ways: as a Graph IR given to the model
// compiler, and as a model document. Either reading ends in one diagnostic of its family, or in
// a network that loads again from what was written and simulates a short batch without fault,
// with the same bits on one worker and on two.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "check.hpp"
#include "common/crc32.hpp"
#include "model/compile.hpp"
#include "model/document.hpp"
#include "model/format_version.hpp"
#include "sim/engine.hpp"
#include "sim/units/dense_unit.hpp"

namespace {

using namespace kovarine;
using namespace kovarine::fuzz;

constexpr float kValues[] = {0.0f,
                             1.0f,
                             0.5f,
                             2.0f,
                             -1.0f,
                             -0.0f,
                             1e30f,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};

// Wider models are read but not run: a short, small batch is the point.
constexpr std::uint64_t kMaxWidth = 1024;

// Two samples of three steps of values picked by a generator seeded from the text.
sim::SpikeBatch make_batch(std::uint64_t width, std::uint32_t seed) {
  std::vector<float> values(2 * 3 * width);
  std::uint32_t state = seed | 1u;
  for (float& v : values) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = kValues[state % std::size(kValues)];
  }
  return sim::SpikeBatch::owning(std::move(values), 2, 3, width);
}

std::vector<float> outputs(sim::Engine& engine, const sim::SpikeBatch& batch, std::uint64_t width,
                           std::uint64_t threads) {
  std::vector<float> out(2 * 3 * width);
  sim::Recording recording;
  recording.output = {out.data(), 3, width, false};
  auto started = engine.start(batch, {.threads = threads}, recording);
  require(started.has_value(), "a loaded network refused a batch of its own width");
  while (!(*started)->wait_for(std::chrono::milliseconds(50))) {
  }
  (*started)->stats();
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;  // which NaN a product keeps may vary
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

void run(sim::Network network, std::uint32_t seed) {
  const std::uint64_t width = network.input_width().value_or(3);
  const auto shapes = network.shapes(width);
  for (const sim::LayerShape& shape : shapes) {
    if (shape.width > kMaxWidth) return;
  }
  if (width > kMaxWidth || network.prepared_bytes() > (std::uint64_t{64} << 20)) return;
  network.prepare();
  sim::Engine engine(std::move(network));
  const sim::SpikeBatch batch = make_batch(width, seed);
  const std::uint64_t out = shapes.back().width;
  require(same_bits(outputs(engine, batch, out, 1), outputs(engine, batch, out, 2)),
          "one worker and two give different bits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const std::uint32_t seed = crc32(text);

  // As a Graph IR.
  const auto compiled = model::compile_model(text, "sim", "0.0.0");
  if (!compiled) {
    require_diagnostic(model::display(compiled.error()),
                       {"E0101", "E0102", "E0103", "E0104", "E0105", "E0106", "E0107", "E0108",
                        "E0109", "E0201", "E0204", "E0205", "E0206"});
  } else if (compiled->format_version == model::kModelFormatVersion) {
    // The model compiler checks everything the reader does (an artifact's compiler leaves blob
    // sizes to its loader: the compile target holds those).
    auto network = model::read_document(compiled->text);
    require(network.has_value(), "a compiled model does not load",
            network ? "" : model::display(network.error()));
    run(std::move(*network), seed);
  }

  // As a model document.
  auto network = model::read_document(text);
  if (!network) {
    require_diagnostic(model::display(network.error()),
                       {"E0201", "E0202", "E0203", "E0204", "E0205", "E0206"});
    return 0;
  }
  run(std::move(*network), seed);
  return 0;
}
