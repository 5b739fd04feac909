#include "model/document.hpp"

#include <format>
#include <span>

#include "common/crc32.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "model/format_version.hpp"
#include "model/layer_records.hpp"

namespace kovarine::model {
namespace {

using json::Value;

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
