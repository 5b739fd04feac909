#include "model/compile.hpp"

#include <algorithm>
#include <format>
#include <vector>

#include "common/json_convert.hpp"
#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "compiler/compile.hpp"
#include "compiler/seal.hpp"
#include "model/format_version.hpp"
#include "model/layer_records.hpp"
#include "model/neuron_record.hpp"
#include "sim/model.hpp"
#include "sim/units/conv_unit.hpp"
#include "sim/units/neuron_unit.hpp"

namespace kovarine::model {
namespace {

using json::Value;

// A record of the Graph IR's layers, where its text lies.
struct LayerText {
  std::size_t begin = 0;
  std::size_t end = 0;
  Value value;
};

// The records of the last "layers" member of the top-level object, with where each lies; none
// when the text is not an object with such an array (the compiler then says what is wrong).
std::optional<std::vector<LayerText>> layer_texts(std::string_view text) {
  json::Reader r(text);
  if (r.peek() != '{' || !r.enter()) return std::nullopt;
  std::optional<std::vector<LayerText>> found;
  bool closed = r.peek() == '}';
  while (!closed) {
    json::String key;
    if (r.peek() != '"' || !r.parse_string(key) || !r.expect_colon()) return std::nullopt;
    if (key.str() == "layers" && r.peek() == '[') {
      std::vector<LayerText> layers;
      const bool read = json::read_sequence(r, [&] {
        LayerText layer;
        r.peek();
        layer.begin = r.offset();
        if (!r.parse_value(layer.value)) return false;
        layer.end = r.offset();
        layers.push_back(std::move(layer));
        return true;
      });
      if (!read) return std::nullopt;
      found = std::move(layers);
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
    if (!r.next_item('}', closed)) return std::nullopt;
  }
  return found;
}

std::string_view type_of(const Value& layer) {
  const Value::Object* record = layer.as_object();
  const Value* type = record != nullptr ? json::find_member(*record, "type") : nullptr;
  return type != nullptr && type->as_string() != nullptr ? type->as_string()->str() : "";
}

bool has(const Value& layer, std::string_view key) {
  const Value* value = json::find_member(*layer.as_object(), key);
  return value != nullptr && !value->is_null();
}

// Records the compiler does not know (neurons, pooling): the model format's reader reads them.
bool is_model_record(const Value& layer) {
  return type_of(layer) == kNeuronType || type_of(layer) == "pool2d";
}

// A convolution the model format simulates: its input is given (or its dilation or groups, which
// only that format holds). Without them, a convolution is one that an artifact stores.
bool simulated_convolution(const Value& layer) {
  return type_of(layer) == "conv2d" &&
         (has(layer, "input_shape") || has(layer, "dilation") || has(layer, "groups"));
}

// Whether a model needs the model format: neurons, pooling or a simulated convolution; or
// synaptic delays, which it applies, unless the model also has a convolution only an artifact
// can hold (the delays are then stored, as an artifact stores them).
bool needs_model_format(const std::vector<LayerText>& layers) {
  const auto any = [&](auto&& predicate) {
    return std::ranges::any_of(layers, [&](const LayerText& l) { return predicate(l.value); });
  };
  if (any([](const Value& l) { return is_model_record(l) || simulated_convolution(l); })) {
    return true;
  }
  const bool stored_convolution =
      any([](const Value& l) { return type_of(l) == "conv2d" && !simulated_convolution(l); });
  return !stored_convolution &&
         any([](const Value& l) { return type_of(l) == "dense" && has(l, "delays"); });
}

// The Graph IR with every neuron and pool2d record replaced by a flatten record, which the
// compiler passes through without comparing widths (the model format's reader compares them
// afterwards). Where
// a record is long enough, the flatten record takes its place byte for byte, line breaks kept,
// so that the compiler's faults in later records point where they are in the caller's text.
std::string without_model_records(std::string_view text, const std::vector<LayerText>& layers) {
  constexpr std::string_view kStandIn = R"({"type":"flatten","start_dim":0,"end_dim":0})";
  std::string out(text);
  std::ptrdiff_t shift = 0;
  for (const LayerText& layer : layers) {
    if (!is_model_record(layer.value)) continue;
    const auto begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(layer.begin) + shift);
    const std::size_t length = layer.end - layer.begin;
    if (length >= kStandIn.size()) {
      for (std::size_t k = begin; k < begin + length; ++k) {
        if (out[k] != '\n' && out[k] != '\r') out[k] = ' ';
      }
      out.replace(begin, kStandIn.size(), kStandIn);
    } else {
      out.replace(begin, length, kStandIn);
      shift += static_cast<std::ptrdiff_t>(kStandIn.size()) - static_cast<std::ptrdiff_t>(length);
    }
  }
  return out;
}

// A lowered lif record (the compiler's "m2-draft" record: alpha, alpha_syn, threshold, reset) as
// a neuron record of `size` neurons that computes the same: fused updates, firing at or above
// the threshold, reset within the step.
std::expected<Value, ModelFault> lif_as_neurons(const Value::Object& lif, std::uint64_t size) {
  const auto number = [&](std::string_view key) {
    const Value* value = json::find_member(lif, key);
    return value != nullptr && !value->is_null() ? std::optional(json::to_f32(*value).value())
                                                 : std::nullopt;
  };
  sim::NeuronParameters p;
  p.size = size;
  p.rounding = sim::Rounding::Fused;
  p.fire = sim::Fire::AtOrAbove;
  const std::optional<float> alpha_syn = number("alpha_syn");
  p.synapse = alpha_syn ? sim::Synapse::DecayAdd : sim::Synapse::None;
  const Value* reset = json::find_member(lif, "reset");
  p.reset =
      reset->as_string()->str() == "subtract" ? sim::Reset::Subtract : sim::Reset::ZeroByProduct;
  p.decay = Floats(size, *number("alpha"));
  if (alpha_syn) p.syn_decay = Floats(size, *alpha_syn);
  p.threshold = Floats(size, *number("threshold"));
  if (p.reset == sim::Reset::Subtract) p.subtract = p.threshold;
  p.v_init = Floats(size, 0.0f);
  if (alpha_syn) p.i_init = Floats(size, 0.0f);
  return neuron_record(p);
}

// The width the first layers receive: what the first of the Graph IR's records from `from` on
// that fixes a width takes.
std::optional<std::uint64_t> first_width(const std::vector<LayerText>& layers, std::size_t from) {
  for (std::size_t k = from; k < layers.size(); ++k) {
    const std::string_view kind = type_of(layers[k].value);
    const Value::Object& record = *layers[k].value.as_object();
    const char* key = kind == "dense" ? "in_features" : kind == kNeuronType ? "size" : nullptr;
    if (key != nullptr) {
      const Value* count = json::find_member(record, key);
      const auto width = count != nullptr ? json::to_usize(*count) : std::unexpected(std::string());
      return width ? std::optional(*width) : std::nullopt;
    }
    if (kind == "conv2d" || kind == "pool2d") {
      const Value* shape = json::find_member(record, "input_shape");
      const auto dims = shape != nullptr ? to_dims(*shape) : std::unexpected(std::string());
      return dims ? std::optional((*dims)[0] * (*dims)[1] * (*dims)[2]) : std::nullopt;
    }
  }
  return std::nullopt;
}

Value count_value(std::uint64_t n) { return Value{json::Number{.pos_int = n}}; }

Value pair_value(sim::Pair pair) {
  return Value{Value::Array{count_value(pair.first), count_value(pair.second)}};
}

Value dims_value(const sim::FeatureDims& dims) {
  return Value{Value::Array{count_value(dims[0]), count_value(dims[1]), count_value(dims[2])}};
}

Value::Object sorted(Value::Object members) {
  std::ranges::sort(members, {}, [](const json::Member& m) { return m.key.str(); });
  return members;
}

json::Member member(std::string_view key, Value value) {
  return {json::String::owning(std::string(key)), std::move(value)};
}

// A feature map's (channels, height, width): the record's `input_shape`, or what the layer before
// hands on. A convolution's channels must be its in_channels.
std::expected<sim::FeatureDims, ModelFault> input_map(
    const Value& ir_record, std::uint64_t i, std::string_view type,
    const std::optional<sim::FeatureDims>& before) {
  const Value* given = json::find_member(*ir_record.as_object(), "input_shape");
  if (given == nullptr || given->is_null()) {
    if (before) return *before;
    return std::unexpected(ModelFault{DocumentParse{std::format(
        "layer[{}] {} parse error: missing field `input_shape` (no layer before it hands on a "
        "feature map)",
        i, type)}});
  }
  auto dims = to_dims(*given);
  if (!dims) {
    return std::unexpected(ModelFault{DocumentParse{
        std::format("layer[{}] {} parse error: `input_shape`: {}", i, type, dims.error())}});
  }
  return *dims;
}

// A convolution of the model format: the compiler's lowered record (counts and blobs) with the
// Graph IR's feature map, dilation and groups.
std::expected<Value, ModelFault> conv2d_record(const Value::Object& lowered, const Value& ir_record,
                                               std::uint64_t i,
                                               const std::optional<sim::FeatureDims>& before) {
  auto input = input_map(ir_record, i, "conv2d", before);
  if (!input) return std::unexpected(std::move(input.error()));
  const std::uint64_t in_channels =
      json::to_usize(*json::find_member(lowered, "in_channels")).value();
  if ((*input)[0] != in_channels) {
    return std::unexpected(ModelFault{
        InvalidParameter{i, "conv2d",
                         std::format("its input_shape has {} channels and its in_channels is {}",
                                     (*input)[0], in_channels)}});
  }
  Value::Object members;
  for (const std::string_view key : {"out_channels", "kernel_h", "kernel_w", "stride", "padding",
                                     "weights_b64", "bias_b64", "type"}) {
    members.push_back(member(key, *json::find_member(lowered, key)));
  }
  const Value::Object& ir = *ir_record.as_object();
  const Value* dilation = json::find_member(ir, "dilation");
  const Value* groups = json::find_member(ir, "groups");
  members.push_back(member(
      "dilation", dilation != nullptr && !dilation->is_null() ? *dilation : pair_value({1, 1})));
  members.push_back(
      member("groups", groups != nullptr && !groups->is_null() ? *groups : count_value(1)));
  members.push_back(member("input_shape", dims_value(*input)));
  return Value{sorted(std::move(members))};
}

// A pooling of the model format: the Graph IR's record with every field written.
std::expected<Value, ModelFault> pool2d_record(const Value& ir_record, std::uint64_t i,
                                               const std::optional<sim::FeatureDims>& before) {
  auto input = input_map(ir_record, i, "pool2d", before);
  if (!input) return std::unexpected(std::move(input.error()));
  const Value::Object& ir = *ir_record.as_object();
  Value::Object members;
  const auto given = [&](std::string_view key, Value fallback) {
    const Value* value = json::find_member(ir, key);
    members.push_back(member(key, value != nullptr && !value->is_null() ? *value : fallback));
  };
  given("mode", Value{});
  given("kernel_h", Value{});
  given("kernel_w", Value{});
  const Value* kernel_h = json::find_member(ir, "kernel_h");
  const Value* kernel_w = json::find_member(ir, "kernel_w");
  given("stride", kernel_h != nullptr && kernel_w != nullptr
                      ? Value{Value::Array{*kernel_h, *kernel_w}}
                      : Value{});
  given("padding", pair_value({0, 0}));
  given("dilation", pair_value({1, 1}));
  given("count_include_pad", Value{true});
  members.push_back(member("input_shape", dims_value(*input)));
  members.push_back(member("type", Value{json::String::owning("pool2d")}));
  return Value{sorted(std::move(members))};
}

std::expected<ModelCompileOutput, CompileFailure> as_model(std::string_view ir_json,
                                                           const std::vector<LayerText>& layers,
                                                           std::string_view target,
                                                           std::string_view writer_version) {
  // The compiler reads, checks and lowers every record but the neurons' and the poolings'.
  auto classic = compiler::compile(without_model_records(ir_json, layers), target);
  if (!classic) return std::unexpected(std::move(classic.error()));
  Value artifact;
  json::Reader reader(classic->artifact);
  if (!reader.parse_value(artifact) || !reader.finish()) {
    return std::unexpected(ModelFault{DocumentParse{"the compiler's own artifact does not read"}});
  }
  const Value* model = json::find_member(*artifact.as_object(), "model");
  const Value::Array& lowered = *json::find_member(*model->as_object(), "layers")->as_array();
  const Value* metadata = json::find_member(*artifact.as_object(), "metadata");
  const double dt_ms = json::to_f64(*json::find_member(*metadata->as_object(), "dt_ms")).value();

  // The records as the model format holds them, in order, with what each hands on: a neuron or
  // pool2d record checked and written in full, a lif record as its neurons (as wide as what it
  // receives), a convolution with its feature map, a dense or flatten record as the compiler
  // lowered it (retimed delays included).
  Value::Array records;
  records.reserve(layers.size());
  std::optional<std::uint64_t> width;
  std::optional<sim::FeatureDims> map;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string_view type = type_of(layers[i].value);
    if (type == kNeuronType) {
      auto parameters = read_neuron(*layers[i].value.as_object(), i);
      if (!parameters) return std::unexpected(std::move(parameters.error()));
      if (width != parameters->size) map.reset();
      width = parameters->size;
      records.push_back(neuron_record(*parameters));
      continue;
    }
    if (type == "pool2d" || type == "conv2d") {
      auto record = type == "pool2d"
                        ? pool2d_record(layers[i].value, i, map)
                        : conv2d_record(*lowered[i].as_object(), layers[i].value, i, map);
      if (!record) return std::unexpected(std::move(record.error()));
      // Its own reader says what it hands on.
      auto unit = resolve_layer(*record, i);
      if (!unit) return std::unexpected(std::move(unit.error()));
      const sim::LayerShape out = (*unit)->output({});
      width = out.width;
      map = out.dims;
      records.push_back(std::move(*record));
      continue;
    }
    const Value::Object& record = *lowered[i].as_object();
    if (type == "lif") {
      const auto size = width ? width : first_width(layers, i + 1);
      if (!size) {
        return std::unexpected(ModelFault{InvalidParameter{
            i, "lif",
            "no layer of the model fixes how many neurons it has: give a neuron layer its size "
            "instead"}});
      }
      auto neurons = lif_as_neurons(record, *size);
      if (!neurons) return std::unexpected(std::move(neurons.error()));
      records.push_back(std::move(*neurons));
      width = size;
      continue;
    }
    if (type == "dense") {
      width = json::to_usize(*json::find_member(record, "out_features")).value();
      map.reset();
    } else if (type == "flatten") {
      map.reset();
    }
    records.push_back(lowered[i]);
  }
  // Checked as a model document's layers are when it is read.
  if (auto units = resolve_layers(records); !units) {
    return std::unexpected(std::move(units.error()));
  }
  const Value layers_value{std::move(records)};
  return ModelCompileOutput{
      compiler::seal_document(layers_value, kModelFormatVersion, writer_version, target, dt_ms,
                              compiler::format_compile_time(compiler::wall_clock_seconds())),
      std::move(classic->advisory), kModelFormatVersion};
}

}  // namespace

std::string display(const CompileFailure& failure) {
  if (const auto* error = std::get_if<compiler::CompileError>(&failure)) {
    return compiler::display(*error);
  }
  return display(std::get<ModelFault>(failure));
}

std::expected<ModelCompileOutput, CompileFailure> compile_model(std::string_view ir_json,
                                                                std::string_view target,
                                                                std::string_view writer_version) {
  const auto layers = layer_texts(ir_json);
  const bool needs_own_format = layers && needs_model_format(*layers);
  if (!needs_own_format) {
    // What run_sim's simulator can express, and any text that is no Graph IR: the compiler's.
    auto compiled = compiler::compile(ir_json, target);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    return ModelCompileOutput{std::move(compiled->artifact), std::move(compiled->advisory),
                              kArtifactFormatVersion};
  }
  return as_model(ir_json, *layers, target, writer_version);
}

}  // namespace kovarine::model
