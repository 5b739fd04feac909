// 2-D pooling over a feature map: the sum, the average or the maximum of each window, channel by
// channel (docs/model-format.md gives the order of every sum and comparison).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/layer_unit.hpp"
#include "sim/units/conv_unit.hpp"

namespace kovarine::sim {

enum class PoolMode : std::uint8_t { Sum, Average, Max };

struct PoolGeometry {
  FeatureDims input{};
  Pair kernel{};
  Pair stride{};
  Pair padding{};
  Pair dilation{1, 1};
  bool count_include_pad = true;  // Average: divide by the whole window, padding included

  FeatureDims output() const;
  // What makes the geometry impossible for `mode`, or nothing.
  std::optional<std::string> why_invalid(PoolMode mode) const;
};

class PoolUnit : public LayerUnit {
 public:
  PoolUnit(PoolMode mode, const PoolGeometry& geometry);

  std::string summary() const override;
  LayerDescription describe() const override;
  LayerShape output(LayerShape input) const override;
  std::optional<std::uint64_t> input_width() const override;
  void run(LayerState* state, Block& block) const override;
  std::uint64_t step_cost(LayerShape input) const override;
  std::uint64_t sample_bytes(LayerShape input, std::uint64_t block) const override;
  void prepare() override;
  std::uint64_t prepared_bytes() const override;
  std::optional<std::string> beyond_limits(std::size_t position) const override;
  bool takes_channel_last() const override { return true; }
  std::uint64_t scratch_bytes(LayerShape input, std::uint64_t block) const override;

 private:
  PoolMode mode_;
  PoolGeometry geometry_;
  FeatureDims output_{};
  // Without padding every window lies inside the map: where each output's window starts in its
  // channel's plane, so that a window position is one gather over the whole output plane. Empty
  // with padding.
  std::vector<std::uint32_t> window_starts_;
};

}  // namespace kovarine::sim
