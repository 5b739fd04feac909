// kovarine's own model document (format "kvr-model-1"): the same envelope and sealing as the
// artifacts run_sim reads (a canonical model text and its CRC-32), but the layers are resolved
// from the canonical text itself, which the CRC protects, and `model` must be that very model.
// docs/model-format.md is its reference.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.hpp"
#include "model/fault.hpp"
#include "sim/network.hpp"

namespace kovarine::model {

// The format version a document declares, read without reading the rest (none when the text
// does not begin like a document that declares one).
std::optional<std::string> peek_format_version(std::string_view text);

// The document's layers as units, after every check; the network's units are not yet prepared.
std::expected<sim::Network, ModelFault> read_document(std::string_view text);

}  // namespace kovarine::model
