/*
 * Turns a SimError into the text a user reads. display() visits the variant, overload resolution
 * picks the describe() for the alternative it holds, and render() lays out the Diagnostic that
 * comes back. The Diagnostic is filled by position, in the order code, headline, cause, remedy, so
 * two swapped strings would still compile. An alternative added to SimError needs a describe() of
 * its own, or the visit no longer compiles.
 */
#include "sim/error.hpp"

#include <format>

#include "common/diagnostic.hpp"
#include "common/number_format.hpp"

namespace kovarine::sim {
namespace {

Diagnostic describe(const ArtifactNotFound& e) {
  return {"E0001", std::format("artifact file not found: {}", e.path),
          "the path does not exist or is not readable.",
          std::format("check the path with `ls {}` and verify file permissions.", e.path)};
}

Diagnostic describe(const UnsupportedFormatVersion& e) {
  return {"E0002", std::format("unsupported artifact format version: \"{}\"", e.found),
          std::format("this build of kovarine-sim understands only \"{}\".", e.expected_version),
          std::format("rebuild the artifact with `kvr.compile()` from kovarine >= {}.",
                      e.min_package_version)};
}

Diagnostic describe(const UnknownLayerType& e) {
  return {"E0003", std::format("unknown layer type: \"{}\"", e.type_name),
          "the artifact was compiled with a newer kovarine that supports layer types this "
          "simulator does not know.",
          "upgrade kovarine-sim, or recompile the model with a compatible version."};
}

// The feeding layer comes from the error, not from layer - 1. Layer 2 expecting 256 with 128
// arriving from layer 0 reads "layer 2 expects 256 input features but receives 128 from layer 0."
Diagnostic describe(const LayerDimensionMismatch& e) {
  return {"E0004", std::format("layer dimension mismatch at layer {}", e.layer),
          std::format("layer {} expects {} input features but receives {} from layer {}.", e.layer,
                      e.expected, e.received, e.from_layer),
          "recompile the model \u2014 the artifact may be corrupt."};
}

// Both faults share E0005, so only the texts tell them apart.
Diagnostic describe(const InvalidLifParameter& e) {
  if (const auto* reset = std::get_if<InvalidLifParameter::UnknownReset>(&e.fault)) {
    return {"E0005",
            std::format("invalid LIF parameter in layer {}: unknown reset mode \"{}\"", e.layer,
                        reset->text),
            "only \"subtract\" and \"zero\" are supported",
            "recompile from a model that uses reset=\"subtract\" or reset=\"zero\""};
  }
  // std::get cannot throw here: the variant has two alternatives and the other one returned above.
  // A third would need its own branch before this line.
  const float alpha = std::get<InvalidLifParameter::AlphaOutOfRange>(e.fault).alpha;
  return {"E0005",
          std::format("invalid LIF parameter in layer {}: alpha={} is outside (0, 1]", e.layer,
                      format_f32_plain(alpha)),
          "alpha = exp(-dt/tau_mem); tau_mem must be > dt (1 ms)",
          "recompile from a model with tau_mem > 1.0 ms"};
}

Diagnostic describe(const Base64Decode& e) {
  return {"E0006",
          std::format("base64 decode error in layer {} ({}): {}", e.layer, e.blob, e.message),
          "the artifact's weight data is corrupt or was truncated.",
          "recompile the model from scratch with `kvr.compile()`."};
}

// Declared and decoded sizes are printed as the error carries them; at 4 bytes per f32, 784 × 256
// declared values take 802816 bytes.
Diagnostic describe(const WeightShapeMismatch& e) {
  return {"E0007",
          std::format("weight shape mismatch in layer {}: declared {} f32 values but decoded {} "
                      "bytes ({} f32 values).",
                      e.layer, e.declared, e.decoded_bytes, e.decoded_values),
          "the artifact's weight data is corrupt.", "recompile the model from scratch."};
}

Diagnostic describe(const ArtifactParse& e) {
  return {"E0008", std::format("artifact JSON parse error: {}", e.message),
          "the file is not valid kovarine artifact JSON.",
          "verify the file was produced by `kvr.compile()` and was not corrupted in transfer."};
}

Diagnostic describe(const CrcMismatch&) {
  return {"E0009", "artifact integrity check failed (CRC32 mismatch)",
          "the artifact file was corrupted after it was compiled.",
          "recompile or re-download the artifact."};
}

Diagnostic describe(const InputDimensionMismatch& e) {
  return {"E0010",
          std::format("input dimension mismatch: model expects {} input neurons, got {}.",
                      e.expected, e.got),
          "the input spike train does not match the model's first layer.",
          "verify your encoder output shape matches the model architecture."};
}

}  // namespace

// The lambda is generic because an overload set cannot be passed to std::visit by name, and every
// overload must return the same type. A valueless variant makes std::visit throw
// std::bad_variant_access.
std::string display(const SimError& error) {
  return render(std::visit([](const auto& e) { return describe(e); }, error));
}

}  // namespace kovarine::sim
