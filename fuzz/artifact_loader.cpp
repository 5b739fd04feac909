// The artifact loader on any text: the result is a model that keeps every invariant the
// simulator relies on, or one loader diagnostic; the checker agrees with it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "check.hpp"
#include "sim/error.hpp"
#include "sim/model.hpp"

namespace {

using namespace kovarine;
using namespace kovarine::fuzz;

std::uint64_t product(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t p = 1;
  for (const std::uint64_t f : factors) {
    require(!__builtin_mul_overflow(p, f, &p), "a loaded layer declares more than 2^64 values");
  }
  return p;
}

// Widths along the dense/conv2d chain, as the loader promises them.
void check_model(const sim::ResolvedModel& model) {
  std::optional<std::uint64_t> width;
  const auto link = [&](std::uint64_t in, std::uint64_t out) {
    require(!width || *width == in, "loaded model breaks the width chain");
    width = out;
  };
  for (const sim::ResolvedLayer& layer : model.layers) {
    if (const auto* d = std::get_if<sim::DenseLayer>(&layer)) {
      require(d->weights.size() == product({d->in_features, d->out_features}), "dense weights");
      require(!d->bias || d->bias->size() == d->out_features, "dense bias");
      link(d->in_features, d->out_features);
    } else if (const auto* c = std::get_if<sim::Conv2dLayer>(&layer)) {
      require(
          c->weights.size() == product({c->out_channels, c->in_channels, c->kernel_h, c->kernel_w}),
          "conv2d weights");
      require(!c->bias || c->bias->size() == c->out_channels, "conv2d bias");
      link(c->in_channels, c->out_channels);
    } else if (const auto* l = std::get_if<sim::LifLayer>(&layer)) {
      require(l->alpha > 0.0f && l->alpha <= 1.0f, "lif alpha outside (0, 1]");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto model = sim::load_from_str(text);
  // The checker, which keeps no values, comes to the same outcome.
  const auto checked = sim::check_from_str(text);
  require(checked.has_value() == model.has_value(), "check and load disagree on success");
  require(checked || sim::display(checked.error()) == sim::display(model.error()),
          "check and load disagree on the fault");
  if (model) {
    check_model(*model);
    return 0;
  }
  require_diagnostic(sim::display(model.error()),
                     {"E0002", "E0004", "E0005", "E0006", "E0007", "E0008", "E0009"});
  // Faults found while reading the text carry its position; layer faults carry none.
  if (const auto* parse = std::get_if<sim::ArtifactParse>(&model.error());
      parse != nullptr && !parse->message.starts_with("layer[")) {
    require_position(parse->message, text);
  }
  return 0;
}
