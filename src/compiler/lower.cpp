#include <algorithm>
#include <cmath>
#include <format>
#include <span>

#include "common/base64.hpp"
#include "common/layer_schema.hpp"
#include "common/number_format.hpp"
#include "common/quoted.hpp"
#include "common/reset_mode.hpp"
#include "compiler/compile.hpp"
#include "compiler/delays.hpp"
#include "compiler/seal.hpp"

namespace kovarine::compiler {
namespace {

using json::Member;
using json::Value;

// The only target: a 1.0 ms step and no limit on delays (they are written, whatever their
// length), so the delay-limit diagnostics never arise for it.
struct Target {
  std::string_view name;
  double dt_ms;
};
constexpr Target kSim{"sim", 1.0};

// Steps closer than this are the same step: no advisory, delays copied unchanged.
constexpr double kSameStep = 1e-12;
// A retimed delay must be this close to a whole number of target steps.
constexpr double kWholeStep = 1e-9;

Value text(std::string_view s) { return Value{json::String::view_of(s)}; }
Value owned_text(std::string s) { return Value{json::String::owning(std::move(s))}; }
Value count(std::uint64_t n) { return Value{json::Number{.pos_int = n}}; }

Value integer(std::int64_t n) {
  if (n >= 0) return count(static_cast<std::uint64_t>(n));
  return Value{json::Number{.kind = json::Number::Kind::NegInt, .neg_int = n}};
}

// A binary32 as the exact binary64 of its value; not finite is null.
Value f32_number(float v) {
  if (!std::isfinite(v)) return Value{};
  return Value{json::Number{.kind = json::Number::Kind::Float, .value = static_cast<double>(v)}};
}

Value optional_text(const std::optional<json::String>& s) { return s ? text(s->str()) : Value{}; }

Member member(std::string_view key, Value value) {
  return Member{json::String::view_of(key), std::move(value)};
}

// A layer record of `schema`'s kind in the artifact: its "type", then the value of each field
// of the table `Fields` in table order (none: the field is not written), the members in
// ascending byte order of the keys, the order of every layer record in both written forms.
template <const auto& Fields>
Value layer_record(const LayerSchema& schema,
                   std::array<std::optional<Value>, std::size(Fields)> values) {
  std::vector<Member> members;
  members.push_back(member("type", text(schema.type)));
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (values[k]) members.push_back(member(Fields[k].key, std::move(*values[k])));
  }
  std::ranges::sort(members, {}, [](const Member& m) { return m.key.str(); });
  return Value{std::move(members)};
}

// exp(-target_dt / tau) in binary64, rounded to binary32.
float decay_factor(double target_dt, double tau) {
  return static_cast<float>(std::exp(-target_dt / tau));
}

struct Retiming {
  std::uint64_t layer;
  double authored_dt;
  double target_dt;

  std::expected<std::uint16_t, CompileError> operator()(std::uint16_t d,
                                                        std::uint32_t connection) const {
    const double scaled = (authored_dt * static_cast<double>(d)) / target_dt;
    const double r = std::round(scaled);  // halves away from zero
    if (std::fabs(scaled - r) > kWholeStep) {
      return std::unexpected(
          DelayNotRetimable{layer, connection, d, authored_dt, target_dt, scaled});
    }
    if (r <= 0.0) return 0;
    if (r >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(r);
  }
};

std::expected<std::string, CompileError> retime_dense(std::string_view b64,
                                                      const Retiming& retime) {
  auto delays = decode_dense_delays(b64, retime.layer);
  if (!delays) return std::unexpected(std::move(delays.error()));
  for (std::size_t k = 0; k < delays->size(); ++k) {
    auto d = retime((*delays)[k], static_cast<std::uint32_t>(k));
    if (!d) return std::unexpected(std::move(d.error()));
    (*delays)[k] = *d;
  }
  return base64_encode(encode_u16_le(*delays));
}

std::expected<std::string, CompileError> retime_sparse(std::string_view b64,
                                                       const Retiming& retime) {
  auto pairs = decode_sparse_delays(b64, retime.layer);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  for (SparseDelay& pair : *pairs) {
    auto d = retime(pair.delay, pair.synapse);
    if (!d) return std::unexpected(std::move(d.error()));
    pair.delay = *d;
  }
  return base64_encode(encode_sparse_pairs(*pairs));
}

std::expected<Value, CompileError> lower_dense(const ir::GraphDense& d, const Retiming& retime,
                                               bool same_step) {
  std::optional<Value> encoding;
  std::optional<Value> delays;
  if (d.delays) {
    const bool dense = d.delays->encoding == ir::Delays::Encoding::Dense;
    encoding = text(dense ? "dense" : "sparse");
    const std::string_view b64 = d.delays->delays_b64.str();
    if (same_step) {
      delays = text(b64);
    } else {
      auto retimed = dense ? retime_dense(b64, retime) : retime_sparse(b64, retime);
      if (!retimed) return std::unexpected(std::move(retimed.error()));
      delays = owned_text(std::move(*retimed));
    }
  }
  return layer_record<layer_fields::kDenseRaw>(
      kDenseSchema, {count(d.in_features), count(d.out_features), text(d.weights_b64.str()),
                     optional_text(d.bias_b64), std::move(encoding), std::move(delays)});
}

std::expected<Value, CompileError> lower_lif(const ir::GraphLif& l, std::uint64_t layer,
                                             double target_dt) {
  if (l.tau_mem <= target_dt) return std::unexpected(TauMemTooSmall{layer, l.tau_mem, target_dt});
  const auto mode = reset_mode_from_text(l.reset.str());
  if (!mode) return std::unexpected(InvalidResetMode{std::string(l.reset.str()), layer});
  return layer_record<layer_fields::kLifRaw>(
      kLifSchema, {f32_number(l.threshold), f32_number(decay_factor(target_dt, l.tau_mem)),
                   l.tau_syn ? f32_number(decay_factor(target_dt, *l.tau_syn)) : Value{},
                   text(reset_mode_text(*mode))});
}

Value pair(const std::pair<std::uint64_t, std::uint64_t>& p) {
  return Value{Value::Array{count(p.first), count(p.second)}};
}

Value lower_conv2d(const ir::GraphConv2d& c) {
  return layer_record<layer_fields::kConv2d>(
      kConv2dSchema,
      {count(c.in_channels), count(c.out_channels), count(c.kernel_h), count(c.kernel_w),
       pair(c.stride), pair(c.padding), text(c.weights_b64.str()), optional_text(c.bias_b64)});
}

Value lower_flatten(const ir::GraphFlatten& f) {
  return layer_record<layer_fields::kFlatten>(kFlattenSchema,
                                              {integer(f.start_dim), integer(f.end_dim)});
}

std::string advisory_text(double authored_dt, double target_dt) {
  return std::format(
      "RETIMING ADVISORY: authored dt={} ms \u2192 target dt={} ms. alpha and delay_steps have "
      "been re-derived at the target dt. This changes the training regime; the model SHOULD be "
      "re-evaluated at target dt={} ms and MUST NOT be assumed equivalent to the trained "
      "checkpoint. Any accuracy figure is an estimate only.",
      format_fixed(authored_dt, 4), format_fixed(target_dt, 4), format_fixed(target_dt, 4));
}

}  // namespace

std::expected<CompileOutput, CompileError> lower(const ir::GraphModel& model,
                                                 std::string_view target,
                                                 std::string_view compiled_at) {
  if (target != kSim.name) {
    return std::unexpected(IrParse{IrParse::UnknownTarget{std::string(target)}});
  }
  const double authored_dt = model.dt_ms;
  const double target_dt = kSim.dt_ms;
  const bool same_step = !(std::fabs(target_dt - authored_dt) > kSameStep);
  CompileOutput output;
  if (!same_step) output.advisory = advisory_text(authored_dt, target_dt);

  Value::Array layers;
  layers.reserve(model.layers.size());
  for (std::uint64_t i = 0; i < model.layers.size(); ++i) {
    const ir::GraphLayer& layer = model.layers[i];
    if (const auto* dense = std::get_if<ir::GraphDense>(&layer)) {
      auto lowered = lower_dense(*dense, Retiming{i, authored_dt, target_dt}, same_step);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      layers.push_back(std::move(*lowered));
    } else if (const auto* lif = std::get_if<ir::GraphLif>(&layer)) {
      auto lowered = lower_lif(*lif, i, target_dt);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      layers.push_back(std::move(*lowered));
    } else if (const auto* conv = std::get_if<ir::GraphConv2d>(&layer)) {
      layers.push_back(lower_conv2d(*conv));
    } else {
      layers.push_back(lower_flatten(std::get<ir::GraphFlatten>(layer)));
    }
  }
  output.artifact = seal(Value{std::move(layers)}, target, authored_dt, compiled_at);
  return output;
}

}  // namespace kovarine::compiler
