// The compile pipeline: capture (Graph IR text -> GraphModel), validate, then lower and seal
// into the artifact text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/error.hpp"
#include "ir/graph.hpp"

namespace kovarine::compiler {

struct CompileOutput {
  std::string artifact;
  std::optional<std::string> advisory;  // present when the authored step is not the target's
};

// Parses the Graph IR text; any reading fault is IrParse with its position.
std::expected<ir::GraphModel, CompileError> capture(std::string_view ir_json);

// Structural checks: layers present, dense widths chained, reset texts, tau_mem against the
// authored step, dense delay data.
std::expected<void, CompileError> validate(const ir::GraphModel& model);

// Checks the target, lowers every layer to its artifact record (decay factors and delays
// re-derived at the target's step) and seals the artifact, stamped `compiled_at`.
std::expected<CompileOutput, CompileError> lower(const ir::GraphModel& model,
                                                 std::string_view target,
                                                 std::string_view compiled_at);

// capture -> validate -> lower, stamped with the wall clock.
std::expected<CompileOutput, CompileError> compile(std::string_view ir_json,
                                                   std::string_view target);

}  // namespace kovarine::compiler
