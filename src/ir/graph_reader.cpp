// Reading a Graph IR text into a GraphModel. The root is read key by key from the text; each
// layer is read whole (its "type" tag checked as soon as it is met, anywhere among the keys),
// and only then are its fields examined, so that their faults point just past the layer.
#include <algorithm>
#include <array>
#include <format>
#include <functional>
#include <span>

#include "common/json_convert.hpp"
#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "ir/graph.hpp"

namespace kovarine::ir {
namespace {

using json::Member;
using json::Reader;
using json::Value;

enum class Kind { Dense, Lif, Conv2d, Flatten };

constexpr std::array<std::string_view, 4> kKindNames = {"dense", "lif", "conv2d", "flatten"};
constexpr std::array<std::string_view, 4> kStructNames = {"GraphDense", "GraphLif", "GraphConv2d",
                                                          "GraphFlatten"};

using Fault = std::string;
using json::FieldRule;

// A layer as read from the text, before its fields are examined.
struct RawLayer {
  Kind kind = Kind::Dense;
  bool positional = false;
  Value::Object members;  // object form, without the "type" member
  Value::Array elements;  // positional form, without the tag
};

// ---- reading ------------------------------------------------------------------------------

// The tag at the cursor: a string naming a layer kind.
bool read_tag(Reader& r, Kind& kind) {
  if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
  json::String name;
  if (!r.parse_string(name)) return false;
  const auto found = std::ranges::find(kKindNames, name.str());
  if (found == kKindNames.end()) {
    return r.fail_cursor(std::format(
        "unknown variant `{}`, expected one of `dense`, `lif`, `conv2d`, `flatten`", name.str()));
  }
  kind = static_cast<Kind>(found - kKindNames.begin());
  return true;
}

bool read_layer_object(Reader& r, RawLayer& layer) {
  if (!r.enter()) return false;
  bool tagged = false;
  int c = r.peek();
  if (c == -1) return r.fail_next("EOF while parsing an object");
  bool closed = c == '}';
  while (!closed) {
    if (r.peek() != '"') return r.fail_next("key must be a string");
    json::String key;
    if (!r.parse_string(key)) return false;
    const bool is_tag = key.str() == "type";
    r.peek();  // a repeated tag is reported past the white space after it
    if (is_tag && tagged) return r.fail_cursor("duplicate field `type`");
    if (!r.expect_colon()) return false;
    if (is_tag) {
      if (!read_tag(r, layer.kind)) return false;
      tagged = true;
    } else {
      Member& member = layer.members.emplace_back(std::move(key), Value{});
      if (!r.parse_value_deferring(member.value)) return false;
    }
    if (!r.next_item('}', closed)) return false;
  }
  r.advance();
  r.leave();
  return tagged || r.fail_cursor("missing field `type`");
}

bool read_layer_array(Reader& r, RawLayer& layer) {
  if (!r.enter()) return false;
  layer.positional = true;
  const int c = r.peek();
  if (c == ']') {
    r.advance();
    return r.fail_cursor("missing field `type`");
  }
  if (c == -1) return r.fail_next("EOF while parsing a list");
  if (!read_tag(r, layer.kind)) return false;
  bool closed = false;
  while (true) {
    if (!r.next_item(']', closed)) return false;
    if (closed) break;
    if (!r.parse_value_deferring(layer.elements.emplace_back())) return false;
  }
  r.advance();
  r.leave();
  return true;
}

bool read_raw_layer(Reader& r, RawLayer& layer) {
  switch (r.peek()) {
    case '{':
      return read_layer_object(r, layer);
    case '[':
      return read_layer_array(r, layer);
    default:
      return r.fail_invalid_type("internally tagged enum GraphLayer");
  }
}

// ---- faults left for the fields that are read -----------------------------------------------

const json::Unreadable* first_unreadable(const Value& value) {
  if (const auto* u = value.as_unreadable()) return u;
  if (const auto* items = value.as_array()) {
    for (const Value& item : *items) {
      if (const auto* u = first_unreadable(item)) return u;
    }
  } else if (const auto* members = value.as_object()) {
    for (const Member& m : *members) {
      if (const auto* u = first_unreadable(m.value)) return u;
    }
  }
  return nullptr;
}

// In a delay record only "encoding" and "delays_b64" are read; other keys are tolerated.
const json::Unreadable* first_unreadable_in_delays(const Value& value) {
  if (const auto* members = value.as_object()) {
    for (const Member& m : *members) {
      if (m.key.str() != "encoding" && m.key.str() != "delays_b64") continue;
      if (const auto* u = first_unreadable(m.value)) return u;
    }
    return nullptr;
  }
  return first_unreadable(value);
}

// The first fault that reading would have raised in a value the layer's record reads.
const json::Unreadable* first_unreadable_in_layer(const RawLayer& layer,
                                                  std::span<const FieldRule> fields) {
  const auto scan = [](std::string_view key, const Value& value) {
    return key == "delays" ? first_unreadable_in_delays(value) : first_unreadable(value);
  };
  if (layer.positional) {
    for (std::size_t i = 0; i < layer.elements.size(); ++i) {
      const std::string_view key = i < fields.size() ? fields[i].key : "";
      if (const auto* u = scan(key, layer.elements[i])) return u;
    }
    return nullptr;
  }
  for (const Member& m : layer.members) {
    const bool defined =
        std::ranges::any_of(fields, [&](const FieldRule& f) { return f.key == m.key.str(); });
    if (!defined) continue;
    if (const auto* u = scan(m.key.str(), m.value)) return u;
  }
  return nullptr;
}

// ---- building records ---------------------------------------------------------------------

std::expected<json::String, Fault> to_string(const Value& v) {
  if (const auto* s = v.as_string()) return *s;
  return std::unexpected(std::format("invalid type: {}, expected a string", json::describe(v)));
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, Fault> to_pair(const Value& v) {
  return json::to_usize_pair(v, "2 elements in sequence");
}

std::expected<Delays::Encoding, Fault> to_encoding(const Value& v) {
  if (const auto* s = v.as_string()) {
    if (s->str() == "dense") return Delays::Encoding::Dense;
    if (s->str() == "sparse") return Delays::Encoding::Sparse;
    return std::unexpected(
        std::format("unknown variant `{}`, expected `dense` or `sparse`", s->str()));
  }
  if (const auto* n = v.as_number(); n != nullptr && n->kind != json::Number::Kind::Float) {
    if (n->kind == json::Number::Kind::PosInt && n->pos_int < 2) {
      return n->pos_int == 0 ? Delays::Encoding::Dense : Delays::Encoding::Sparse;
    }
    // "-0" is the integer 0, as in count and int32 fields.
    if (n->kind == json::Number::Kind::NegInt && n->neg_int == 0) return Delays::Encoding::Dense;
    return std::unexpected(
        std::format("invalid value: {}, expected variant index 0 <= i < 2", json::describe(*n)));
  }
  return std::unexpected(
      std::format("invalid type: {}, expected variant identifier", json::describe(v)));
}

std::expected<Delays, Fault> to_delays(const Value& v) {
  Delays delays;
  const FieldRule fields[] = {json::required("delays_b64", delays.delays_b64, to_string)};
  const auto variant = [&] {
    return delays.encoding == Delays::Encoding::Dense ? "struct variant Delays::Dense"
                                                      : "struct variant Delays::Sparse";
  };
  if (const auto* members = v.as_object()) {
    const Value* tag = nullptr;
    Value::Object rest;
    for (const Member& m : *members) {
      if (m.key.str() != "encoding") {
        rest.push_back(m);
        continue;
      }
      if (tag != nullptr) return std::unexpected("duplicate field `encoding`");
      tag = &m.value;
      auto encoding = to_encoding(m.value);
      if (!encoding) return std::unexpected(std::move(encoding.error()));
      delays.encoding = *encoding;
    }
    if (tag == nullptr) return std::unexpected("missing field `encoding`");
    if (auto built = json::bind_object(rest, fields, json::Duplicates::Refused); !built) {
      return std::unexpected(built.error());
    }
    return delays;
  }
  if (const auto* items = v.as_array()) {
    if (items->empty()) return std::unexpected("missing field `encoding`");
    auto encoding = to_encoding(items->front());
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    delays.encoding = *encoding;
    const Value::Array rest(items->begin() + 1, items->end());
    if (auto built = json::bind_elements(rest, fields, variant()); !built) {
      return std::unexpected(built.error());
    }
    return delays;
  }
  return std::unexpected(
      std::format("invalid type: {}, expected internally tagged enum Delays", json::describe(v)));
}

// A fault found while building a layer: one deferred from reading carries its own position;
// the others are placed just past the layer.
struct LayerFault {
  std::string text;
  bool positioned;
};

// Builds the record of the layer's kind and appends it to `layers`.
std::expected<void, LayerFault> build_layer(const RawLayer& raw, std::vector<GraphLayer>& layers) {
  GraphLayer layer;
  std::vector<FieldRule> fields;
  switch (raw.kind) {
    case Kind::Dense: {
      auto& d = layer.emplace<GraphDense>();
      fields = {json::required("in_features", d.in_features, json::to_usize),
                json::required("out_features", d.out_features, json::to_usize),
                json::required("weights_b64", d.weights_b64, to_string),
                json::optional("bias_b64", d.bias_b64, to_string),
                json::optional("delays", d.delays, to_delays)};
      break;
    }
    case Kind::Lif: {
      auto& l = layer.emplace<GraphLif>();
      fields = {json::required("tau_mem", l.tau_mem, json::to_f64),
                json::optional("tau_syn", l.tau_syn, json::to_f64),
                json::required("threshold", l.threshold, json::to_f32_integers_directly),
                json::required("reset", l.reset, to_string)};
      break;
    }
    case Kind::Conv2d: {
      auto& c = layer.emplace<GraphConv2d>();
      fields = {json::required("in_channels", c.in_channels, json::to_usize),
                json::required("out_channels", c.out_channels, json::to_usize),
                json::required("kernel_h", c.kernel_h, json::to_usize),
                json::required("kernel_w", c.kernel_w, json::to_usize),
                json::required("stride", c.stride, to_pair),
                json::required("padding", c.padding, to_pair),
                json::required("weights_b64", c.weights_b64, to_string),
                json::optional("bias_b64", c.bias_b64, to_string)};
      break;
    }
    case Kind::Flatten: {
      auto& f = layer.emplace<GraphFlatten>();
      fields = {json::required("start_dim", f.start_dim, json::to_i32),
                json::required("end_dim", f.end_dim, json::to_i32)};
      break;
    }
  }
  if (const auto* u = first_unreadable_in_layer(raw, fields)) {
    return std::unexpected(LayerFault{u->fault, true});
  }
  const auto struct_name =
      std::format("struct {}", kStructNames[static_cast<std::size_t>(raw.kind)]);
  auto built = raw.positional ? json::bind_elements(raw.elements, fields, struct_name)
                              : json::bind_object(raw.members, fields, json::Duplicates::Refused);
  if (!built) return std::unexpected(LayerFault{std::move(built.error()), false});
  layers.push_back(std::move(layer));
  return {};
}

constexpr std::array<std::string_view, 2> kRootFields = {"dt_ms", "layers"};

}  // namespace

std::expected<GraphModel, std::string> read_graph(std::string_view text) {
  GraphModel model;
  Reader r(text);
  const auto read_layer = [&] {
    RawLayer raw;
    if (!read_raw_layer(r, raw)) return false;
    auto built = build_layer(raw, model.layers);
    if (built) return true;
    if (built.error().positioned) return r.fail_positioned(std::move(built.error().text));
    return r.fail_cursor(built.error().text);  // the cursor is just past the layer
  };
  const bool ok = json::read_record(r, {"GraphModel", kRootFields}, [&](std::size_t i) {
    if (i == 0) return json::read_f64(r, model.dt_ms);
    model.layers.clear();
    return json::read_sequence(r, read_layer);
  });
  if (!ok || !r.finish()) return std::unexpected(r.fault());
  return model;
}

}  // namespace kovarine::ir
