#include "model/fault.hpp"

#include <format>

#include "common/diagnostic.hpp"
#include "model/format_version.hpp"

namespace kovarine::model {
namespace {

Diagnostic describe(const DocumentParse& e) {
  return {"E0201", std::format("model document parse error: {}", e.message),
          "the text is not a kovarine model document, or a layer record lacks what its kind "
          "needs.",
          "compile the model again with `kvr.compile()`; for a Graph IR of your own, see "
          "docs/model-format.md for each kind's fields."};
}

Diagnostic describe(const UnsupportedVersion& e) {
  return {"E0202", std::format("unsupported model format version: \"{}\"", e.found),
          std::format("kovarine.load reads \"{}\" (run_sim's artifacts) and \"{}\" (kovarine's own "
                      "model format).",
                      kArtifactFormatVersion, kModelFormatVersion),
          "compile the model again with this version of kovarine."};
}

Diagnostic describe(const IntegrityFault& e) {
  return {"E0203",
          e.model_differs
              ? std::string("model integrity check failed: `model` differs from `model_canonical`")
              : std::string("model integrity check failed (CRC32 mismatch)"),
          "the model file was changed after it was compiled.",
          "compile the model again, or fetch an intact copy."};
}

Diagnostic describe(const InvalidParameter& e) {
  return {"E0204", std::format("invalid parameter in layer {} ({}): {}", e.layer, e.type, e.detail),
          "the simulator cannot run the layer as its record gives it.",
          "give the layer the values docs/model-format.md allows for its kind."};
}

Diagnostic describe(const ShapeMismatch& e) {
  return {"E0205", std::format("layer shape mismatch at layer {}", e.layer),
          std::format("layer {} takes {} but receives {} from the layer before it.", e.layer,
                      e.takes, e.receives),
          "make each layer as wide as the one before it hands on."};
}

Diagnostic describe(const CorruptBlob& e) {
  return {"E0206", std::format("corrupt values in layer {} ({}): {}", e.layer, e.field, e.detail),
          "a blob of binary32 values does not decode, or holds a number of values other than "
          "the layer needs.",
          "compile the model again; write blobs as canonical Base64 of little-endian float32."};
}

}  // namespace

std::string display(const ModelFault& fault) {
  return render(std::visit([](const auto& e) { return describe(e); }, fault));
}

}  // namespace kovarine::model
