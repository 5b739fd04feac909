// The faults of kovarine's own model documents (format "kvr-model-1") and of the layers the
// Graph IR gives them, each displayed as a four-line diagnostic E0201-E0206.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kovarine::model {

// E0201: the text is not a model document (JSON syntax, a record's fields), or a record of
// the Graph IR given to the model compiler is not what its kind needs.
struct DocumentParse {
  std::string message;  // "... at line {} column {}", or "layer[{}] {type} parse error: ..."
};

// E0202: a format version this build does not read.
struct UnsupportedVersion {
  std::string found;
};

// E0203: the canonical model text does not match its CRC-32, or `model` is not the model it
// describes.
struct IntegrityFault {
  bool model_differs = false;  // else the CRC-32 does not match
};

// E0204: a layer's parameter or switches that the simulator cannot run as given.
struct InvalidParameter {
  std::uint64_t layer = 0;
  std::string type;
  std::string detail;
};

// E0205: a layer that does not take the width (or feature map) the layer before it hands on.
struct ShapeMismatch {
  std::uint64_t layer = 0;
  std::string takes;     // "3 values per step", "a 2 × 4 × 4 feature map"
  std::string receives;  // "1", "a 8 × 2 × 2 one"
};

// E0206: a blob that does not decode, or decodes to the wrong number of values.
struct CorruptBlob {
  std::uint64_t layer = 0;
  std::string field;
  std::string detail;
};

using ModelFault = std::variant<DocumentParse, UnsupportedVersion, IntegrityFault, InvalidParameter,
                                ShapeMismatch, CorruptBlob>;

std::string display(const ModelFault& fault);

}  // namespace kovarine::model
