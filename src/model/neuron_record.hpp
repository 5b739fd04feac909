// The neuron family's record, the same in the Graph IR and in a model document: its switches
// as texts and its parameters as one number for every neuron or a blob of one binary32 value
// per neuron. Reading checks everything the simulator relies on.
#pragma once

#include <cstdint>
#include <expected>

#include "common/json_value.hpp"
#include "model/fault.hpp"
#include "sim/units/neuron_unit.hpp"

namespace kovarine::model {

// The type text of the record.
inline constexpr std::string_view kNeuronType = "neuron";

// The most neurons one layer may have (a vector of 1 GiB of binary32).
inline constexpr std::uint64_t kMaxNeurons = std::uint64_t{1} << 28;

// The parameters of the record at position `layer`, or its first fault.
std::expected<sim::NeuronParameters, ModelFault> read_neuron(const json::Value::Object& record,
                                                             std::uint64_t layer);

// The record of `parameters`, every field written (null where the switches do not read it), its
// members in ascending byte order of their keys.
json::Value neuron_record(const sim::NeuronParameters& parameters);

}  // namespace kovarine::model
