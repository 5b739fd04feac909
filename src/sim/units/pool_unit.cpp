#include "sim/units/pool_unit.hpp"

#include <cmath>
#include <format>
#include <limits>

#include "common/saturating.hpp"

namespace kovarine::sim {
namespace {

constexpr std::string_view kModeTexts[] = {"sum", "average", "max"};

}  // namespace

FeatureDims PoolGeometry::output() const {
  // The convolution's arithmetic of sizes, without channels to change.
  const ConvGeometry as_conv{input, input[0], kernel, stride, padding, dilation, 1};
  return as_conv.output();
}

std::optional<std::string> PoolGeometry::why_invalid(PoolMode mode) const {
  const ConvGeometry as_conv{input, input[0], kernel, stride, padding, dilation, 1};
  if (auto why = as_conv.why_invalid()) return why;
  if (mode != PoolMode::Max && (dilation.first != 1 || dilation.second != 1)) {
    return "only a max pooling takes a dilation";
  }
  // Every window then holds an input: a window of padding alone has no sum, mean or maximum.
  if (padding.first > kernel.first / 2 || padding.second > kernel.second / 2) {
    return std::format("its padding {} × {} is more than half its kernel {} × {}", padding.first,
                       padding.second, kernel.first, kernel.second);
  }
  return std::nullopt;
}

PoolUnit::PoolUnit(PoolMode mode, const PoolGeometry& geometry)
    : mode_(mode), geometry_(geometry), output_(geometry.output()) {}

std::string PoolUnit::summary() const {
  constexpr std::string_view kNames[] = {"SumPool2d", "AvgPool2d", "MaxPool2d"};
  return std::format("{}({}x{})", kNames[static_cast<std::size_t>(mode_)], geometry_.kernel.first,
                     geometry_.kernel.second);
}

LayerDescription PoolUnit::describe() const {
  const PoolGeometry& g = geometry_;
  return {"pool2d",
          {{"mode", kModeTexts[static_cast<std::size_t>(mode_)]},
           {"channels", g.input[0]},
           {"input_height", g.input[1]},
           {"input_width", g.input[2]},
           {"kernel_h", g.kernel.first},
           {"kernel_w", g.kernel.second},
           {"stride", g.stride},
           {"padding", g.padding},
           {"dilation", g.dilation},
           {"count_include_pad", std::uint64_t{g.count_include_pad ? 1u : 0u}}}};
}

LayerShape PoolUnit::output(LayerShape input) const {
  return {output_[0] * output_[1] * output_[2], mode_ == PoolMode::Max && input.spikes, output_};
}

std::optional<std::uint64_t> PoolUnit::input_width() const {
  return geometry_.input[0] * geometry_.input[1] * geometry_.input[2];
}

void PoolUnit::run(LayerState*, Block& block) const {
  const PoolGeometry& g = geometry_;
  const auto [channels, height, width] = g.input;
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> a = block.in[r];
    std::vector<float>& out = block.out[r];
    out.resize(output_[0] * output_[1] * output_[2]);
    float* o = out.data();
    for (std::uint64_t c = 0; c < channels; ++c) {
      const float* const plane = a.data() + c * height * width;
      for (std::uint64_t oy = 0; oy < output_[1]; ++oy) {
        for (std::uint64_t ox = 0; ox < output_[2]; ++ox) {
          float sum = 0.0f;
          float most = -std::numeric_limits<float>::infinity();
          std::uint64_t inside = 0;
          for (std::uint64_t ky = 0; ky < g.kernel.first; ++ky) {
            // Window rows and columns in the padded input; those in the padding take no part.
            const std::uint64_t py = oy * g.stride.first + ky * g.dilation.first;
            if (py < g.padding.first || py - g.padding.first >= height) continue;
            const float* const row = plane + (py - g.padding.first) * width;
            for (std::uint64_t kx = 0; kx < g.kernel.second; ++kx) {
              const std::uint64_t px = ox * g.stride.second + kx * g.dilation.second;
              if (px < g.padding.second || px - g.padding.second >= width) continue;
              const float v = row[px - g.padding.second];
              sum = sum + v;
              if (v > most || std::isnan(v)) most = v;
              ++inside;
            }
          }
          switch (mode_) {
            case PoolMode::Sum:
              *o++ = sum;
              break;
            case PoolMode::Average: {
              const std::uint64_t divisor =
                  g.count_include_pad ? g.kernel.first * g.kernel.second : inside;
              *o++ = sum / static_cast<float>(divisor);
              break;
            }
            case PoolMode::Max:
              *o++ = most;
              break;
          }
        }
      }
    }
  }
}

std::uint64_t PoolUnit::step_cost(LayerShape) const {
  return saturating_product(
      {output_[0], output_[1], output_[2], geometry_.kernel.first, geometry_.kernel.second});
}

std::uint64_t PoolUnit::sample_bytes(LayerShape, std::uint64_t block) const {
  return saturating_product({block, output_[0], output_[1], output_[2], sizeof(float)});
}

}  // namespace kovarine::sim
