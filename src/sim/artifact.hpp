// The `.kvr` artifact document as the loader reads it: the three top-level records read key by
// key from the text, and the layer records built from each layer's generic value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The reading fault text, ending with " at line L column C".
std::expected<KvrArtifact, std::string> read_artifact(std::string_view text);

struct DenseRaw {
  std::uint64_t in_features = 0;
  std::uint64_t out_features = 0;
  std::string_view weights_b64;
  std::optional<std::string_view> bias_b64;
};

struct LifRaw {
  float threshold = 0.0f;
  float alpha = 0.0f;
  std::optional<float> alpha_syn;
  std::string_view reset;
};

struct Conv2dRaw {
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::uint64_t kernel_h = 0;
  std::uint64_t kernel_w = 0;
  std::pair<std::uint64_t, std::uint64_t> stride{};
  std::pair<std::uint64_t, std::uint64_t> padding{};
  std::string_view weights_b64;
  std::optional<std::string_view> bias_b64;
};

struct FlattenRaw {
  std::int32_t start_dim = 0;
  std::int32_t end_dim = 0;
};

// Each gives the record or its fault text (no position). Views point into the layer value.
std::expected<DenseRaw, std::string> dense_raw(const json::Value::Object& layer);
std::expected<LifRaw, std::string> lif_raw(const json::Value::Object& layer);
std::expected<Conv2dRaw, std::string> conv2d_raw(const json::Value::Object& layer);
std::expected<FlattenRaw, std::string> flatten_raw(const json::Value::Object& layer);

}  // namespace kovarine::sim
