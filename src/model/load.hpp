// Loading any model the model API reads: a "m2-draft" artifact through the loader run_sim uses
// (its diagnostics E0001-E0009), a "kvr-model-1" model document through the model format's
// reader (E0201-E0206). The network comes back unprepared, for a memory check first.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/network.hpp"
#include "sim/passed_over.hpp"

namespace kovarine::model {

// The fault's four-line diagnostic, when the file cannot be loaded.
std::expected<sim::Network, std::string> load_network(std::string_view path);

// What load_network verifies, with the same outcome, and what the network would pass over; a
// "m2-draft" artifact is checked as check_artifact checks it, without keeping its weights.
std::expected<std::vector<sim::PassedOver>, std::string> check_model(std::string_view path);

// A model text's format version and its layers as written, for describing them; nothing when
// the text is no model (a Graph IR, which compiles into one). An artifact's consecutive widths
// are not compared; a model document is read with every check.
struct WrittenModel {
  std::string format_version;
  sim::Network network;  // unprepared
};
std::expected<std::optional<WrittenModel>, std::string> read_written_model(std::string_view text);

}  // namespace kovarine::model
