// Compiling a Graph IR that may hold neuron layers: a model the run_sim simulator can express
// (dense, lif, conv2d and flatten layers only) is compiled exactly as compile_to_kvr compiles it,
// into a "m2-draft" artifact; any other becomes a "kvr-model-1" model document. Its dense, lif
// and flatten records are read, checked and lowered by the same compiler (their faults are its
// E0101-E0109 at the same layer positions), the neuron records by the model format's reader.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "compiler/error.hpp"
#include "model/fault.hpp"

namespace kovarine::model {

struct ModelCompileOutput {
  std::string text;
  std::optional<std::string> advisory;  // the retiming advisory, as compile_to_kvr returns it
  std::string_view format_version;      // "m2-draft" or "kvr-model-1"
};

using CompileFailure = std::variant<compiler::CompileError, ModelFault>;

std::string display(const CompileFailure& failure);

// `writer_version` is stamped into a model document's `kovarine_version`.
std::expected<ModelCompileOutput, CompileFailure> compile_model(std::string_view ir_json,
                                                                std::string_view target,
                                                                std::string_view writer_version);

}  // namespace kovarine::model
