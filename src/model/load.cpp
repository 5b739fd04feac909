#include "model/load.hpp"

#include <optional>
#include <utility>

#include "common/text_file.hpp"
#include "model/document.hpp"
#include "model/format_version.hpp"
#include "sim/error.hpp"
#include "sim/model.hpp"

namespace kovarine::model {

std::expected<sim::Network, std::string> load_network(std::string_view path) {
  const auto text = read_text_file(path);
  if (!text) return std::unexpected(sim::display(sim::ArtifactNotFound{std::string(path)}));
  const std::optional<std::string> version = peek_format_version(*text);
  if (version && *version != kArtifactFormatVersion) {
    // Ours, or a version nobody reads: the model format's reader says which.
    auto network = read_document(*text);
    if (!network) return std::unexpected(display(network.error()));
    return std::move(*network);
  }
  auto resolved = sim::load_from_str(*text);
  if (!resolved) return std::unexpected(sim::display(resolved.error()));
  return sim::Network(std::move(*resolved), sim::kernels(), sim::Preparation::Later);
}

std::expected<std::optional<WrittenModel>, std::string> read_written_model(std::string_view text) {
  const std::optional<std::string> version = peek_format_version(text);
  if (version && *version != kArtifactFormatVersion) {
    auto network = read_document(text);
    if (!network) return std::unexpected(display(network.error()));
    return WrittenModel{*version, std::move(*network)};
  }
  auto resolved = sim::layers_as_written_from_str(text);
  if (!resolved) {
    // An artifact in the positional form declares its version where peeking does not look.
    if (!version) return std::nullopt;
    return std::unexpected(sim::display(resolved.error()));
  }
  return WrittenModel{std::string(kArtifactFormatVersion),
                      sim::Network(std::move(*resolved), sim::kernels(), sim::Preparation::Later)};
}

std::expected<std::vector<sim::PassedOver>, std::string> check_model(std::string_view path) {
  const auto text = read_text_file(path);
  if (!text) return std::unexpected(sim::display(sim::ArtifactNotFound{std::string(path)}));
  const std::optional<std::string> version = peek_format_version(*text);
  if (version && *version != kArtifactFormatVersion) {
    if (auto network = read_document(*text); !network) {
      return std::unexpected(display(network.error()));
    }
    return {};
  }
  const auto outline = sim::outline_from_str(*text);
  if (!outline) return std::unexpected(sim::display(outline.error()));
  return sim::passed_over(*outline);
}

}  // namespace kovarine::model
