#include <format>
#include <optional>

#include "common/base64.hpp"
#include "common/reset_mode.hpp"
#include "common/saturating.hpp"
#include "compiler/compile.hpp"

namespace kovarine::compiler {
namespace {

// The width entering the next layer and the layer that set it. Flatten clears it; LIF passes
// it through; dense and conv2d set it.
struct WidthChain {
  std::optional<std::uint64_t> width;
  std::uint64_t producer = 0;

  void set(std::uint64_t layer, std::uint64_t out) {
    width = out;
    producer = layer;
  }
};

std::expected<void, CompileError> check_dense(const ir::GraphDense& dense, std::uint64_t i,
                                              WidthChain& chain) {
  if (chain.width && dense.in_features != *chain.width) {
    return std::unexpected(DimensionMismatch{i, dense.in_features, chain.producer, *chain.width});
  }
  if (dense.delays) {
    const auto bytes = base64_decode(dense.delays->delays_b64.str());
    if (!bytes) {
      return std::unexpected(IrParse{IrParse::DelayText{bytes.error()}});
    }
    const std::uint64_t entries = bytes->size() / 2;
    const std::uint64_t expected = saturating_mul(dense.in_features, dense.out_features);
    if (dense.delays->encoding == ir::Delays::Encoding::Dense && entries != expected) {
      return std::unexpected(DelayLengthMismatch{i, expected, entries});
    }
  }
  chain.set(i, dense.out_features);
  return {};
}

std::expected<void, CompileError> check_lif(const ir::GraphLif& lif, std::uint64_t i,
                                            double authored_dt) {
  if (!reset_mode_from_text(lif.reset.str())) {
    return std::unexpected(InvalidResetMode{std::string(lif.reset.str()), i});
  }
  // The time constant must exceed the step strictly.
  if (lif.tau_mem <= authored_dt)
    return std::unexpected(TauMemTooSmall{i, lif.tau_mem, authored_dt});
  return {};
}

}  // namespace

std::expected<void, CompileError> validate(const ir::GraphModel& model) {
  if (model.layers.empty()) return std::unexpected(NoLayers{});
  WidthChain chain;
  for (std::uint64_t i = 0; i < model.layers.size(); ++i) {
    const ir::GraphLayer& layer = model.layers[i];
    if (const auto* dense = std::get_if<ir::GraphDense>(&layer)) {
      if (auto checked = check_dense(*dense, i, chain); !checked) return checked;
    } else if (const auto* lif = std::get_if<ir::GraphLif>(&layer)) {
      if (auto checked = check_lif(*lif, i, model.dt_ms); !checked) return checked;
    } else if (const auto* conv = std::get_if<ir::GraphConv2d>(&layer)) {
      chain.set(i, conv->out_channels);
    } else {
      chain.width.reset();  // flatten
    }
  }
  return {};
}

}  // namespace kovarine::compiler
