#include "model/compile.hpp"

#include <algorithm>
#include <format>
#include <vector>

#include "common/json_convert.hpp"
#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "compiler/compile.hpp"
#include "compiler/seal.hpp"
#include "model/document.hpp"
#include "model/format_version.hpp"
#include "model/neuron_record.hpp"
#include "sim/model.hpp"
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

bool is_neuron_record(const Value& layer) {
  const Value::Object* record = layer.as_object();
  const Value* type = record != nullptr ? json::find_member(*record, "type") : nullptr;
  return type != nullptr && type->as_string() != nullptr && type->as_string()->str() == kNeuronType;
}

// The Graph IR with every neuron record replaced by a flatten record, which the compiler passes
// through without comparing widths (the model format's reader compares them afterwards). Where
// a record is long enough, the flatten record takes its place byte for byte, line breaks kept,
// so that the compiler's faults in later records point where they are in the caller's text.
std::string without_neurons(std::string_view text, const std::vector<LayerText>& layers) {
  constexpr std::string_view kStandIn = R"({"type":"flatten","start_dim":0,"end_dim":0})";
  std::string out(text);
  std::ptrdiff_t shift = 0;
  for (const LayerText& layer : layers) {
    if (!is_neuron_record(layer.value)) continue;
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

// The width a layer at `position` receives: what the layers before it hand on, or, for the first
// layers, what the first layer that fixes a width takes.
std::optional<std::uint64_t> fixed_width(const Value::Array& records, std::size_t from) {
  for (std::size_t k = from; k < records.size(); ++k) {
    const Value::Object* record = records[k].as_object();
    const Value* type = json::find_member(*record, "type");
    const std::string_view kind = type->as_string()->str();
    const char* key = kind == "dense" ? "in_features" : kind == kNeuronType ? "size" : nullptr;
    if (key != nullptr) return json::to_usize(*json::find_member(*record, key)).value();
  }
  return std::nullopt;
}

std::expected<ModelCompileOutput, CompileFailure> as_model(std::string_view ir_json,
                                                           const std::vector<LayerText>& layers,
                                                           std::string_view target,
                                                           std::string_view writer_version) {
  // The compiler reads, checks and lowers every record but the neurons'.
  auto classic = compiler::compile(without_neurons(ir_json, layers), target);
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

  // The records as the model format holds them: a neuron record checked and rewritten in full,
  // a lif record as its neurons, a dense or flatten record as the compiler lowered it.
  Value::Array records;
  records.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (is_neuron_record(layers[i].value)) {
      auto parameters = read_neuron(*layers[i].value.as_object(), i);
      if (!parameters) return std::unexpected(std::move(parameters.error()));
      records.push_back(neuron_record(*parameters));
      continue;
    }
    const Value::Object& record = *lowered[i].as_object();
    const std::string_view type = json::find_member(record, "type")->as_string()->str();
    if (type == "conv2d") {
      return std::unexpected(ModelFault{UnsupportedLayer{
          i, std::string(type),
          "a convolution is stored but not simulated, and this format holds only layers the "
          "simulator runs"}});
    }
    if (type == "dense" && json::find_member(record, "delays_b64") != nullptr) {
      return std::unexpected(ModelFault{
          UnsupportedLayer{i, std::string(type), "its synaptic delays would not be applied"}});
    }
    records.push_back(lowered[i]);
  }
  // A lif layer is as wide as what it receives.
  std::optional<std::uint64_t> width;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Value::Object& record = *records[i].as_object();
    const std::string_view type = json::find_member(record, "type")->as_string()->str();
    if (type == "lif") {
      const auto size = width ? width : fixed_width(records, i + 1);
      if (!size) {
        return std::unexpected(ModelFault{InvalidParameter{
            i, "lif",
            "no layer of the model fixes how many neurons it has: give a neuron layer "
            "its size instead"}});
      }
      auto neurons = lif_as_neurons(record, *size);
      if (!neurons) return std::unexpected(std::move(neurons.error()));
      records[i] = std::move(*neurons);
      width = size;
    } else if (type == "dense") {
      width = json::to_usize(*json::find_member(record, "out_features")).value();
    } else if (type == kNeuronType) {
      width = json::to_usize(*json::find_member(record, "size")).value();
    }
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
  const bool has_neurons = layers && std::ranges::any_of(*layers, [](const LayerText& l) {
                             return is_neuron_record(l.value);
                           });
  if (!has_neurons) {
    // What run_sim's simulator can express, and any text that is no Graph IR: the compiler's.
    auto compiled = compiler::compile(ir_json, target);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    return ModelCompileOutput{std::move(compiled->artifact), std::move(compiled->advisory),
                              kSpecificationVersion};
  }
  return as_model(ir_json, *layers, target, writer_version);
}

}  // namespace kovarine::model
