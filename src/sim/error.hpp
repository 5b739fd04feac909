// SimError: the diagnostics of the artifact loader and the simulator, E0001 to E0010.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kovarine::sim {

struct ArtifactNotFound {  // E0001
  std::string path;
};
struct UnsupportedFormatVersion {  // E0002
  std::string found;
  std::string expected_version;
  std::string min_package_version;
};
struct UnknownLayerType {  // E0003: in the catalogue, raised by no operation
  std::string type_name;
};
struct LayerDimensionMismatch {  // E0004
  std::uint64_t layer;
  std::uint64_t expected;
  std::uint64_t received;
  std::uint64_t from_layer;
};
struct InvalidLifParameter {  // E0005
  // The reset text is neither "subtract" nor "zero".
  struct UnknownReset {
    std::string text;
  };
  // alpha is not in (0, 1].
  struct AlphaOutOfRange {
    float alpha;
  };
  std::uint64_t layer;
  std::variant<UnknownReset, AlphaOutOfRange> fault;
};
struct Base64Decode {  // E0006
  std::uint64_t layer;
  std::string blob;  // "weights" or "bias"
  std::string message;
};
struct WeightShapeMismatch {  // E0007
  std::uint64_t layer;
  std::uint64_t declared;
  std::uint64_t decoded_bytes;
  std::uint64_t decoded_values;
};
struct ArtifactParse {  // E0008
  std::string message;
};
struct CrcMismatch {};           // E0009
struct InputDimensionMismatch {  // E0010
  std::uint64_t expected;
  std::uint64_t got;
};

using SimError =
    std::variant<ArtifactNotFound, UnsupportedFormatVersion, UnknownLayerType,
                 LayerDimensionMismatch, InvalidLifParameter, Base64Decode, WeightShapeMismatch,
                 ArtifactParse, CrcMismatch, InputDimensionMismatch>;

// The four-line diagnostic text.
std::string display(const SimError& error);

}  // namespace kovarine::sim
