// A layer that hands its input on unchanged: a flatten layer (a step's vector is already flat),
// and a convolution of a "m2-draft" artifact, which the simulator stores but does not
// compute.
#pragma once

#include <optional>
#include <variant>

#include "sim/layer_unit.hpp"
#include "sim/model.hpp"

namespace kovarine::sim {

class PassThroughUnit : public LayerUnit {
 public:
  explicit PassThroughUnit(const FlattenLayer& flatten) : layer_(flatten) {}
  explicit PassThroughUnit(const Conv2dLayer& conv) : layer_(&conv) {}

  std::string summary() const override;
  LayerDescription describe() const override;
  LayerShape output(LayerShape input) const override { return input; }
  // A convolution's channel count stands for the width of its input, as the input check reads it.
  std::optional<std::uint64_t> input_width() const override;
  bool passes_through() const override { return true; }
  void run(LayerState*, Block&) const override {}
  std::uint64_t step_cost(LayerShape) const override { return 0; }
  std::uint64_t sample_bytes(LayerShape, std::uint64_t) const override { return 0; }

 private:
  std::variant<FlattenLayer, const Conv2dLayer*> layer_;
};

}  // namespace kovarine::sim
