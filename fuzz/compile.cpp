// The whole compile path on any text (target "sim"): an artifact that the loader reads back
// with a matching CRC and whose canonical model text is the canonical form of its model, or one
// compiler diagnostic.
#include "compiler/compile.hpp"

#include <simdutf.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "common/crc32.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "sim/error.hpp"
#include "sim/model.hpp"

namespace {

using namespace kovarine;
using namespace kovarine::fuzz;

const json::Value* member(const json::Value& object, std::string_view key) {
  const auto* members = object.as_object();
  return members != nullptr ? json::find_member(*members, key) : nullptr;
}

// The document is plain JSON, its model_canonical the canonical text of its model, and its CRC
// that of the canonical text.
void check_document(std::string_view artifact) {
  json::Reader reader(artifact);
  json::Value document;
  require(reader.parse_value(document) && reader.finish(), "artifact is not JSON",
          json::fault_text(reader.fault(), artifact));
  const json::Value* model = member(document, "model");
  const json::Value* metadata = member(document, "metadata");
  require(model != nullptr && metadata != nullptr, "artifact without model or metadata");
  const json::Value* canonical = member(*metadata, "model_canonical");
  const json::Value* crc = member(*metadata, "crc32");
  require(canonical != nullptr && canonical->as_string() != nullptr && crc != nullptr &&
              crc->as_string() != nullptr,
          "metadata without canonical text or CRC");
  const std::string_view canonical_text = canonical->as_string()->str();
  require(json::canonical_json(*model) == canonical_text,
          "model_canonical is not the canonical text of the model", canonical_text);
  require(crc32_hex(canonical_text) == crc->as_string()->str(), "CRC of model_canonical");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto compiled = compiler::compile(text, "sim");
  if (!compiled) {
    require_diagnostic(compiler::display(compiled.error()),
                       {"E0101", "E0102", "E0105", "E0106", "E0107", "E0108", "E0109"});
    return 0;
  }
  const std::string& artifact = compiled->artifact;
  if (simdutf::validate_utf8(text.data(), text.size())) {
    require(simdutf::validate_utf8(artifact.data(), artifact.size()),
            "UTF-8 Graph IR compiled to an artifact that is not UTF-8");
  }
  check_document(artifact);

  const auto graph = ir::read_graph(text);
  require(graph.has_value(), "compiled a text that capture rejects");
  require(compiled->advisory.has_value() == (std::fabs(graph->dt_ms - 1.0) > 1e-12),
          "advisory present exactly when the authored step is not 1.0 ms");

  // What the compiler does not check and the loader does: blob sizes, the width chain through
  // flatten, and a threshold beyond binary32 (written as null). Nothing else may fail.
  const auto model = sim::load_from_str(artifact);
  if (!model) {
    const sim::SimError& error = model.error();
    require_diagnostic(sim::display(error), {"E0004", "E0006", "E0007", "E0008"});
    if (const auto* parse = std::get_if<sim::ArtifactParse>(&error)) {
      require(parse->message.starts_with("layer["), "compiled artifact does not parse",
              parse->message);
    }
  }
  return 0;
}
