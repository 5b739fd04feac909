#include "model/neuron_record.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <format>
#include <limits>
#include <span>

#include "common/base64.hpp"
#include "common/json_convert.hpp"
#include "common/json_writer.hpp"
#include "common/number_format.hpp"
#include "common/saturating.hpp"
#include "model/blob.hpp"
#include "sim/units/neuron_switches.hpp"

namespace kovarine::model {
namespace {

using sim::NeuronParameters;
using Parameters = NeuronParameters;

// The parameters, in the order the record's documentation lists them.
struct ParameterField {
  std::string_view key;
  Floats Parameters::* member;
};
constexpr std::array<ParameterField, 14> kParameters = {{
    {"decay", &Parameters::decay},
    {"gain", &Parameters::gain},
    {"factor", &Parameters::factor},
    {"v_rest", &Parameters::v_rest},
    {"syn_decay", &Parameters::syn_decay},
    {"syn_factor", &Parameters::syn_factor},
    {"threshold", &Parameters::threshold},
    {"v_reset", &Parameters::v_reset},
    {"subtract", &Parameters::subtract},
    {"bias", &Parameters::bias},
    {"v_min", &Parameters::v_min},
    {"spike_scale", &Parameters::spike_scale},
    {"v_init", &Parameters::v_init},
    {"i_init", &Parameters::i_init},
}};

class NeuronReader {
 public:
  NeuronReader(const json::Value::Object& record, std::uint64_t layer)
      : record_(record), layer_(layer) {}

  std::expected<Parameters, ModelFault> read();

 private:
  const json::Value* field(std::string_view key) const {
    const json::Value* value = json::find_member(record_, key);
    return value != nullptr && !value->is_null() ? value : nullptr;
  }
  ModelFault parse_fault(std::string_view fault) const {
    return DocumentParse{std::format("layer[{}] {} parse error: {}", layer_, kNeuronType, fault)};
  }
  ModelFault invalid(std::string detail) const {
    return InvalidParameter{layer_, std::string(kNeuronType), std::move(detail)};
  }

  template <class Switch>
  std::expected<Switch, ModelFault> switch_value(Switch fallback) const;
  // The values of `key`: `count` of them, from one number for all or a blob; empty when the
  // record does not give it.
  std::expected<Floats, ModelFault> values(std::string_view key, std::uint64_t count) const;
  std::expected<void, ModelFault> check_parameters(const Parameters& p) const;

  const json::Value::Object& record_;
  std::uint64_t layer_;
};

template <class Switch>
std::expected<Switch, ModelFault> NeuronReader::switch_value(Switch fallback) const {
  const std::string_view key = sim::SwitchTexts<Switch>::key;
  const json::Value* value = field(key);
  if (value == nullptr) return fallback;
  const auto text = json::to_text(*value);
  if (!text) return std::unexpected(parse_fault(std::format("`{}`: {}", key, text.error())));
  if (const auto found = sim::switch_from_text<Switch>(text->str())) return *found;
  std::string choices;
  for (const std::string_view choice : sim::SwitchTexts<Switch>::texts) {
    choices += choices.empty() ? "" : ", ";
    choices += std::format("\"{}\"", choice);
  }
  return std::unexpected(
      invalid(std::format("{} \"{}\" is none of {}", key, text->str(), choices)));
}

std::expected<Floats, ModelFault> NeuronReader::values(std::string_view key,
                                                       std::uint64_t count) const {
  const json::Value* value = field(key);
  if (value == nullptr) return Floats();
  if (value->as_number() != nullptr) {
    const auto number = json::to_f32(*value);
    if (!number) return std::unexpected(parse_fault(std::format("`{}`: {}", key, number.error())));
    return Floats(count, *number);
  }
  const json::String* text = value->as_string();
  if (text == nullptr) {
    return std::unexpected(parse_fault(std::format(
        "invalid type: {}, expected f32 or a Base64 blob for `{}`", json::describe(*value), key)));
  }
  return decode_floats(text->str(), count, layer_, key);
}

// Which parameters the switches read, and with what when the record leaves one out (nothing:
// the record must give it).
struct Need {
  bool read = false;
  std::optional<float> fallback;
};

std::array<Need, kParameters.size()> needs(const Parameters& p) {
  using sim::Membrane;
  using sim::Synapse;
  const bool multiply = p.membrane == Membrane::Multiply || p.membrane == Membrane::MultiplyGain;
  const bool fires = p.fire != sim::Fire::Never;
  return {{
      {multiply, 1.0f},                                                        // decay
      {p.membrane == Membrane::MultiplyGain, std::nullopt},                    // gain
      {!multiply, std::nullopt},                                               // factor
      {!multiply, 0.0f},                                                       // v_rest
      {p.synapse == Synapse::DecayAdd || p.synapse == Synapse::AddDecay, {}},  // syn_decay
      {p.synapse == Synapse::AddUseEuler, std::nullopt},                       // syn_factor
      {fires, std::nullopt},                                                   // threshold
      {p.reset == sim::Reset::ToValue, 0.0f},                                  // v_reset
      {p.reset == sim::Reset::Subtract, std::nullopt},                         // subtract
      {true, std::nullopt},                                                    // bias: optional
      {true, std::nullopt},                                                    // v_min: optional
      {p.output == sim::NeuronOutput::Spikes && fires, std::nullopt},          // spike_scale
      {true, 0.0f},                                                            // v_init
      {p.synapse != Synapse::None, 0.0f},                                      // i_init
  }};
}

// Parameters that need not be given: bias, v_min and spike_scale stay empty when left out.
constexpr bool optional_parameter(std::string_view key) {
  return key == "bias" || key == "v_min" || key == "spike_scale" || key == "subtract";
}

std::expected<Parameters, ModelFault> NeuronReader::read() {
  Parameters p;
  const json::Value* size = field("size");
  if (size == nullptr) return std::unexpected(parse_fault("missing field `size`"));
  const auto count = json::to_usize(*size);
  if (!count) return std::unexpected(parse_fault(std::format("`size`: {}", count.error())));
  if (*count > kMaxNeurons) {
    return std::unexpected(invalid(
        std::format("size {} is more neurons than the {} a layer may have", *count, kMaxNeurons)));
  }
  p.size = *count;
  const auto read_switch = [&](auto& slot) -> std::expected<void, ModelFault> {
    auto value = switch_value(slot);
    if (!value) return std::unexpected(std::move(value.error()));
    slot = *value;
    return {};
  };
  // Read in the order of the documentation: the first fault is the one reported.
  for (auto& done : {read_switch(p.synapse), read_switch(p.membrane), read_switch(p.rounding),
                     read_switch(p.factor_op), read_switch(p.spikes), read_switch(p.reset),
                     read_switch(p.reset_timing), read_switch(p.output), read_switch(p.recurrence),
                     read_switch(p.recurrent_into)}) {
    if (!done) return std::unexpected(done.error());
  }
  if (field("fire") == nullptr) return std::unexpected(parse_fault("missing field `fire`"));
  if (auto done = read_switch(p.fire); !done) return std::unexpected(std::move(done.error()));
  if (const json::Value* most = field("max_spikes")) {
    const auto value = json::to_usize(*most);
    if (!value) {
      return std::unexpected(parse_fault(std::format("`max_spikes`: {}", value.error())));
    }
    p.max_spikes = *value;
  } else if (p.spikes == sim::SpikeCount::Count) {
    return std::unexpected(invalid("spikes \"count\" needs max_spikes"));
  }
  const auto required = needs(p);
  for (std::size_t k = 0; k < kParameters.size(); ++k) {
    const ParameterField& parameter = kParameters[k];
    auto given = values(parameter.key, p.size);
    if (!given) return std::unexpected(std::move(given.error()));
    const Need& need = required[k];
    if (!need.read && field(parameter.key) != nullptr) {
      return std::unexpected(invalid(
          std::format("{} is given, but the layer's switches do not read it", parameter.key)));
    }
    if (need.read && field(parameter.key) == nullptr) {
      if (need.fallback) {
        given = Floats(p.size, *need.fallback);
      } else if (!optional_parameter(parameter.key)) {
        return std::unexpected(invalid(std::format("the layer's switches need {}", parameter.key)));
      }
    }
    p.*parameter.member = std::move(*given);
  }
  if (p.reset == sim::Reset::Subtract && p.subtract.empty()) p.subtract = p.threshold;
  // Recurrent weights: every neuron's own spikes feed back all to all (a matrix) or one to one.
  const std::uint64_t weights = p.recurrence == sim::Recurrence::AllToAll
                                    ? saturating_mul(p.size, p.size)
                                : p.recurrence == sim::Recurrence::OneToOne ? p.size
                                                                            : 0;
  auto recurrent = values("recurrent_weights", weights);
  if (!recurrent) return std::unexpected(std::move(recurrent.error()));
  auto recurrent_bias = values("recurrent_bias", p.size);
  if (!recurrent_bias) return std::unexpected(std::move(recurrent_bias.error()));
  p.recurrent_weights = std::move(*recurrent);
  p.recurrent_bias = std::move(*recurrent_bias);
  if (auto checked = check_parameters(p); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return p;
}

std::expected<void, ModelFault> NeuronReader::check_parameters(const Parameters& p) const {
  using sim::Reset;
  using sim::ResetTiming;
  const bool recurrent = p.recurrence != sim::Recurrence::None;
  if (recurrent && p.recurrent_weights.empty()) {
    return std::unexpected(invalid(
        std::format("recurrence \"{}\" needs recurrent_weights", sim::switch_text(p.recurrence))));
  }
  if (!recurrent && (field("recurrent_weights") != nullptr || field("recurrent_bias") != nullptr)) {
    return std::unexpected(invalid("recurrent weights are given, but recurrence is \"none\""));
  }
  if (p.recurrence == sim::Recurrence::OneToOne && field("recurrent_bias") != nullptr) {
    return std::unexpected(invalid("recurrence \"one_to_one\" takes no recurrent_bias"));
  }
  const bool fires = p.fire != sim::Fire::Never;
  const std::string_view reset = sim::switch_text(p.reset);
  if (p.rounding == sim::Rounding::Fused &&
      (p.membrane != sim::Membrane::Multiply ||
       !(p.synapse == sim::Synapse::None || p.synapse == sim::Synapse::DecayAdd))) {
    return std::unexpected(
        invalid("rounding \"fused\" goes with membrane \"multiply\" and synapse \"none\" or "
                "\"decay_add\""));
  }
  if (!fires && (p.reset != Reset::None || p.output != sim::NeuronOutput::Membrane)) {
    return std::unexpected(
        invalid("a layer that never fires has no reset and outputs its membrane"));
  }
  if (recurrent && p.output == sim::NeuronOutput::Membrane) {
    return std::unexpected(
        invalid("a recurrent layer feeds back its spikes: its output is spikes"));
  }
  const bool pending_kind = p.reset == Reset::ZeroStored || p.reset == Reset::ZeroIntegrated;
  if (p.reset_timing == ResetTiming::SameStep && pending_kind) {
    return std::unexpected(invalid(std::format(
        "reset \"{}\" applies a reset left from the step before: reset_timing \"deferred\" or "
        "\"checked\"",
        reset)));
  }
  if (p.reset_timing != ResetTiming::SameStep && !(pending_kind || p.reset == Reset::Subtract)) {
    return std::unexpected(invalid(std::format(
        "reset_timing \"{}\" goes with reset \"subtract\", \"zero_stored\" or \"zero_integrated\"",
        sim::switch_text(p.reset_timing))));
  }
  if (p.spikes == sim::SpikeCount::Count) {
    if (p.reset_timing != ResetTiming::SameStep || p.reset == Reset::ZeroByProduct) {
      return std::unexpected(invalid(std::format(
          "spikes \"count\" goes with reset_timing \"same_step\" and not with reset \"{}\"",
          reset)));
    }
    if (p.max_spikes == 0) return std::unexpected(invalid("max_spikes must be at least 1"));
    if (std::ranges::any_of(p.threshold, [](float t) { return !(t > 0.0f); })) {
      return std::unexpected(
          invalid("spikes \"count\" divides by the threshold: it must be above 0"));
    }
  }
  // Every value must be a finite binary32 number; decays keep a quantity between 0 and itself.
  const auto check = [&](std::string_view key, const Floats& values, float low,
                         float high) -> std::expected<void, ModelFault> {
    for (std::size_t k = 0; k < values.size(); ++k) {
      const float v = values[k];
      if (!std::isfinite(v) || v < low || v > high) {
        const bool one_value = std::ranges::all_of(values, [&](float other) {
          return std::bit_cast<std::uint32_t>(other) == std::bit_cast<std::uint32_t>(v);
        });
        const std::string where = one_value ? "" : std::format(" (neuron {})", k);
        const std::string why =
            !std::isfinite(v)
                ? std::string("is not a finite number")
                : std::format("is outside [{}, {}]", format_f32_plain(low), format_f32_plain(high));
        return std::unexpected(
            invalid(std::format("{} = {}{} {}", key, format_f32_plain(v), where, why)));
      }
    }
    return {};
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (const ParameterField& parameter : kParameters) {
    float low = -kInf, high = kInf;
    if (parameter.key == "decay" || parameter.key == "syn_decay") low = 0.0f, high = 1.0f;
    if (parameter.key == "syn_factor") low = -1.0f, high = 0.0f;
    if (auto ok = check(parameter.key, p.*parameter.member, low, high); !ok) return ok;
  }
  if (p.factor_op == sim::FactorOp::Divide &&
      std::ranges::any_of(p.factor, [](float k) { return k == 0.0f; })) {
    return std::unexpected(invalid("factor_op \"divide\" divides by factor: it must not be 0"));
  }
  if (auto ok = check("recurrent_weights", p.recurrent_weights, -kInf, kInf); !ok) return ok;
  return check("recurrent_bias", p.recurrent_bias, -kInf, kInf);
}

json::Value number(float v) {
  return json::Value{
      json::Number{.kind = json::Number::Kind::Float, .value = static_cast<double>(v)}};
}

json::Value text(std::string_view v) { return json::Value{json::String::owning(std::string(v))}; }

// One number when every neuron has the same value (bit for bit), else a blob; null when empty.
json::Value parameter_value(const Floats& values) {
  if (values.empty()) return json::Value{};
  const auto first = std::bit_cast<std::uint32_t>(values.front());
  if (std::ranges::all_of(values,
                          [&](float v) { return std::bit_cast<std::uint32_t>(v) == first; })) {
    return number(values.front());
  }
  return text(base64_encode(std::as_bytes(std::span(values))));
}

json::Value blob_value(const Floats& values) {
  if (values.empty()) return json::Value{};
  return text(base64_encode(std::as_bytes(std::span(values))));
}

}  // namespace

std::expected<sim::NeuronParameters, ModelFault> read_neuron(const json::Value::Object& record,
                                                             std::uint64_t layer) {
  return NeuronReader(record, layer).read();
}

json::Value neuron_record(const sim::NeuronParameters& p) {
  json::Value::Object members;
  const auto add = [&](std::string_view key, json::Value value) {
    members.push_back({json::String::owning(std::string(key)), std::move(value)});
  };
  for (const ParameterField& parameter : kParameters)
    add(parameter.key, parameter_value(p.*parameter.member));
  add(sim::SwitchTexts<sim::Synapse>::key, text(sim::switch_text(p.synapse)));
  add(sim::SwitchTexts<sim::Membrane>::key, text(sim::switch_text(p.membrane)));
  add(sim::SwitchTexts<sim::Rounding>::key, text(sim::switch_text(p.rounding)));
  add(sim::SwitchTexts<sim::FactorOp>::key, text(sim::switch_text(p.factor_op)));
  add(sim::SwitchTexts<sim::Fire>::key, text(sim::switch_text(p.fire)));
  add(sim::SwitchTexts<sim::SpikeCount>::key, text(sim::switch_text(p.spikes)));
  add(sim::SwitchTexts<sim::Reset>::key, text(sim::switch_text(p.reset)));
  add(sim::SwitchTexts<sim::ResetTiming>::key, text(sim::switch_text(p.reset_timing)));
  add(sim::SwitchTexts<sim::NeuronOutput>::key, text(sim::switch_text(p.output)));
  add(sim::SwitchTexts<sim::Recurrence>::key, text(sim::switch_text(p.recurrence)));
  add(sim::SwitchTexts<sim::RecurrentInto>::key, text(sim::switch_text(p.recurrent_into)));
  add("max_spikes", p.spikes == sim::SpikeCount::Count
                        ? json::Value{json::Number{.pos_int = p.max_spikes}}
                        : json::Value{});
  add("recurrent_weights", blob_value(p.recurrent_weights));
  add("recurrent_bias", blob_value(p.recurrent_bias));
  add("size", json::Value{json::Number{.pos_int = p.size}});
  add("type", text(kNeuronType));
  std::ranges::sort(members, {}, [](const json::Member& m) { return m.key.str(); });
  return json::Value{std::move(members)};
}

}  // namespace kovarine::model
