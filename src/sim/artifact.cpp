/*
 * Turns the document text into a KvrArtifact by giving read_record a table of field names and a
 * callback that stores the value for a field's index. The callbacks return false on failure, and
 * the one Reader shared by the nested records keeps the fault for read_artifact to return.
 */
#include "sim/artifact.hpp"

#include <array>

#include "common/json_reader.hpp"
#include "common/json_record.hpp"

namespace kovarine::sim {
namespace {

using json::Reader;

// A name's position is its case number in the switch of read_artifact: "target" is at index 2 and
// is read by case 2. Reordering a table means renumbering its switch, where the last field is the
// default.
constexpr std::array<std::string_view, 5> kArtifactFields = {"format_version", "kovarine_version",
                                                             "target", "model", "metadata"};
constexpr std::array<std::string_view, 1> kModelFields = {"layers"};
constexpr std::array<std::string_view, 3> kMetadataFields = {"compiled_at", "model_canonical",
                                                             "crc32"};

bool read_model(Reader& r, KvrModel& model) {
  return json::read_record(r, {"KvrModel", kModelFields}, [&](std::size_t) {
    // Emptied first, so that running this callback again would replace the layers, not append to
    // them.
    model.layers.clear();
    return json::read_sequence(r, [&] {
      model.layers.emplace_back();
      return r.parse_value(model.layers.back());
    });
  });
}

bool read_metadata(Reader& r, KvrMetadata& metadata) {
  return json::read_record(r, {"KvrMetadata", kMetadataFields}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return json::read_text(r, metadata.compiled_at);
      case 1:
        return json::read_text_crc32(r, metadata.model_canonical_crc32);
      default:
        return json::read_text(r, metadata.crc32);
    }
  });
}

}  // namespace

std::expected<KvrArtifact, json::Fault> read_artifact(std::string_view text) {
  KvrArtifact artifact;
  Reader r(text);
  const bool ok = json::read_record(r, {"KvrArtifact", kArtifactFields}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return json::read_text(r, artifact.format_version);
      case 1:
        return json::read_text(r, artifact.kovarine_version);
      case 2:
        return json::read_text(r, artifact.target);
      case 3:
        return read_model(r, artifact.model);
      default:
        return read_metadata(r, artifact.metadata);
    }
  });
  // finish() is called only after the record was read, so an earlier fault is the one returned.
  if (!ok || !r.finish()) return std::unexpected(r.fault());
  return artifact;
}

}  // namespace kovarine::sim
