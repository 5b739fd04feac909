// The Graph IR document, the compiler's input: a feed-forward stack of layers at the time step
// at which the model was authored. The records' fields, their JSON kinds and the kind names are
// in common/layer_schema.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_fault.hpp"
#include "common/json_value.hpp"

namespace kovarine::ir {

// Texts are json::String: views into the document text where it has no escapes (blobs are
// large), so a GraphModel must not outlive the text it was read from.
struct Delays {
  enum class Encoding { Dense, Sparse };
  Encoding encoding = Encoding::Dense;
  json::String delays_b64;
};

struct GraphDense {
  std::uint64_t in_features = 0;
  std::uint64_t out_features = 0;
  json::String weights_b64;
  std::optional<json::String> bias_b64;
  std::optional<Delays> delays;
};

struct GraphLif {
  double tau_mem = 0.0;
  std::optional<double> tau_syn;
  float threshold = 0.0f;
  json::String reset;  // as written; validation requires "subtract" or "zero"
};

struct GraphConv2d {
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::uint64_t kernel_h = 0;
  std::uint64_t kernel_w = 0;
  std::pair<std::uint64_t, std::uint64_t> stride{};
  std::pair<std::uint64_t, std::uint64_t> padding{};
  json::String weights_b64;
  std::optional<json::String> bias_b64;
};

struct GraphFlatten {
  std::int32_t start_dim = 0;
  std::int32_t end_dim = 0;
};

using GraphLayer = std::variant<GraphDense, GraphLif, GraphConv2d, GraphFlatten>;

struct GraphModel {
  double dt_ms = 0.0;  // the authored time step, ms
  std::vector<GraphLayer> layers;
};

// Reads the whole text: the model, or the first reading fault.
std::expected<GraphModel, json::Fault> read_graph(std::string_view text);

}  // namespace kovarine::ir
