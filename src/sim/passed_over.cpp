#include "sim/passed_over.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "common/base64.hpp"

namespace kovarine::sim {
namespace {

// The record's delay encoding (0 dense, 1 sparse), when it names one, as a text or its number.
std::optional<int> encoding_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const json::String* text = value->as_string()) {
    if (text->str() == "dense") return 0;
    if (text->str() == "sparse") return 1;
    return std::nullopt;
  }
  if (const json::Number* number = value->as_number()) {
    const double code = json::number_to_f64(*number);
    if (code == 0.0 || code == 1.0) return static_cast<int>(code);
  }
  return std::nullopt;
}

// Whether `bytes` are whole records of `size` bytes whose bytes from `from` on are all 0.
bool zero_delays(std::span<const std::byte> bytes, std::size_t size, std::size_t from) {
  if (bytes.size() % size != 0) return false;
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    const auto delay = bytes.subspan(at + from, size - from);
    if (std::ranges::any_of(delay, [](std::byte b) { return b != std::byte{0}; })) return false;
  }
  return true;
}

}  // namespace

bool stores_delays(const json::Value::Object& record) {
  const json::Value* blob = json::find_member(record, "delays_b64");
  if (blob == nullptr || blob->is_null()) return false;
  const json::String* text = blob->as_string();
  const auto encoding = encoding_of(json::find_member(record, "delays_encoding"));
  if (text == nullptr || !encoding) return true;
  const auto bytes = base64_decode(text->str());
  if (!bytes) return true;
  // Dense: a 16-bit delay per connection; sparse: a 32-bit synapse index and a 16-bit delay.
  return *encoding == 0 ? !zero_delays(*bytes, 2, 0) : !zero_delays(*bytes, 6, 4);
}

std::vector<PassedOver> passed_over(const ResolvedModel& model) {
  std::vector<PassedOver> layers;
  for (std::size_t p = 0; p < model.layers.size(); ++p) {
    const ResolvedLayer& layer = model.layers[p];
    if (std::holds_alternative<Conv2dLayer>(layer)) {
      layers.push_back({p, LayerKind::Conv2d});
    } else if (const auto* dense = std::get_if<DenseLayer>(&layer); dense && dense->stored_delays) {
      layers.push_back({p, LayerKind::Dense});
    }
  }
  return layers;
}

}  // namespace kovarine::sim
