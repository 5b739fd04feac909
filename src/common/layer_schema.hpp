// Every layer kind in one place: its type text, and the fields of its record in the two
// documents, the Graph IR (what the compiler reads) and the artifact (what the compiler writes
// and the loader reads), each field with its JSON kind and whether it must be given. The
// readers bind these tables, the lowering writes its records through them, and reading faults
// name the records. Table order is the positional form's element order and the order in which
// a missing field is looked for.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kovarine {

enum class LayerKind : std::uint8_t { Dense, Lif, Conv2d, Flatten };

// How a field's value is read; in parentheses, what a fault says was expected.
enum class FieldType : std::uint8_t {
  Count,      // a JSON integer from 0 to 2^64 - 1 ("usize")
  Int32,      // a JSON integer in the signed 32-bit range ("i32")
  Float32,    // any JSON number, narrowed to binary32 ("f32")
  Float64,    // any JSON number, as binary64 ("f64")
  Text,       // a JSON string ("a string")
  CountPair,  // an array of exactly two counts ("an array of length 2")
  Delays,     // the Graph IR's delay record
  Skipped,    // written, but read over and not used
};

// An optional field is not given when it is absent or null.
enum class Presence : std::uint8_t { Required, Optional };

struct FieldSchema {
  std::string_view key;
  FieldType type;
  Presence presence;
};

struct RecordSchema {
  std::string_view name;  // as reading faults name it: "struct {name}"
  std::span<const FieldSchema> fields;
};

struct LayerSchema {
  LayerKind kind;
  std::string_view type;  // the "type" text
  RecordSchema graph;
  RecordSchema artifact;
};

namespace layer_fields {

using enum FieldType;
using enum Presence;

inline constexpr std::array<FieldSchema, 5> kGraphDense = {{{"in_features", Count, Required},
                                                            {"out_features", Count, Required},
                                                            {"weights_b64", Text, Required},
                                                            {"bias_b64", Text, Optional},
                                                            {"delays", Delays, Optional}}};
inline constexpr std::array<FieldSchema, 6> kDenseRaw = {{{"in_features", Count, Required},
                                                          {"out_features", Count, Required},
                                                          {"weights_b64", Text, Required},
                                                          {"bias_b64", Text, Optional},
                                                          {"delays_encoding", Skipped, Optional},
                                                          {"delays_b64", Skipped, Optional}}};

inline constexpr std::array<FieldSchema, 4> kGraphLif = {{{"tau_mem", Float64, Required},
                                                          {"tau_syn", Float64, Optional},
                                                          {"threshold", Float32, Required},
                                                          {"reset", Text, Required}}};
inline constexpr std::array<FieldSchema, 4> kLifRaw = {{{"threshold", Float32, Required},
                                                        {"alpha", Float32, Required},
                                                        {"alpha_syn", Float32, Optional},
                                                        {"reset", Text, Required}}};

// Both documents give a convolution the same fields.
inline constexpr std::array<FieldSchema, 8> kConv2d = {{{"in_channels", Count, Required},
                                                        {"out_channels", Count, Required},
                                                        {"kernel_h", Count, Required},
                                                        {"kernel_w", Count, Required},
                                                        {"stride", CountPair, Required},
                                                        {"padding", CountPair, Required},
                                                        {"weights_b64", Text, Required},
                                                        {"bias_b64", Text, Optional}}};

inline constexpr std::array<FieldSchema, 2> kFlatten = {
    {{"start_dim", Int32, Required}, {"end_dim", Int32, Required}}};

}  // namespace layer_fields

inline constexpr LayerSchema kDenseSchema{LayerKind::Dense,
                                          "dense",
                                          {"GraphDense", layer_fields::kGraphDense},
                                          {"DenseRaw", layer_fields::kDenseRaw}};
inline constexpr LayerSchema kLifSchema{LayerKind::Lif,
                                        "lif",
                                        {"GraphLif", layer_fields::kGraphLif},
                                        {"LifRaw", layer_fields::kLifRaw}};
inline constexpr LayerSchema kConv2dSchema{LayerKind::Conv2d,
                                           "conv2d",
                                           {"GraphConv2d", layer_fields::kConv2d},
                                           {"Conv2dRaw", layer_fields::kConv2d}};
inline constexpr LayerSchema kFlattenSchema{LayerKind::Flatten,
                                            "flatten",
                                            {"GraphFlatten", layer_fields::kFlatten},
                                            {"FlattenRaw", layer_fields::kFlatten}};

// In LayerKind order, which is also the order in which faults list the kinds.
inline constexpr std::array<const LayerSchema*, 4> kLayerSchemas = {
    &kDenseSchema, &kLifSchema, &kConv2dSchema, &kFlattenSchema};

inline const LayerSchema& layer_schema(LayerKind kind) {
  return *kLayerSchemas[static_cast<std::size_t>(kind)];
}

// The kind whose type text is exactly `type`, if any.
inline const LayerSchema* find_layer_schema(std::string_view type) {
  for (const LayerSchema* schema : kLayerSchemas) {
    if (schema->type == type) return schema;
  }
  return nullptr;
}

}  // namespace kovarine
