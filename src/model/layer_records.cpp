#include "model/layer_records.hpp"

#include <algorithm>
#include <format>
#include <span>
#include <string>

#include "common/base64.hpp"
#include "common/json_convert.hpp"
#include "common/saturating.hpp"
#include "compiler/delays.hpp"
#include "model/blob.hpp"
#include "model/neuron_record.hpp"
#include "sim/units/conv_unit.hpp"
#include "sim/units/delayed_dense_unit.hpp"
#include "sim/units/dense_unit.hpp"
#include "sim/units/neuron_unit.hpp"
#include "sim/units/pass_through_unit.hpp"
#include "sim/units/pool_unit.hpp"

namespace kovarine::model {
namespace {

using json::Value;

ModelFault record_fault(std::uint64_t layer, std::string_view type, std::string_view fault) {
  return DocumentParse{std::format("layer[{}] {} parse error: {}", layer, type, fault)};
}

// A field of a layer record, converted: `fallback` when the record leaves it out (or gives
// null), a fault when it has none.
template <class Convert>
auto field(const Value::Object& record, std::string_view key, std::uint64_t layer,
           std::string_view type, Convert convert,
           std::optional<typename std::invoke_result_t<Convert, const Value&>::value_type>
               fallback = std::nullopt)
    -> std::expected<typename std::invoke_result_t<Convert, const Value&>::value_type, ModelFault> {
  const Value* value = json::find_member(record, key);
  if (value == nullptr || value->is_null()) {
    if (fallback) return *fallback;
    return std::unexpected(record_fault(layer, type, std::format("missing field `{}`", key)));
  }
  auto converted = convert(*value);
  if (!converted) {
    return std::unexpected(
        record_fault(layer, type, std::format("`{}`: {}", key, converted.error())));
  }
  return *converted;
}

std::expected<bool, std::string> to_bool(const Value& value) {
  if (const bool* flag = std::get_if<bool>(&value.data)) return *flag;
  return std::unexpected(
      std::format("invalid type: {}, expected a boolean", json::describe(value)));
}

std::string dims_text(const sim::FeatureDims& dims) {
  return std::format("{} × {} × {}", dims[0], dims[1], dims[2]);
}

// What a layer takes and hands on, for chaining it to its neighbours.
struct Resolved {
  std::unique_ptr<sim::LayerUnit> unit;
  std::optional<std::uint64_t> takes;         // the width it must receive, when it fixes one
  std::optional<sim::FeatureDims> takes_map;  // the feature map it must receive, when it fixes one
};

// A dense or conv2d record's optional `bias_b64`: `count` values, or none (absent or null).
std::expected<std::optional<Floats>, ModelFault> read_bias(const Value::Object& record,
                                                           std::uint64_t i, std::string_view type,
                                                           std::uint64_t count) {
  const Value* bias_b64 = json::find_member(record, "bias_b64");
  if (bias_b64 == nullptr || bias_b64->is_null()) return std::nullopt;
  const auto text = json::to_text(*bias_b64);
  if (!text) {
    return std::unexpected(record_fault(i, type, std::format("`bias_b64`: {}", text.error())));
  }
  auto values = decode_floats(text->str(), count, i, "bias_b64");
  if (!values) return std::unexpected(std::move(values.error()));
  return std::optional<Floats>(std::move(*values));
}

// A dense record's optional synaptic delays: one per connection, (o, i) at o * inputs + i.
std::expected<std::vector<std::uint16_t>, ModelFault> read_delays(const Value::Object& record,
                                                                  std::uint64_t i,
                                                                  std::uint64_t connections) {
  constexpr std::string_view kType = "dense";
  const Value* blob = json::find_member(record, "delays_b64");
  if (blob == nullptr || blob->is_null()) return std::vector<std::uint16_t>{};
  const auto text = json::to_text(*blob);
  if (!text)
    return std::unexpected(record_fault(i, kType, std::format("`delays_b64`: {}", text.error())));
  const auto encoding = field(record, "delays_encoding", i, kType, json::to_text);
  if (!encoding) return std::unexpected(encoding.error());
  const bool dense = encoding->str() == "dense";
  if (!dense && encoding->str() != "sparse") {
    return std::unexpected(
        InvalidParameter{i, std::string(kType),
                         std::format("delays_encoding \"{}\" is neither \"dense\" nor \"sparse\"",
                                     encoding->str())});
  }
  const auto bytes = base64_decode(text->str());
  if (!bytes) return std::unexpected(CorruptBlob{i, "delays_b64", bytes.error()});
  std::vector<std::uint16_t> delays;
  if (dense) {
    if (bytes->size() % 2 != 0 || bytes->size() / 2 != connections) {
      return std::unexpected(CorruptBlob{
          i, "delays_b64",
          std::format("{} bytes decoded where one 16-bit delay per connection, {} bytes, is needed",
                      bytes->size(), saturating_mul(connections, 2))});
    }
    delays = compiler::parse_u16_le(*bytes);
  } else {
    if (bytes->size() % 6 != 0) {
      return std::unexpected(CorruptBlob{
          i, "delays_b64",
          std::format("{} bytes decoded, not a whole number of 6-byte records", bytes->size())});
    }
    delays.assign(connections, 0);
    for (const compiler::SparseDelay& pair : compiler::parse_sparse_pairs(*bytes)) {
      if (pair.synapse >= connections) {
        return std::unexpected(InvalidParameter{
            i, std::string(kType),
            std::format("a delay names synapse {} of its {}", pair.synapse, connections)});
      }
      delays[pair.synapse] = pair.delay;  // a synapse named twice keeps its last delay
    }
  }
  const auto longest = std::ranges::max_element(delays);
  if (longest != delays.end() && *longest > sim::kMaxDelay) {
    return std::unexpected(InvalidParameter{
        i, std::string(kType),
        std::format("a delay of {} steps (synapse {}) is beyond the longest a layer may have, {}",
                    *longest, longest - delays.begin(), sim::kMaxDelay)});
  }
  return delays;
}

std::expected<Resolved, ModelFault> resolve_dense(const Value::Object& record, std::uint64_t i) {
  constexpr std::string_view kType = "dense";
  const auto inputs = field(record, "in_features", i, kType, json::to_usize);
  if (!inputs) return std::unexpected(inputs.error());
  const auto outputs = field(record, "out_features", i, kType, json::to_usize);
  if (!outputs) return std::unexpected(outputs.error());
  const auto weights_b64 = field(record, "weights_b64", i, kType, json::to_text);
  if (!weights_b64) return std::unexpected(weights_b64.error());
  const std::uint64_t connections = saturating_mul(*inputs, *outputs);
  auto weights = decode_floats(weights_b64->str(), connections, i, "weights_b64");
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto bias = read_bias(record, i, kType, *outputs);
  if (!bias) return std::unexpected(std::move(bias.error()));
  if (*outputs > kMaxNeurons) {
    return std::unexpected(
        InvalidParameter{i, std::string(kType),
                         std::format("out_features {} is more than the {} a layer may have",
                                     *outputs, kMaxNeurons)});
  }
  auto delays = read_delays(record, i, connections);
  if (!delays) return std::unexpected(std::move(delays.error()));
  // Delays of 0 everywhere are no delays: the plain layer computes the same sums.
  if (std::ranges::any_of(*delays, [](std::uint16_t d) { return d != 0; })) {
    return Resolved{std::make_unique<sim::DelayedDenseUnit>(std::move(*weights), std::move(*bias),
                                                            std::move(*delays), *inputs, *outputs),
                    *inputs, std::nullopt};
  }
  return Resolved{
      std::make_unique<sim::DenseUnit>(std::move(*weights), std::move(*bias), *inputs, *outputs),
      *inputs, std::nullopt};
}

std::expected<Resolved, ModelFault> resolve_flatten(const Value::Object& record, std::uint64_t i) {
  constexpr std::string_view kType = "flatten";
  const auto start = field(record, "start_dim", i, kType, json::to_i32);
  if (!start) return std::unexpected(start.error());
  const auto end = field(record, "end_dim", i, kType, json::to_i32);
  if (!end) return std::unexpected(end.error());
  return Resolved{std::make_unique<sim::PassThroughUnit>(sim::FlattenLayer{*start, *end}),
                  std::nullopt, std::nullopt};
}

std::expected<Resolved, ModelFault> resolve_neurons(const Value::Object& record, std::uint64_t i) {
  auto parameters = read_neuron(record, i);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  const std::uint64_t size = parameters->size;
  return Resolved{std::make_unique<sim::NeuronUnit>(std::move(*parameters)), size, std::nullopt};
}

// Whether a feature map holds more values than a layer may have. An extent of 0 counts as 1:
// a map of no values but of extents beyond any array's (0 × 2^62 × 2^62) is no map a result
// can be shaped as.
bool beyond_a_layer(const sim::FeatureDims& dims) {
  const auto extent = [](std::uint64_t n) { return std::max<std::uint64_t>(n, 1); };
  return saturating_product({extent(dims[0]), extent(dims[1]), extent(dims[2])}) > kMaxNeurons;
}

// The window fields a convolution and a pooling share: kernel, stride, padding, dilation.
struct Window {
  sim::Pair kernel, stride, padding, dilation;
};

std::expected<Window, ModelFault> read_window(const Value::Object& record, std::uint64_t i,
                                              std::string_view type,
                                              std::optional<sim::Pair> default_stride) {
  Window window;
  const auto kernel_h = field(record, "kernel_h", i, type, json::to_usize);
  if (!kernel_h) return std::unexpected(kernel_h.error());
  const auto kernel_w = field(record, "kernel_w", i, type, json::to_usize);
  if (!kernel_w) return std::unexpected(kernel_w.error());
  window.kernel = {*kernel_h, *kernel_w};
  const auto stride = field(record, "stride", i, type, json::to_usize_pair_of_artifact,
                            default_stride.value_or(window.kernel));
  if (!stride) return std::unexpected(stride.error());
  const auto padding = field(record, "padding", i, type, json::to_usize_pair_of_artifact,
                             std::optional<sim::Pair>(sim::Pair{0, 0}));
  if (!padding) return std::unexpected(padding.error());
  const auto dilation = field(record, "dilation", i, type, json::to_usize_pair_of_artifact,
                              std::optional<sim::Pair>(sim::Pair{1, 1}));
  if (!dilation) return std::unexpected(dilation.error());
  window.stride = *stride;
  window.padding = *padding;
  window.dilation = *dilation;
  return window;
}

std::expected<Resolved, ModelFault> resolve_conv2d(const Value::Object& record, std::uint64_t i) {
  constexpr std::string_view kType = "conv2d";
  const auto input = field(record, "input_shape", i, kType, to_dims);
  if (!input) return std::unexpected(input.error());
  const auto out_channels = field(record, "out_channels", i, kType, json::to_usize);
  if (!out_channels) return std::unexpected(out_channels.error());
  auto window = read_window(record, i, kType, sim::Pair{1, 1});
  if (!window) return std::unexpected(std::move(window.error()));
  const auto groups =
      field(record, "groups", i, kType, json::to_usize, std::optional<std::uint64_t>(1));
  if (!groups) return std::unexpected(groups.error());
  const sim::ConvGeometry geometry{*input,         *out_channels,   window->kernel,
                                   window->stride, window->padding, window->dilation,
                                   *groups};
  if (auto why = geometry.why_invalid()) {
    return std::unexpected(InvalidParameter{i, std::string(kType), std::move(*why)});
  }
  const sim::FeatureDims out = geometry.output();
  if (beyond_a_layer(*input) || beyond_a_layer(out)) {
    return std::unexpected(InvalidParameter{
        i, std::string(kType),
        std::format("its feature maps hold more than the {} values a layer may have",
                    kMaxNeurons)});
  }
  const auto weights_b64 = field(record, "weights_b64", i, kType, json::to_text);
  if (!weights_b64) return std::unexpected(weights_b64.error());
  auto weights = decode_floats(weights_b64->str(),
                               saturating_product({*out_channels, (*input)[0] / *groups,
                                                   window->kernel.first, window->kernel.second}),
                               i, "weights_b64");
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto bias = read_bias(record, i, kType, *out_channels);
  if (!bias) return std::unexpected(std::move(bias.error()));
  return Resolved{std::make_unique<sim::ConvUnit>(std::move(*weights), std::move(*bias), geometry),
                  (*input)[0] * (*input)[1] * (*input)[2], *input};
}

std::expected<Resolved, ModelFault> resolve_pool2d(const Value::Object& record, std::uint64_t i) {
  constexpr std::string_view kType = "pool2d";
  const auto mode_text = field(record, "mode", i, kType, json::to_text);
  if (!mode_text) return std::unexpected(mode_text.error());
  const std::string_view mode_name = mode_text->str();
  const std::optional<sim::PoolMode> mode = mode_name == "sum" ? std::optional(sim::PoolMode::Sum)
                                            : mode_name == "average"
                                                ? std::optional(sim::PoolMode::Average)
                                            : mode_name == "max" ? std::optional(sim::PoolMode::Max)
                                                                 : std::nullopt;
  if (!mode) {
    return std::unexpected(InvalidParameter{
        i, std::string(kType),
        std::format("mode \"{}\" is none of \"sum\", \"average\", \"max\"", mode_name)});
  }
  const auto input = field(record, "input_shape", i, kType, to_dims);
  if (!input) return std::unexpected(input.error());
  auto window = read_window(record, i, kType, std::nullopt);
  if (!window) return std::unexpected(std::move(window.error()));
  const auto include_pad =
      field(record, "count_include_pad", i, kType, to_bool, std::optional<bool>(true));
  if (!include_pad) return std::unexpected(include_pad.error());
  const sim::PoolGeometry geometry{*input,          window->kernel,   window->stride,
                                   window->padding, window->dilation, *include_pad};
  if (auto why = geometry.why_invalid(*mode)) {
    return std::unexpected(InvalidParameter{i, std::string(kType), std::move(*why)});
  }
  if (beyond_a_layer(*input)) {
    return std::unexpected(InvalidParameter{
        i, std::string(kType),
        std::format("its feature map holds more than the {} values a layer may have",
                    kMaxNeurons)});
  }
  return Resolved{std::make_unique<sim::PoolUnit>(*mode, geometry),
                  (*input)[0] * (*input)[1] * (*input)[2], *input};
}

std::expected<Resolved, ModelFault> resolve_record(const Value& element, std::uint64_t i) {
  const Value::Object* record = element.as_object();
  const Value* type = record != nullptr ? json::find_member(*record, "type") : nullptr;
  const json::String* kind = type != nullptr ? type->as_string() : nullptr;
  if (kind == nullptr) {
    return std::unexpected(DocumentParse{std::format("layer[{}] missing \"type\" field", i)});
  }
  if (kind->str() == "dense") return resolve_dense(*record, i);
  if (kind->str() == kNeuronType) return resolve_neurons(*record, i);
  if (kind->str() == "conv2d") return resolve_conv2d(*record, i);
  if (kind->str() == "pool2d") return resolve_pool2d(*record, i);
  if (kind->str() == "flatten") return resolve_flatten(*record, i);
  return std::unexpected(DocumentParse{std::format(
      "layer[{}] unknown type \"{}\"; expected \"dense\", \"neuron\", \"conv2d\", \"pool2d\", or "
      "\"flatten\"",
      i, kind->str())});
}

}  // namespace

std::expected<sim::FeatureDims, std::string> to_dims(const Value& value) {
  const Value::Array* array = value.as_array();
  if (array == nullptr) {
    return std::unexpected(
        std::format("invalid type: {}, expected an array of length 3", json::describe(value)));
  }
  if (array->size() != 3) {
    return std::unexpected(
        std::format("invalid length {}, expected an array of length 3", array->size()));
  }
  sim::FeatureDims dims{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto count = json::to_usize((*array)[k]);
    if (!count) return std::unexpected(count.error());
    dims[k] = *count;
  }
  return dims;
}

std::expected<std::unique_ptr<sim::LayerUnit>, ModelFault> resolve_layer(const Value& record,
                                                                         std::uint64_t position) {
  auto resolved = resolve_record(record, position);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->unit);
}

std::expected<std::vector<std::unique_ptr<sim::LayerUnit>>, ModelFault> resolve_layers(
    const Value::Array& layers) {
  std::vector<std::unique_ptr<sim::LayerUnit>> units;
  units.reserve(layers.size());
  std::optional<sim::LayerShape> handed_on;  // what the layers so far hand on, once known
  for (std::uint64_t i = 0; i < layers.size(); ++i) {
    auto resolved = resolve_record(layers[i], i);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->takes) {
      if (handed_on && handed_on->width != *resolved->takes) {
        return std::unexpected(ShapeMismatch{i, std::format("{} values per step", *resolved->takes),
                                             std::format("{}", handed_on->width)});
      }
      if (handed_on && handed_on->dims && resolved->takes_map &&
          *handed_on->dims != *resolved->takes_map) {
        return std::unexpected(
            ShapeMismatch{i, std::format("a {} feature map", dims_text(*resolved->takes_map)),
                          std::format("a {} one", dims_text(*handed_on->dims))});
      }
      handed_on = resolved->unit->output({*resolved->takes, false, resolved->takes_map});
    } else if (handed_on) {
      handed_on = resolved->unit->output(*handed_on);
    }
    units.push_back(std::move(resolved->unit));
  }
  return units;
}

}  // namespace kovarine::model
