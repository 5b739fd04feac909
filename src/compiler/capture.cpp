#include "compiler/compile.hpp"

namespace kovarine::compiler {

std::expected<ir::GraphModel, CompileError> capture(std::string_view ir_json) {
  auto model = ir::read_graph(ir_json);
  if (!model) {
    const json::Position position = json::position_of(model.error().offset, ir_json);
    return std::unexpected(IrParse{IrParse::Unreadable{std::move(model.error()), position}});
  }
  return std::move(*model);
}

}  // namespace kovarine::compiler
