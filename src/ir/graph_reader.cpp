// Reading a Graph IR text into a GraphModel. The root is read key by key from the text; each
// layer is read whole (its "type" tag checked as soon as it is met, anywhere among the keys),
// and only then are its fields examined, so that their faults point just past the layer.
#include <algorithm>
#include <array>
#include <format>
#include <span>
#include <string>
#include <vector>

#include "common/json_convert.hpp"
#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "common/layer_schema.hpp"
#include "ir/graph.hpp"

namespace kovarine::ir {
namespace {

using json::Member;
using json::Reader;
using json::Value;

using json::FieldRule;
using json::RecordFault;

// A layer as read from the text, before its fields are examined.
struct RawLayer {
  const LayerSchema* schema = nullptr;
  bool positional = false;
  Value::Object members;  // object form, without the "type" member
  Value::Array elements;  // positional form, without the tag
};

// ---- reading ------------------------------------------------------------------------------

// "`dense`, `lif`, `conv2d`, `flatten`": the kinds a tag may name.
std::string kind_choices() {
  std::string choices;
  for (const LayerSchema* schema : kLayerSchemas) {
    choices += std::format("{}`{}`", choices.empty() ? "" : ", ", schema->type);
  }
  return choices;
}

// The tag at the cursor: a string naming a layer kind.
bool read_tag(Reader& r, const LayerSchema*& schema) {
  if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
  json::String name;
  if (!r.parse_string(name)) return false;
  schema = find_layer_schema(name.str());
  if (schema == nullptr) {
    return r.fail_cursor(
        std::format("unknown variant `{}`, expected one of {}", name.str(), kind_choices()));
  }
  return true;
}

bool read_layer_object(Reader& r, RawLayer& layer) {
  if (!r.enter()) return false;
  bool tagged = false;
  int c = r.peek();
  if (c == -1) return r.fail_next(json::FaultCode::EofWhileParsingObject);
  bool closed = c == '}';
  while (!closed) {
    if (r.peek() != '"') return r.fail_next(json::FaultCode::KeyMustBeAString);
    json::String key;
    if (!r.parse_string(key)) return false;
    const bool is_tag = key.str() == "type";
    r.peek();  // a repeated tag is reported past the white space after it
    if (is_tag && tagged) return r.fail_cursor("duplicate field `type`");
    if (!r.expect_colon()) return false;
    if (is_tag) {
      if (!read_tag(r, layer.schema)) return false;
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
  if (c == -1) return r.fail_next(json::FaultCode::EofWhileParsingList);
  if (!read_tag(r, layer.schema)) return false;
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

std::expected<Delays::Encoding, RecordFault> to_encoding(const Value& v) {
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

std::expected<Delays, RecordFault> to_delays(const Value& v) {
  Delays delays;
  // The record after its tag: the same in both variants.
  constexpr static std::array<FieldSchema, 1> kAfterTag = {
      {{"delays_b64", FieldType::Text, Presence::Required}}};
  const auto fields = json::field_rules<kAfterTag>(json::Dialect::GraphIr, delays.delays_b64);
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

// Binds `raw` into `record` through `slots` (its fields, in table order) and appends it to
// `layers`. A fault that reading deferred keeps its own position; a record fault is placed at
// the cursor, just past the layer.
template <const auto& Fields, class Record, class... Storage>
bool bind_layer(Reader& r, const RawLayer& raw, std::vector<GraphLayer>& layers, Record& record,
                Storage&&... slots) {
  const auto fields = json::field_rules<Fields>(json::Dialect::GraphIr, slots...);
  if (const auto* u = first_unreadable_in_layer(raw, fields)) return r.fail(u->fault);
  const auto built = raw.positional
                         ? json::bind_elements(raw.elements, fields,
                                               std::format("struct {}", raw.schema->graph.name))
                         : json::bind_object(raw.members, fields, json::Duplicates::Refused);
  if (!built) return r.fail_cursor(built.error());
  layers.emplace_back(std::move(record));
  return true;
}

bool build_layer(Reader& r, const RawLayer& raw, std::vector<GraphLayer>& layers) {
  switch (raw.schema->kind) {
    case LayerKind::Dense: {
      GraphDense d;
      return bind_layer<layer_fields::kGraphDense>(r, raw, layers, d, d.in_features, d.out_features,
                                                   d.weights_b64, d.bias_b64,
                                                   json::Via{d.delays, to_delays});
    }
    case LayerKind::Lif: {
      GraphLif l;
      return bind_layer<layer_fields::kGraphLif>(r, raw, layers, l, l.tau_mem, l.tau_syn,
                                                 l.threshold, l.reset);
    }
    case LayerKind::Conv2d: {
      GraphConv2d c;
      return bind_layer<layer_fields::kConv2d>(r, raw, layers, c, c.in_channels, c.out_channels,
                                               c.kernel_h, c.kernel_w, c.stride, c.padding,
                                               c.weights_b64, c.bias_b64);
    }
    case LayerKind::Flatten:
      break;
  }
  GraphFlatten f;
  return bind_layer<layer_fields::kFlatten>(r, raw, layers, f, f.start_dim, f.end_dim);
}

constexpr std::array<std::string_view, 2> kRootFields = {"dt_ms", "layers"};

}  // namespace

std::expected<GraphModel, json::Fault> read_graph(std::string_view text) {
  GraphModel model;
  Reader r(text);
  const auto read_layer = [&] {
    RawLayer raw;
    return read_raw_layer(r, raw) && build_layer(r, raw, model.layers);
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
