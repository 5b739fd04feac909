#include "model/document.hpp"

#include <format>
#include <span>

#include "common/crc32.hpp"
#include "common/json_convert.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/saturating.hpp"
#include "model/blob.hpp"
#include "model/format_version.hpp"
#include "model/neuron_record.hpp"
#include "sim/units/dense_unit.hpp"
#include "sim/units/neuron_unit.hpp"
#include "sim/units/pass_through_unit.hpp"

namespace kovarine::model {
namespace {

using json::Value;

ModelFault record_fault(std::uint64_t layer, std::string_view type, std::string_view fault) {
  return DocumentParse{std::format("layer[{}] {} parse error: {}", layer, type, fault)};
}

// A required field of a layer record, converted.
template <class Convert>
auto required(const Value::Object& record, std::string_view key, std::uint64_t layer,
              std::string_view type, Convert convert)
    -> std::expected<typename std::invoke_result_t<Convert, const Value&>::value_type, ModelFault> {
  const Value* value = json::find_member(record, key);
  if (value == nullptr) {
    return std::unexpected(record_fault(layer, type, std::format("missing field `{}`", key)));
  }
  auto converted = convert(*value);
  if (!converted) {
    return std::unexpected(
        record_fault(layer, type, std::format("`{}`: {}", key, converted.error())));
  }
  return *converted;
}

struct Resolved {
  std::unique_ptr<sim::LayerUnit> unit;
  std::optional<std::uint64_t> takes;  // the width it must receive, when it fixes one
  std::optional<std::uint64_t> hands_on;
};

std::expected<Resolved, ModelFault> resolve_dense(const Value::Object& record, std::uint64_t i) {
  constexpr std::string_view kType = "dense";
  const auto inputs = required(record, "in_features", i, kType, json::to_usize);
  if (!inputs) return std::unexpected(inputs.error());
  const auto outputs = required(record, "out_features", i, kType, json::to_usize);
  if (!outputs) return std::unexpected(outputs.error());
  const auto weights_b64 = required(record, "weights_b64", i, kType, json::to_text);
  if (!weights_b64) return std::unexpected(weights_b64.error());
  auto weights =
      decode_floats(weights_b64->str(), saturating_mul(*inputs, *outputs), i, "weights_b64");
  if (!weights) return std::unexpected(std::move(weights.error()));
  std::optional<Floats> bias;
  if (const Value* bias_b64 = json::find_member(record, "bias_b64");
      bias_b64 != nullptr && !bias_b64->is_null()) {
    const auto text = json::to_text(*bias_b64);
    if (!text)
      return std::unexpected(record_fault(i, kType, std::format("`bias_b64`: {}", text.error())));
    auto values = decode_floats(text->str(), *outputs, i, "bias_b64");
    if (!values) return std::unexpected(std::move(values.error()));
    bias = std::move(*values);
  }
  if (*outputs > kMaxNeurons) {
    return std::unexpected(
        InvalidParameter{i, std::string(kType),
                         std::format("out_features {} is more than the {} a layer may have",
                                     *outputs, kMaxNeurons)});
  }
  return Resolved{
      std::make_unique<sim::DenseUnit>(std::move(*weights), std::move(bias), *inputs, *outputs),
      *inputs, *outputs};
}

std::expected<Resolved, ModelFault> resolve_flatten(const Value::Object& record, std::uint64_t i) {
  constexpr std::string_view kType = "flatten";
  const auto start = required(record, "start_dim", i, kType, json::to_i32);
  if (!start) return std::unexpected(start.error());
  const auto end = required(record, "end_dim", i, kType, json::to_i32);
  if (!end) return std::unexpected(end.error());
  return Resolved{std::make_unique<sim::PassThroughUnit>(sim::FlattenLayer{*start, *end}),
                  std::nullopt, std::nullopt};
}

std::expected<Resolved, ModelFault> resolve_neurons(const Value::Object& record, std::uint64_t i) {
  auto parameters = read_neuron(record, i);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  const std::uint64_t size = parameters->size;
  return Resolved{std::make_unique<sim::NeuronUnit>(std::move(*parameters)), size, size};
}

std::expected<Resolved, ModelFault> resolve_layer(const Value& element, std::uint64_t i) {
  const Value::Object* record = element.as_object();
  const Value* type = record != nullptr ? json::find_member(*record, "type") : nullptr;
  const json::String* kind = type != nullptr ? type->as_string() : nullptr;
  if (kind == nullptr) {
    return std::unexpected(DocumentParse{std::format("layer[{}] missing \"type\" field", i)});
  }
  if (kind->str() == "dense") return resolve_dense(*record, i);
  if (kind->str() == kNeuronType) return resolve_neurons(*record, i);
  if (kind->str() == "flatten") return resolve_flatten(*record, i);
  return std::unexpected(DocumentParse{
      std::format("layer[{}] unknown type \"{}\"; expected \"dense\", \"neuron\", or \"flatten\"",
                  i, kind->str())});
}

// A required text member of a top-level record.
std::expected<std::string_view, ModelFault> member_text(const Value::Object& record,
                                                        std::string_view name,
                                                        std::string_view key) {
  const Value* value = json::find_member(record, key);
  const json::String* text = value != nullptr ? value->as_string() : nullptr;
  if (text == nullptr) {
    return std::unexpected(DocumentParse{
        std::format("{}: `{}` must be {}", name, key, value == nullptr ? "given" : "a string")});
  }
  return text->str();
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::optional<std::string> peek_format_version(std::string_view text) {
  json::Reader reader(text);
  const int first = reader.peek();
  if (first == '[') {
    if (!reader.enter() || reader.peek() != '"') return std::nullopt;
    json::String version;
    if (!reader.parse_string(version)) return std::nullopt;
    return std::string(version.str());
  }
  if (first != '{' || !reader.enter()) return std::nullopt;
  bool closed = false;
  while (!closed && reader.peek() == '"') {
    json::String key;
    if (!reader.parse_string(key) || !reader.expect_colon()) return std::nullopt;
    if (key.str() == "format_version") {
      json::String version;
      if (reader.peek() != '"' || !reader.parse_string(version)) return std::nullopt;
      return std::string(version.str());
    }
    if (!reader.skip_value() || !reader.next_item('}', closed)) return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::vector<std::unique_ptr<sim::LayerUnit>>, ModelFault> resolve_layers(
    const Value::Array& layers) {
  std::vector<std::unique_ptr<sim::LayerUnit>> units;
  units.reserve(layers.size());
  std::optional<std::uint64_t> width;
  for (std::uint64_t i = 0; i < layers.size(); ++i) {
    auto resolved = resolve_layer(layers[i], i);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->takes) {
      if (width && *width != *resolved->takes) {
        return std::unexpected(ShapeMismatch{i, *resolved->takes, *width});
      }
      width = resolved->hands_on;
    }
    units.push_back(std::move(resolved->unit));
  }
  return units;
}

std::expected<sim::Network, ModelFault> read_document(std::string_view text) {
  Value document;
  json::Reader reader(text);
  if (!reader.parse_value(document) || !reader.finish()) {
    return std::unexpected(DocumentParse{json::fault_text(reader.fault(), text)});
  }
  const Value::Object* top = document.as_object();
  if (top == nullptr) return std::unexpected(DocumentParse{"the document is not a JSON object"});
  const auto version = member_text(*top, "the document", "format_version");
  if (!version) return std::unexpected(version.error());
  if (*version != kModelFormatVersion) {
    return std::unexpected(UnsupportedVersion{std::string(*version)});
  }
  for (const std::string_view key : {"kovarine_version", "target"}) {
    if (auto given = member_text(*top, "the document", key); !given) {
      return std::unexpected(given.error());
    }
  }
  const Value* metadata_value = json::find_member(*top, "metadata");
  const Value::Object* metadata = metadata_value != nullptr ? metadata_value->as_object() : nullptr;
  if (metadata == nullptr) {
    return std::unexpected(DocumentParse{"the document: `metadata` must be an object"});
  }
  const auto canonical = member_text(*metadata, "metadata", "model_canonical");
  if (!canonical) return std::unexpected(canonical.error());
  const auto crc = member_text(*metadata, "metadata", "crc32");
  if (!crc) return std::unexpected(crc.error());
  if (crc32_hex(*canonical) != lowercase(*crc)) return std::unexpected(IntegrityFault{false});
  // What is simulated comes from the text the CRC protects; `model` must say the same.
  Value protected_model;
  json::Reader canonical_reader(*canonical);
  if (!canonical_reader.parse_value(protected_model) || !canonical_reader.finish()) {
    return std::unexpected(DocumentParse{std::format(
        "model_canonical: {}", json::fault_text(canonical_reader.fault(), *canonical))});
  }
  const Value* model = json::find_member(*top, "model");
  if (model == nullptr || json::canonical_json(*model) != *canonical) {
    return std::unexpected(IntegrityFault{true});
  }
  const Value::Object* model_record = protected_model.as_object();
  const Value* layers =
      model_record != nullptr ? json::find_member(*model_record, "layers") : nullptr;
  const Value::Array* array = layers != nullptr ? layers->as_array() : nullptr;
  if (array == nullptr) {
    return std::unexpected(DocumentParse{"model: `layers` must be an array of layer records"});
  }
  auto units = resolve_layers(*array);
  if (!units) return std::unexpected(std::move(units.error()));
  return sim::Network(std::move(*units), sim::kernels(), sim::Preparation::Later);
}

}  // namespace kovarine::model
