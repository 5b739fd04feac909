// Blobs of a model document's layer records: canonical Base64 of little-endian binary32 values.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/uninitialized.hpp"
#include "model/fault.hpp"

namespace kovarine::model {

// The `count` values of the blob `text` of field `field` of layer `layer`, or E0206.
std::expected<Floats, ModelFault> decode_floats(std::string_view text, std::uint64_t count,
                                                std::uint64_t layer, std::string_view field);

}  // namespace kovarine::model
