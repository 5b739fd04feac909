// The `.kvr` artifact document as the loader reads it: the three top-level records read key by
// key from the text, and the layer records built from each layer's generic value.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "common/json_convert.hpp"
#include "common/json_value.hpp"

namespace kovarine::sim {

struct KvrMetadata {
  json::String compiled_at;
  // The loader's only use of the canonical model text is its CRC-32, taken while it is read.
  std::uint32_t model_canonical_crc32 = 0;
  json::String crc32;
};

struct KvrModel {
  std::vector<json::Value> layers;
};

// Strings may view the document text, which must outlive the record.
struct KvrArtifact {
  json::String format_version;
  json::String kovarine_version;
  json::String target;
  KvrModel model;
  KvrMetadata metadata;
};

// The three records, or the first reading fault.
std::expected<KvrArtifact, json::Fault> read_artifact(std::string_view text);

// Binds the fields of an artifact layer record (a table of layer_schema.hpp) into `slots`; the
// fault text has no position (the record has been read whole).
template <const auto& Fields, class... Storage>
std::expected<void, json::RecordFault> bind_layer(const json::Value::Object& layer,
                                                  Storage&... slots) {
  const auto rules = json::field_rules<Fields>(json::Dialect::Artifact, slots...);
  return json::bind_object(layer, rules, json::Duplicates::LastWins);
}

}  // namespace kovarine::sim
