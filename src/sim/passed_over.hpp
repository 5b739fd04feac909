// What a "m2-draft" artifact stores but the simulator does not run as written: its convolutions,
// whose input it passes through unchanged, and synaptic delays, which it does not apply.
#pragma once

#include <cstddef>
#include <vector>

#include "common/json_value.hpp"
#include "common/layer_schema.hpp"
#include "sim/model.hpp"

namespace kovarine::sim {

struct PassedOver {
  std::size_t position;
  LayerKind kind;  // Conv2d: not simulated; Dense: its delays are not applied
};

// Whether a dense record stores a delay other than 0. Delays that cannot be read count: the
// loader does not read them, so they may be anything.
bool stores_delays(const json::Value::Object& record);

// The layers of `model` that are passed over, in position order.
std::vector<PassedOver> passed_over(const ResolvedModel& model);

}  // namespace kovarine::sim
