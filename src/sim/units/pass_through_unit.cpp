#include "sim/units/pass_through_unit.hpp"

#include <format>

namespace kovarine::sim {

std::string PassThroughUnit::summary() const {
  if (const auto* conv = std::get_if<const Conv2dLayer*>(&layer_)) {
    const Conv2dLayer& c = **conv;
    return std::format("Conv2d({}\u2192{},{}x{})", c.in_channels, c.out_channels, c.kernel_h,
                       c.kernel_w);
  }
  return "Flatten";
}

LayerDescription PassThroughUnit::describe() const {
  if (const auto* conv = std::get_if<const Conv2dLayer*>(&layer_)) {
    const Conv2dLayer& c = **conv;
    return {"conv2d",
            {{"in_channels", c.in_channels},
             {"out_channels", c.out_channels},
             {"kernel_h", c.kernel_h},
             {"kernel_w", c.kernel_w},
             {"stride", c.stride},
             {"padding", c.padding},
             {"weights", std::span<const float>(c.weights)},
             {"bias",
              c.bias ? FieldValue::Value(std::span<const float>(*c.bias)) : FieldValue::Value()}}};
  }
  const FlattenLayer& f = std::get<FlattenLayer>(layer_);
  return {"flatten",
          {{"start_dim", std::int64_t{f.start_dim}}, {"end_dim", std::int64_t{f.end_dim}}}};
}

std::optional<std::uint64_t> PassThroughUnit::input_width() const {
  if (const auto* conv = std::get_if<const Conv2dLayer*>(&layer_)) return (*conv)->in_channels;
  return std::nullopt;
}

}  // namespace kovarine::sim
