#include "sim/units/conv_unit.hpp"

#include <algorithm>
#include <cmath>
#include <format>

#include "common/saturating.hpp"

namespace kovarine::sim {
namespace {

constexpr std::uint64_t kScanSlack = 16;  // positions the input scan may write past its count

// The extent of an output dimension: floor((n + 2p − d(k − 1) − 1) / s) + 1, or 0 when the kernel
// does not fit.
std::uint64_t extent(std::uint64_t n, std::uint64_t k, std::uint64_t s, std::uint64_t p,
                     std::uint64_t d) {
  const std::uint64_t span = saturating_add(saturating_mul(d, k - 1), 1);
  const std::uint64_t padded = saturating_add(n, saturating_mul(2, p));
  if (k == 0 || s == 0 || padded < span) return 0;
  return (padded - span) / s + 1;
}

}  // namespace

FeatureDims ConvGeometry::output() const {
  return {out_channels, extent(input[1], kernel.first, stride.first, padding.first, dilation.first),
          extent(input[2], kernel.second, stride.second, padding.second, dilation.second)};
}

std::optional<std::string> ConvGeometry::why_invalid() const {
  if (stride.first == 0 || stride.second == 0) return "its stride must be at least 1";
  if (dilation.first == 0 || dilation.second == 0) return "its dilation must be at least 1";
  if (kernel.first == 0 || kernel.second == 0) return "its kernel must be at least 1 × 1";
  if (groups == 0 || input[0] % groups != 0 || out_channels % groups != 0) {
    return std::format("its {} groups must divide its {} input and {} output channels", groups,
                       input[0], out_channels);
  }
  const FeatureDims out = output();
  if (out[1] == 0 || out[2] == 0) {
    return std::format(
        "its kernel {} × {} (dilation {} × {}) is larger than its padded input {} × {}",
        kernel.first, kernel.second, dilation.first, dilation.second,
        saturating_add(input[1], saturating_mul(2, padding.first)),
        saturating_add(input[2], saturating_mul(2, padding.second)));
  }
  return std::nullopt;
}

ConvUnit::ConvUnit(Floats weights, std::optional<Floats> bias, const ConvGeometry& geometry)
    : weights_(std::move(weights)),
      bias_(std::move(bias)),
      geometry_(geometry),
      output_(geometry.output()) {}

void ConvUnit::prepare() {
  const bool finite = std::ranges::all_of(weights_, [](float w) { return std::isfinite(w); });
  const bool negative_zero_bias =
      bias_ && std::ranges::any_of(*bias_, [](float b) { return b == 0.0f && std::signbit(b); });
  skip_zero_inputs_ = finite && !negative_zero_bias;
}

std::string ConvUnit::summary() const {
  return std::format("Conv2d({}\u2192{},{}x{})", geometry_.input[0], geometry_.out_channels,
                     geometry_.kernel.first, geometry_.kernel.second);
}

LayerDescription ConvUnit::describe() const {
  const ConvGeometry& g = geometry_;
  return {
      "conv2d",
      {{"in_channels", g.input[0]},
       {"input_height", g.input[1]},
       {"input_width", g.input[2]},
       {"out_channels", g.out_channels},
       {"kernel_h", g.kernel.first},
       {"kernel_w", g.kernel.second},
       {"stride", g.stride},
       {"padding", g.padding},
       {"dilation", g.dilation},
       {"groups", g.groups},
       {"weights", std::span<const float>(weights_)},
       {"bias", bias_ ? FieldValue::Value(std::span<const float>(*bias_)) : FieldValue::Value()}}};
}

LayerShape ConvUnit::output(LayerShape) const {
  return {output_[0] * output_[1] * output_[2], false, output_};
}

std::optional<std::uint64_t> ConvUnit::input_width() const {
  return geometry_.input[0] * geometry_.input[1] * geometry_.input[2];
}

void ConvUnit::run(LayerState*, Block& block) const {
  const ConvGeometry& g = geometry_;
  const auto [channels, height, width] = g.input;
  const std::uint64_t plane = height * width;
  const std::uint64_t inputs = channels * plane;
  const std::uint64_t out_plane = output_[1] * output_[2];
  const std::uint64_t group_in = channels / g.groups;
  const std::uint64_t group_out = g.out_channels / g.groups;
  const std::uint64_t taps = g.kernel.first * g.kernel.second;
  const std::size_t room = inputs + kScanSlack;
  if (block.scratch.positions.size() < room) block.scratch.positions.resize(room);
  std::uint32_t* const positions = block.scratch.positions.data();
  CancelPoll poll(block);
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> a = block.in[r];
    std::vector<float>& out = block.out[r];
    out.assign(output_[0] * out_plane, -0.0f);
    const std::size_t n = std::min<std::size_t>(a.size(), inputs);
    const Scan scan = block.kernels.scan_inputs(a.data(), n, !skip_zero_inputs_, positions);
    std::uint64_t reached = 0;  // additions made for active inputs
    for (std::size_t listed = 0; listed < scan.listed; ++listed) {
      if (poll.after(group_out * taps)) return;
      const std::uint64_t at = positions[listed];
      const float value = a[at];
      const std::uint64_t ci = at / plane;
      const std::uint64_t iy = at % plane / width;
      const std::uint64_t ix = at % width;
      const std::uint64_t group = ci / group_in;
      std::uint64_t added = 0;
      for (std::uint64_t co = group * group_out; co < (group + 1) * group_out; ++co) {
        const float* const kernel = weights_.data() + (co * group_in + ci % group_in) * taps;
        float* const plane_out = out.data() + co * out_plane;
        for (std::uint64_t ky = 0; ky < g.kernel.first; ++ky) {
          // The output row this tap takes the input to: (iy + p − ky·d) / s, when whole.
          const std::uint64_t reach = iy + g.padding.first;
          const std::uint64_t back = ky * g.dilation.first;
          if (reach < back || (reach - back) % g.stride.first != 0) continue;
          const std::uint64_t oy = (reach - back) / g.stride.first;
          if (oy >= output_[1]) continue;
          for (std::uint64_t kx = 0; kx < g.kernel.second; ++kx) {
            const std::uint64_t reach_x = ix + g.padding.second;
            const std::uint64_t back_x = kx * g.dilation.second;
            if (reach_x < back_x || (reach_x - back_x) % g.stride.second != 0) continue;
            const std::uint64_t ox = (reach_x - back_x) / g.stride.second;
            if (ox >= output_[2]) continue;
            float& d = plane_out[oy * output_[2] + ox];
            d = d + kernel[ky * g.kernel.second + kx] * value;
            ++added;
          }
        }
      }
      if (value > 0.5f) reached += added;
    }
    if (bias_) {
      for (std::uint64_t co = 0; co < output_[0]; ++co) {
        float* const plane_out = out.data() + co * out_plane;
        for (std::uint64_t k = 0; k < out_plane; ++k) plane_out[k] = plane_out[k] + (*bias_)[co];
      }
    } else {
      for (float& d : out) d = d + 0.0f;
    }
    block.stats.synaptic_ops += reached;
  }
}

std::uint64_t ConvUnit::step_cost(LayerShape) const {
  const std::uint64_t inputs = geometry_.input[0] * geometry_.input[1] * geometry_.input[2];
  return saturating_add(
      saturating_product({inputs,
                          geometry_.out_channels / std::max<std::uint64_t>(geometry_.groups, 1),
                          geometry_.kernel.first, geometry_.kernel.second}),
      output_[0] * output_[1] * output_[2]);
}

std::uint64_t ConvUnit::sample_bytes(LayerShape, std::uint64_t block) const {
  return saturating_product({block, output_[0], output_[1], output_[2], sizeof(float)});
}

std::uint64_t ConvUnit::scratch_bytes(LayerShape, std::uint64_t) const {
  const std::uint64_t inputs = geometry_.input[0] * geometry_.input[1] * geometry_.input[2];
  return saturating_mul(saturating_add(inputs, kScanSlack), sizeof(std::uint32_t));
}

}  // namespace kovarine::sim
