// The layer records of a model document (dense, with or without synaptic delays; neuron;
// conv2d; pool2d; flatten), each checked and resolved into the unit that runs it, and the width
// and feature maps chained from layer to layer. The same rules hold for the records the model
// compiler writes from a Graph IR.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "common/json_value.hpp"
#include "model/fault.hpp"
#include "sim/layer_unit.hpp"

namespace kovarine::model {

// Checks the record of the layer at `position` (not its place in a chain) and makes its unit.
std::expected<std::unique_ptr<sim::LayerUnit>, ModelFault> resolve_layer(const json::Value& record,
                                                                         std::uint64_t position);

// Checks the records of a model's layers and makes their units.
std::expected<std::vector<std::unique_ptr<sim::LayerUnit>>, ModelFault> resolve_layers(
    const json::Value::Array& layers);

// A (channels, height, width) array of three counts, as `input_shape` holds one.
std::expected<sim::FeatureDims, std::string> to_dims(const json::Value& value);

}  // namespace kovarine::model
