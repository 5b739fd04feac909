#include "sim/units/conv_unit.hpp"

#include <algorithm>
#include <cmath>
#include <format>

#include "common/saturating.hpp"

namespace kovarine::sim {
namespace {

// The sums are read back by 32-bit positions.
constexpr std::uint64_t kMaxOutputs = std::uint64_t{1} << 28;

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

namespace {

// The (kernel position, output position) pairs input position i reaches along one axis: output
// o = (i + p − k·d) / s where that is whole and inside the output. Found by whichever of the
// kernel's and the output's positions are fewer, so that neither a large kernel nor a large map
// costs more than the pairs it can give. A pair (k, o) is kept as the offsets it adds: o's place
// in the channel-last sums (o × out_step) and k's among the weights (k × weight_step).
std::vector<std::vector<ConvTap>> reaches(std::uint64_t inputs, std::uint64_t outputs,
                                          std::uint64_t kernel, std::uint64_t stride,
                                          std::uint64_t padding, std::uint64_t dilation,
                                          std::uint64_t out_step, std::uint64_t weight_step) {
  std::vector<std::vector<ConvTap>> reach(inputs);
  for (std::uint64_t i = 0; i < inputs; ++i) {
    const std::uint64_t at = i + padding;
    if (kernel <= outputs) {
      for (std::uint64_t k = 0; k < kernel; ++k) {
        const std::uint64_t back = k * dilation;
        if (at < back || (at - back) % stride != 0) continue;
        const std::uint64_t o = (at - back) / stride;
        if (o < outputs) reach[i].push_back({o * out_step, k * weight_step});
      }
    } else {
      // The same pairs, k increasing: o decreasing.
      for (std::uint64_t o = outputs; o-- > 0;) {
        const std::uint64_t front = o * stride;
        if (at < front || (at - front) % dilation != 0) continue;
        const std::uint64_t k = (at - front) / dilation;
        if (k < kernel) reach[i].push_back({o * out_step, k * weight_step});
      }
    }
  }
  return reach;
}

}  // namespace

void ConvUnit::prepare() {
  const bool finite = std::ranges::all_of(weights_, [](float w) { return std::isfinite(w); });
  const bool negative_zero_bias =
      bias_ && std::ranges::any_of(*bias_, [](float b) { return b == 0.0f && std::signbit(b); });
  skip_zero_inputs_ = finite && !negative_zero_bias;
  const ConvGeometry& g = geometry_;
  const std::uint64_t group_in = g.input[0] / g.groups;
  const std::uint64_t group_out = g.out_channels / g.groups;
  const std::uint64_t taps = g.kernel.first * g.kernel.second;
  // Without groups a tap's run covers whole registers (16 floats, the widest), its extra lanes
  // added zero weights and never read back: no masked loads and stores, which the next inputs'
  // loads of the same sums would wait for.
  lanes_ = g.groups == 1 ? padded_channels() : group_out;
  sum_stride_ = g.groups == 1 ? lanes_ : g.out_channels;
  by_tap_.assign(g.input[0] * taps * lanes_, 0.0f);
  for (std::uint64_t ci = 0; ci < g.input[0]; ++ci) {
    const std::uint64_t group = ci / group_in;
    for (std::uint64_t tap = 0; tap < taps; ++tap) {
      for (std::uint64_t co = 0; co < group_out; ++co) {
        by_tap_[(ci * taps + tap) * lanes_ + co] =
            weights_[((group * group_out + co) * group_in + ci % group_in) * taps + tap];
      }
    }
  }
  reach_y_ = reaches(g.input[1], output_[1], g.kernel.first, g.stride.first, g.padding.first,
                     g.dilation.first, output_[2] * sum_stride_, g.kernel.second * lanes_);
  reach_x_ = reaches(g.input[2], output_[2], g.kernel.second, g.stride.second, g.padding.second,
                     g.dilation.second, sum_stride_, lanes_);
  const auto most = [](const std::vector<std::vector<ConvTap>>& reach) {
    std::size_t count = 0;
    for (const auto& pairs : reach) count = std::max(count, pairs.size());
    return count;
  };
  most_taps_ = most(reach_y_) * most(reach_x_);
  row_column_.resize(g.input[1] * g.input[2]);
  for (std::size_t k = 0; k < row_column_.size(); ++k) {
    row_column_[k] = {static_cast<std::uint32_t>(k / g.input[2]),
                      static_cast<std::uint32_t>(k % g.input[2])};
  }
  readback_.resize(output_[1] * output_[2]);
  for (std::size_t k = 0; k < readback_.size(); ++k) {
    readback_[k] = static_cast<std::uint32_t>(k * sum_stride_);
  }
}

std::uint64_t ConvUnit::padded_channels() const { return saturating_add(output_[0], 15) / 16 * 16; }

std::optional<std::string> ConvUnit::beyond_limits(std::size_t position) const {
  const std::uint64_t outputs = saturating_product({padded_channels(), output_[1], output_[2]});
  if (outputs <= kMaxOutputs) return std::nullopt;
  return std::format("cannot simulate layer {}: {} outputs per step, at most {} are supported",
                     position, outputs, kMaxOutputs);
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
  const std::uint64_t out_channels = output_[0];
  const std::uint64_t group_in = channels / g.groups;
  const std::uint64_t group_out = g.out_channels / g.groups;
  const std::uint64_t taps = g.kernel.first * g.kernel.second;
  const std::size_t room = inputs + kScanSlack;
  BlockScratch& scratch = block.scratch;
  if (scratch.positions.size() < room) scratch.positions.resize(room);
  std::uint32_t* const positions = scratch.positions.data();
  // Each input adds to distinct outputs, so its taps may go in any order; across inputs, each
  // output's sum still runs over its inputs in increasing order. The sums are kept channel-last,
  // where a tap's outputs are one run across the group's output channels.
  std::vector<float>& sums = scratch.sums;
  CancelPoll poll(block);
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    const std::span<const float> a = block.in[r];
    sums.assign(sum_stride_ * out_plane, -0.0f);
    const std::size_t n = std::min<std::size_t>(a.size(), inputs);
    const Scan scan = block.kernels.scan_inputs(a.data(), n, !skip_zero_inputs_, positions);
    std::uint64_t reached = 0;                // additions made for active inputs
    std::uint64_t ci = 0, channel_start = 0;  // the listed positions increase
    for (std::size_t listed = 0; listed < scan.listed; ++listed) {
      if (poll.after(group_out * most_taps_)) return;
      const std::uint64_t at = positions[listed];
      const float value = a[at];
      while (at >= channel_start + plane) {
        ++ci;
        channel_start += plane;
      }
      const auto [y, x] = row_column_[at - channel_start];
      const std::vector<ConvTap>& rows = reach_y_[y];
      const std::vector<ConvTap>& columns = reach_x_[x];
      block.kernels.add_taps(sums.data() + ci / group_in * group_out,
                             by_tap_.data() + ci * taps * lanes_, rows, columns, lanes_, value);
      if (value > 0.5f) reached += rows.size() * columns.size() * group_out;
    }
    block.stats.synaptic_ops += reached;
    std::vector<float>& out = block.out[r];
    out.resize(out_channels * out_plane);
    if (block.channel_last_out) {
      for (std::uint64_t k = 0; k < out_plane; ++k) {
        const float* const from = sums.data() + k * sum_stride_;
        float* const to = out.data() + k * out_channels;
        for (std::uint64_t co = 0; co < out_channels; ++co) {
          to[co] = from[co] + (bias_ ? (*bias_)[co] : 0.0f);
        }
      }
    } else {
      for (std::uint64_t co = 0; co < out_channels; ++co) {
        block.kernels.gather_fold(out.data() + co * out_plane, sums.data() + co, readback_.data(),
                                  out_plane, Fold::Plus, bias_ ? (*bias_)[co] : 0.0f);
      }
    }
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
  return saturating_add(
      saturating_mul(saturating_add(inputs, kScanSlack), sizeof(std::uint32_t)),
      saturating_product({padded_channels(), output_[1], output_[2], sizeof(float)}));
}

std::uint64_t ConvUnit::prepared_bytes() const {
  // The weights by tap, the (kernel, output) pairs of every input row and column, the row and
  // column of every position of a plane, and the positions the sums are read back from.
  const ConvGeometry& g = geometry_;
  return saturating_add(
      saturating_add(saturating_add(saturating_product({g.input[0], g.kernel.first, g.kernel.second,
                                                        padded_channels(), sizeof(float)}),
                                    saturating_product({g.input[1], g.input[2], 8})),
                     saturating_product({output_[1], output_[2], sizeof(std::uint32_t)})),
      saturating_mul(
          saturating_add(saturating_mul(g.input[1], std::min(g.kernel.first, output_[1])),
                         saturating_mul(g.input[2], std::min(g.kernel.second, output_[2]))),
          sizeof(ConvTap)));
}

}  // namespace kovarine::sim
