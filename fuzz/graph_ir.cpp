// Graph IR capture on any text: a GraphModel, or one reading fault that ends with a position
// inside the text; a captured model then validates or fails with a compiler diagnostic.
#include <cstdint>

#include "check.hpp"
#include "compiler/compile.hpp"
#include "ir/graph.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovarine;
  using namespace kovarine::fuzz;
  const std::string_view text = as_text(data, size);
  const auto model = ir::read_graph(text);
  if (!model) {
    require(model.error().offset <= text.size(), "fault past the end of the text");
    require_position(json::fault_text(model.error(), text), text);
    return 0;
  }
  if (const auto valid = compiler::validate(*model); !valid) {
    require_diagnostic(compiler::display(valid.error()),
                       {"E0101", "E0105", "E0106", "E0107", "E0108", "E0109"});
  }
  return 0;
}
