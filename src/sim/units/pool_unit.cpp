#include "sim/units/pool_unit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <format>
#include <limits>

#include "common/saturating.hpp"

namespace kovarine::sim {
namespace {

constexpr std::string_view kModeTexts[] = {"sum", "average", "max"};

// Windows are gathered by 32-bit positions.
constexpr std::uint64_t kMaxInputs = std::uint64_t{1} << 28;

// The whole window's size, exactly, rounded once: a kernel may be of any size, its padding at
// most half of it.
float whole_window(const PoolGeometry& g) {
  return static_cast<float>(static_cast<unsigned __int128>(g.kernel.first) * g.kernel.second);
}

// What a window's fold starts from.
float fold_start(PoolMode mode) {
  return mode == PoolMode::Max ? -std::numeric_limits<float>::infinity() : 0.0f;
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

namespace {

// The window positions k (from 0 to kernel) of each output position o that lie inside the input:
// o·s + k·d − p in [0, n). They are consecutive.
std::vector<Pair> inside(std::uint64_t outputs, std::uint64_t n, std::uint64_t kernel,
                         std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation) {
  std::vector<Pair> ranges(outputs);
  for (std::uint64_t o = 0; o < outputs; ++o) {
    const std::uint64_t start = o * stride;
    const std::uint64_t first = start >= padding ? 0 : (padding - start + dilation - 1) / dilation;
    const std::uint64_t last =
        start > n + padding - 1 ? 0 : std::min(kernel, (n + padding - 1 - start) / dilation + 1);
    ranges[o] = {first, std::max(first, last)};
  }
  return ranges;
}

// The window positions that lie inside the input for some output position, [first, end) (the
// union of `ranges`, which are consecutive), and for each of them the output positions whose
// window holds it inside the input: consecutive too. Only positions that can touch the map are
// listed, however large the window.
struct Reached {
  std::uint64_t first = 0;
  std::vector<Pair> outputs;  // for window position first + j
};

Reached reached_by(std::span<const Pair> ranges) {
  Reached reached;
  std::uint64_t first = ~std::uint64_t{0}, end = 0;
  for (const Pair& range : ranges) {
    if (range.first == range.second) continue;
    first = std::min(first, range.first);
    end = std::max(end, range.second);
  }
  if (end == 0) return reached;
  reached.first = first;
  reached.outputs.assign(end - first, Pair{0, 0});
  for (std::uint64_t k = first; k < end; ++k) {
    bool seen = false;
    for (std::uint64_t o = 0; o < ranges.size(); ++o) {
      if (ranges[o].first > k || k >= ranges[o].second) continue;
      if (!seen) reached.outputs[k - first].first = o;
      reached.outputs[k - first].second = o + 1;
      seen = true;
    }
  }
  return reached;
}

// An average's divisor at output (oy, ox): the whole window, or its positions inside the map.
float divisor_at(const PoolGeometry& g, std::span<const Pair> rows, std::span<const Pair> columns,
                 float window, std::uint64_t oy, std::uint64_t ox) {
  return g.count_include_pad ? window
                             : static_cast<float>((rows[oy].second - rows[oy].first) *
                                                  (columns[ox].second - columns[ox].first));
}

// One mode over every window, each window's positions in increasing order (row first), folded
// into the output row position by position across the row's outputs, so that the loop over the
// outputs has no test and vectorises.
// Returns false once the run is cancelled.
template <PoolMode kMode>
bool pool_plane(const PoolGeometry& g, const FeatureDims& output, std::span<const Pair> rows,
                std::span<const Pair> columns, const Reached& reached, float window,
                CancelPoll& poll, const float* a, float* o) {
  const auto [channels, height, width] = g.input;
  for (std::uint64_t c = 0; c < channels; ++c) {
    const float* const plane = a + c * height * width;
    for (std::uint64_t oy = 0; oy < output[1]; ++oy) {
      float* const out = o + (c * output[1] + oy) * output[2];
      std::fill(out, out + output[2], fold_start(kMode));
      for (std::uint64_t ky = rows[oy].first; ky < rows[oy].second; ++ky) {
        if (poll.after(output[2] * reached.outputs.size() + 1)) return false;
        // Inside the window's range every position is at or past the padding.
        const float* const row =
            plane + (oy * g.stride.first + ky * g.dilation.first - g.padding.first) * width;
        for (std::uint64_t j = 0; j < reached.outputs.size(); ++j) {
          const std::uint64_t shift = (reached.first + j) * g.dilation.second;
          const auto [ox_first, ox_end] = reached.outputs[j];
          for (std::uint64_t ox = ox_first; ox < ox_end; ++ox) {
            const float v = row[ox * g.stride.second + shift - g.padding.second];
            if constexpr (kMode == PoolMode::Max) {
              out[ox] = take_maximum(out[ox], v);
            } else {
              out[ox] = out[ox] + v;
            }
          }
        }
      }
      if constexpr (kMode == PoolMode::Average) {
        for (std::uint64_t ox = 0; ox < output[2]; ++ox) {
          out[ox] = out[ox] / divisor_at(g, rows, columns, window, oy, ox);
        }
      }
    }
  }
  return true;
}

}  // namespace

void PoolUnit::prepare() {
  const PoolGeometry& g = geometry_;
  if (g.padding != Pair{0, 0}) return;
  window_starts_.resize(output_[1] * output_[2]);
  for (std::uint64_t oy = 0; oy < output_[1]; ++oy) {
    for (std::uint64_t ox = 0; ox < output_[2]; ++ox) {
      window_starts_[oy * output_[2] + ox] =
          static_cast<std::uint32_t>(oy * g.stride.first * g.input[2] + ox * g.stride.second);
    }
  }
}

std::uint64_t PoolUnit::prepared_bytes() const {
  return saturating_product({output_[1], output_[2], sizeof(std::uint32_t)});
}

std::optional<std::string> PoolUnit::beyond_limits(std::size_t position) const {
  const std::uint64_t inputs =
      saturating_product({geometry_.input[0], geometry_.input[1], geometry_.input[2]});
  if (inputs <= kMaxInputs) return std::nullopt;
  return std::format("cannot simulate layer {}: {} inputs per step, at most {} are supported",
                     position, inputs, kMaxInputs);
}

namespace {

// The same windows as pool_plane, each window position gathered over a channel's whole output
// plane (no padding: every window lies inside the map).
bool pool_whole_windows(const PoolGeometry& g, const FeatureDims& output, PoolMode mode,
                        std::span<const std::uint32_t> starts, const Kernels& kernels,
                        CancelPoll& poll, const float* a, float* o) {
  const auto [channels, height, width] = g.input;
  const std::size_t plane = output[1] * output[2];
  const Fold fold = mode == PoolMode::Max ? Fold::Max : Fold::Sum;
  const float window = whole_window(g);
  for (std::uint64_t c = 0; c < channels; ++c) {
    const float* const in = a + c * height * width;
    float* const out = o + c * plane;
    std::fill(out, out + plane, fold_start(mode));
    for (std::uint64_t ky = 0; ky < g.kernel.first; ++ky) {
      if (poll.after(plane * g.kernel.second + 1)) return false;
      for (std::uint64_t kx = 0; kx < g.kernel.second; ++kx) {
        kernels.gather_fold(out, in + ky * g.dilation.first * width + kx * g.dilation.second,
                            starts.data(), plane, fold, 0.0f);
      }
    }
    if (mode == PoolMode::Average) {
      for (std::size_t k = 0; k < plane; ++k) out[k] = out[k] / window;
    }
  }
  return true;
}

// The same windows, in the same order, from a channel-last input: each window position folds a
// run of the channels, and each output position's channels then go to their planes.
template <PoolMode kMode>
bool pool_channel_last(const PoolGeometry& g, const FeatureDims& output, std::span<const Pair> rows,
                       std::span<const Pair> columns, float window, CancelPoll& poll,
                       std::vector<float>& folded, const float* a, float* o) {
  const auto [channels, height, width] = g.input;
  const std::uint64_t plane = output[1] * output[2];
  folded.resize(channels);
  float* const m = folded.data();
  for (std::uint64_t oy = 0; oy < output[1]; ++oy) {
    if (poll.after(output[2] * g.kernel.first * g.kernel.second * channels + 1)) return false;
    for (std::uint64_t ox = 0; ox < output[2]; ++ox) {
      std::fill(m, m + channels, fold_start(kMode));
      for (std::uint64_t ky = rows[oy].first; ky < rows[oy].second; ++ky) {
        const std::uint64_t y = oy * g.stride.first + ky * g.dilation.first - g.padding.first;
        for (std::uint64_t kx = columns[ox].first; kx < columns[ox].second; ++kx) {
          const std::uint64_t x = ox * g.stride.second + kx * g.dilation.second - g.padding.second;
          const float* const v = a + (y * width + x) * channels;
          for (std::uint64_t c = 0; c < channels; ++c) {
            if constexpr (kMode == PoolMode::Max) {
              m[c] = take_maximum(m[c], v[c]);
            } else {
              m[c] = m[c] + v[c];
            }
          }
        }
      }
      if constexpr (kMode == PoolMode::Average) {
        const float divisor = divisor_at(g, rows, columns, window, oy, ox);
        for (std::uint64_t c = 0; c < channels; ++c) m[c] = m[c] / divisor;
      }
      for (std::uint64_t c = 0; c < channels; ++c) o[c * plane + oy * output[2] + ox] = m[c];
    }
  }
  return true;
}

template <PoolMode kMode>
bool pool_map(const PoolGeometry& g, const FeatureDims& output, std::span<const Pair> rows,
              std::span<const Pair> columns, const Reached& reached, float window, CancelPoll& poll,
              bool channel_last, std::vector<float>& folded, const float* a, float* o) {
  return channel_last
             ? pool_channel_last<kMode>(g, output, rows, columns, window, poll, folded, a, o)
             : pool_plane<kMode>(g, output, rows, columns, reached, window, poll, a, o);
}

}  // namespace

std::uint64_t PoolUnit::scratch_bytes(LayerShape, std::uint64_t) const {
  return saturating_mul(geometry_.input[0], sizeof(float));
}

void PoolUnit::run(LayerState*, Block& block) const {
  const PoolGeometry& g = geometry_;
  if (!window_starts_.empty() && !block.channel_last_in) {
    CancelPoll poll(block);
    for (std::size_t r = 0; r < block.in.size(); ++r) {
      std::vector<float>& out = block.out[r];
      out.resize(output_[0] * output_[1] * output_[2]);
      if (!pool_whole_windows(g, output_, mode_, window_starts_, block.kernels, poll,
                              block.in[r].data(), out.data())) {
        return;
      }
    }
    return;
  }
  const std::vector<Pair> rows = inside(output_[1], g.input[1], g.kernel.first, g.stride.first,
                                        g.padding.first, g.dilation.first);
  const std::vector<Pair> columns = inside(output_[2], g.input[2], g.kernel.second, g.stride.second,
                                           g.padding.second, g.dilation.second);
  const Reached reached = reached_by(columns);
  const float window = whole_window(g);
  CancelPoll poll(block);
  for (std::size_t r = 0; r < block.in.size(); ++r) {
    std::vector<float>& out = block.out[r];
    out.resize(output_[0] * output_[1] * output_[2]);
    const float* const a = block.in[r].data();
    const bool last = block.channel_last_in;
    std::vector<float>& folded = block.scratch.folded;
    bool going = true;
    switch (mode_) {
      case PoolMode::Sum:
        going = pool_map<PoolMode::Sum>(g, output_, rows, columns, reached, window, poll, last,
                                        folded, a, out.data());
        break;
      case PoolMode::Average:
        going = pool_map<PoolMode::Average>(g, output_, rows, columns, reached, window, poll, last,
                                            folded, a, out.data());
        break;
      case PoolMode::Max:
        going = pool_map<PoolMode::Max>(g, output_, rows, columns, reached, window, poll, last,
                                        folded, a, out.data());
        break;
    }
    if (!going) return;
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
