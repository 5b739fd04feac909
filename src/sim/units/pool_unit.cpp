#include "sim/units/pool_unit.hpp"

#include <cmath>
#include <format>
#include <limits>

#include "common/saturating.hpp"

namespace kovarine::sim {
namespace {

constexpr std::string_view kModeTexts[] = {"sum", "average", "max"};

// The taps k of a window axis (0 ≤ k < kernel) at output o whose position o·s + k·d in the
// padded input falls on the map, [padding, padding + n): they run from `first` to `end`, and
// the first of them is at `at` on the map.
struct Taps {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t at = 0;
};

Taps taps_inside(std::uint64_t o, std::uint64_t s, std::uint64_t d, std::uint64_t kernel,
                 std::uint64_t padding, std::uint64_t n) {
  // o·s is at most the padded extent less the window's span, so it does not overflow; nor does
  // padding + n (padding is at most half a kernel that fits the padded input).
  const std::uint64_t start = o * s;
  const auto ceil_div = [](std::uint64_t x, std::uint64_t y) { return x / y + (x % y != 0); };
  Taps taps;
  taps.end = padding + n > start ? std::min(kernel, ceil_div(padding + n - start, d)) : 0;
  taps.first = std::min(start < padding ? ceil_div(padding - start, d) : 0, taps.end);
  if (taps.first < taps.end) taps.at = start + taps.first * d - padding;
  return taps;
}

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
  // The whole window's size, exactly, rounded once: a kernel may be of any size, its padding
  // at most half of it.
  const auto window =
      static_cast<float>(static_cast<unsigned __int128>(g.kernel.first) * g.kernel.second);
  CancelPoll poll(block);
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> a = block.in[r];
    std::vector<float>& out = block.out[r];
    out.resize(output_[0] * output_[1] * output_[2]);
    float* o = out.data();
    for (std::uint64_t c = 0; c < channels; ++c) {
      const float* const plane = a.data() + c * height * width;
      for (std::uint64_t oy = 0; oy < output_[1]; ++oy) {
        // Only the window's positions on the map take part; those in the padding are never
        // visited, however large the window.
        const Taps rows = taps_inside(oy, g.stride.first, g.dilation.first, g.kernel.first,
                                      g.padding.first, height);
        for (std::uint64_t ox = 0; ox < output_[2]; ++ox) {
          const Taps columns = taps_inside(ox, g.stride.second, g.dilation.second, g.kernel.second,
                                           g.padding.second, width);
          float sum = 0.0f;
          float most = -std::numeric_limits<float>::infinity();
          for (std::uint64_t ky = rows.first; ky < rows.end; ++ky) {
            if (poll.after(columns.end - columns.first + 1)) return;
            const float* const row =
                plane + (rows.at + (ky - rows.first) * g.dilation.first) * width;
            for (std::uint64_t kx = columns.first; kx < columns.end; ++kx) {
              const float v = row[columns.at + (kx - columns.first) * g.dilation.second];
              sum = sum + v;
              if (v > most || std::isnan(v)) most = v;
            }
          }
          switch (mode_) {
            case PoolMode::Sum:
              *o++ = sum;
              break;
            case PoolMode::Average:
              *o++ =
                  sum / (g.count_include_pad ? window
                                             : static_cast<float>((rows.end - rows.first) *
                                                                  (columns.end - columns.first)));
              break;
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
