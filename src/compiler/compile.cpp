#include "compiler/compile.hpp"

#include "compiler/seal.hpp"

namespace kovarine::compiler {

std::expected<CompileOutput, CompileError> compile(std::string_view ir_json,
                                                   std::string_view target) {
  const auto model = capture(ir_json);
  if (!model) return std::unexpected(model.error());
  if (auto valid = validate(*model); !valid) return std::unexpected(std::move(valid.error()));
  return lower(*model, target, format_compile_time(wall_clock_seconds()));
}

}  // namespace kovarine::compiler
