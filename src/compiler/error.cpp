#include "compiler/error.hpp"

#include <format>

#include "common/diagnostic.hpp"
#include "common/number_format.hpp"
#include "common/quoted.hpp"

namespace kovarine::compiler {
namespace {

Diagnostic describe(const TauMemTooSmall& e) {
  return {
      "E0101", std::format("LIF tau_mem too small for effective dt in layer {}", e.layer),
      std::format("tau_mem={} ms is \u2264 dt={} ms; the membrane would lose all history "
                  "within one step (ADR-0005 guard, ADR-0008).",
                  format_fixed(e.tau_mem, 4), format_fixed(e.dt, 4)),
      // The bound to exceed is dt, not the tau_mem that was given.
      std::format("set tau_mem > {} ms when constructing the LIF layer.", format_fixed(e.dt, 4))};
}

Diagnostic describe(const DelayNotRetimable& e) {
  return {"E0102",
          std::format("synaptic delay cannot be retimed in layer {} connection {}", e.layer,
                      e.connection),
          std::format("delay_steps={} \u00d7 (authored_dt={} ms / target_dt={} ms) = {} is not an "
                      "integer; sub-step delay precision is not available.",
                      e.delay_steps, format_fixed(e.authored_dt, 4), format_fixed(e.target_dt, 4),
                      format_fixed(e.scaled_steps, 6)),
          "use a delay that is an integer multiple of target_dt / authored_dt, or author the "
          "model at target_dt directly."};
}

Diagnostic describe(const DelayExceedsTargetMax& e) {
  return {"E0103",
          std::format("synaptic delay exceeds target maximum in layer {} connection {}", e.layer,
                      e.connection),
          std::format("delay_steps={} > native_delay_max_steps={} for this target, and "
                      "delay_fallback is \"reject\".",
                      e.delay_steps, e.max_steps),
          std::format("reduce the delay to \u2264 {} steps, or use a target that supports longer "
                      "delays or emulation.",
                      e.max_steps)};
}

Diagnostic describe(const DelaysUnsupported& e) {
  return {"E0104",
          std::format("target has no native delay support and emulation is disabled in layer {}",
                      e.layer),
          "this target's capability descriptor declares native_delay_max_steps=0 and "
          "delay_fallback=\"reject\".",
          "use the \"sim\" target (which emulates delays via ring buffers), or remove delays from "
          "the model."};
}

Diagnostic describe(const NoLayers&) {
  return {"E0105", "model has no layers", "an empty Sequential cannot be compiled or simulated.",
          "add at least one layer to the model before calling kvr.compile()."};
}

Diagnostic describe(const DimensionMismatch& e) {
  return {"E0106", std::format("layer dimension mismatch at layer {}", e.layer),
          std::format("layer {} declares {} input features but layer {} produces {} output "
                      "features.",
                      e.layer, e.declared_in, e.producer, e.produced_out),
          "recheck the architecture \u2014 input/output sizes must chain correctly."};
}

Diagnostic describe(const InvalidResetMode& e) {
  return {"E0107", std::format("invalid LIF reset mode {} in layer {}", quoted(e.mode), e.layer),
          "reset must be \"subtract\" or \"zero\" (Playbook \u00a728 canonical vocab).",
          "change reset to \"subtract\" or \"zero\" when constructing the LIF layer."};
}

struct IrParseMessage {
  std::string operator()(const IrParse::Unreadable& f) const {
    return json::fault_text(f.fault, f.position);
  }
  std::string operator()(const IrParse::DelayText& f) const {
    return std::format("delay base64 decode failed: {}", f.codec);
  }
  std::string operator()(const IrParse::RetimedDelayText& f) const {
    return std::format("layer {}: base64 decode failed: {}", f.layer, f.codec);
  }
  std::string operator()(const IrParse::DelayByteCount& f) const {
    return f.sparse ? std::format("layer {}: sparse delay byte count not divisible by 6", f.layer)
                    : std::format("layer {}: delay byte count not divisible by 2", f.layer);
  }
  std::string operator()(const IrParse::UnknownTarget& f) const {
    return std::format("unknown target {}; supported: \"sim\"", quoted(f.target));
  }
};

Diagnostic describe(const IrParse& e) {
  return {"E0108", std::format("Graph IR JSON parse error: {}", message(e)),
          "the input is not valid Graph IR JSON (produced by kvr.compile's Python extraction "
          "pass).",
          "verify the Graph IR was produced by a current version of the kovarine Python SDK."};
}

Diagnostic describe(const DelayLengthMismatch& e) {
  return {"E0109", std::format("delay array length mismatch in layer {}", e.layer),
          std::format("a dense delay array must have exactly in_features \u00d7 out_features = {} "
                      "entries, but it has {} entries.",
                      e.expected, e.actual),
          "recompile the model \u2014 the Graph IR delay data may be corrupt."};
}

}  // namespace

std::string message(const IrParse& error) { return std::visit(IrParseMessage{}, error.fault); }

std::string display(const CompileError& error) {
  return render(std::visit([](const auto& e) { return describe(e); }, error));
}

}  // namespace kovarine::compiler
