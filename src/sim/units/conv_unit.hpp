// A 2-D convolution over a feature map, evaluated event by event: every input that is not zero
// adds its kernel to the outputs it reaches, so that a step costs what its active inputs cost.
// Each output's sum runs over its inputs in increasing order (channel, row, column), which is
// the order of the kernel taps (docs/model-format.md), whichever way it is evaluated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/uninitialized.hpp"
#include "sim/layer_unit.hpp"

namespace kovarine::sim {

using Pair = std::pair<std::uint64_t, std::uint64_t>;  // (height, width)

struct ConvGeometry {
  FeatureDims input{};  // (channels, height, width)
  std::uint64_t out_channels = 0;
  Pair kernel{};
  Pair stride{1, 1};
  Pair padding{};
  Pair dilation{1, 1};
  std::uint64_t groups = 1;

  // The output's (channels, height, width); the geometry has been checked (see why_invalid).
  FeatureDims output() const;
  // What makes the geometry impossible (a zero stride or dilation, channels the groups do not
  // divide, a kernel larger than the padded input), or nothing.
  std::optional<std::string> why_invalid() const;
};

class ConvUnit : public LayerUnit {
 public:
  // Weights (out_channels, in_channels / groups, kernel height, kernel width), row-major; bias
  // one per output channel, or none.
  ConvUnit(Floats weights, std::optional<Floats> bias, const ConvGeometry& geometry);

  std::string summary() const override;
  LayerDescription describe() const override;
  void prepare() override;
  LayerShape output(LayerShape input) const override;
  std::optional<std::uint64_t> input_width() const override;
  void run(LayerState* state, Block& block) const override;
  std::uint64_t step_cost(LayerShape input) const override;
  std::uint64_t sample_bytes(LayerShape input, std::uint64_t block) const override;
  std::uint64_t scratch_bytes(LayerShape input, std::uint64_t block) const override;
  std::uint64_t prepared_bytes() const override;
  std::optional<std::string> beyond_limits(std::size_t position) const override;
  bool gives_channel_last() const override { return true; }

 private:
  // The output channels rounded up to whole registers of 16: what the sums hold at most per
  // output position.
  std::uint64_t padded_channels() const;

  Floats weights_;
  std::optional<Floats> bias_;
  ConvGeometry geometry_;
  FeatureDims output_{};
  // Inputs of exactly +-0.0 may be left out where that changes no bit (see DenseUnit).
  bool skip_zero_inputs_ = false;
  // The weights by input channel, kernel row and column, then output channel of the group
  // (`lanes_` of them), so that one tap of an input adds a contiguous run to the channel-last
  // sums.
  Floats by_tap_;
  std::uint64_t lanes_ = 0;       // the floats a tap adds (the group's channels, or more)
  std::uint64_t sum_stride_ = 0;  // the floats between two output positions of the sums
  // For every input row (column): the (kernel row, output row) pairs it reaches, as offsets into
  // the sums and the weights (see ConvTap).
  std::vector<std::vector<ConvTap>> reach_y_, reach_x_;
  std::size_t most_taps_ = 0;  // the most taps one input has
  // The (row, column) of every position of an input channel's plane (a division each, else).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row_column_;
  // Where output position k of a channel's plane lies in the channel-last sums: k × channels.
  std::vector<std::uint32_t> readback_;
};

}  // namespace kovarine::sim
