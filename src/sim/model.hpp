// The resolved model and the artifact loader: `load` reads, verifies and resolves a `.kvr` file.
// The layer kinds, their names and their record fields are in common/layer_schema.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/reset_mode.hpp"
#include "common/uninitialized.hpp"
#include "sim/error.hpp"

namespace kovarine::sim {

struct DenseLayer {
  Floats weights;  // row-major by output: (o, i) at o * in_features + i
  std::optional<Floats> bias;
  std::uint64_t in_features = 0;
  std::uint64_t out_features = 0;
  // The record stores synaptic delays other than 0, which the simulator does not apply.
  bool stored_delays = false;
};

struct LifLayer {
  std::optional<float> alpha_syn;
  float threshold = 0.0f;
  float alpha = 1.0f;
  ResetMode reset = ResetMode::Subtract;
};

struct Conv2dLayer {
  Floats weights;
  std::optional<Floats> bias;
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::uint64_t kernel_h = 0;
  std::uint64_t kernel_w = 0;
  std::pair<std::uint64_t, std::uint64_t> stride{};
  std::pair<std::uint64_t, std::uint64_t> padding{};
};

struct FlattenLayer {
  std::int32_t start_dim = 0;
  std::int32_t end_dim = 0;
};

using ResolvedLayer = std::variant<DenseLayer, LifLayer, Conv2dLayer, FlattenLayer>;

struct ResolvedModel {
  std::vector<ResolvedLayer> layers;
};

// Reads the whole file as UTF-8 text and resolves it; any failure to obtain the text is E0001.
std::expected<ResolvedModel, SimError> load(std::string_view path);

std::expected<ResolvedModel, SimError> load_from_str(std::string_view text);

// What `load` and `load_from_str` verify, with the same outcome, but without keeping the decoded
// values: checking a file needs no memory for its weights.
std::expected<void, SimError> check(std::string_view path);
std::expected<void, SimError> check_from_str(std::string_view text);
// check_from_str's outcome with the layers it resolved, their blobs left empty.
std::expected<ResolvedModel, SimError> outline_from_str(std::string_view text);
// load_from_str's outcome without comparing the widths of consecutive layers: the layers as the
// artifact writes them, to describe (an artifact refused for its widths still says what its
// layers are).
std::expected<ResolvedModel, SimError> layers_as_written_from_str(std::string_view text);

// Decodes one blob of `declared` binary32 values; `blob` is "weights" or "bias".
std::expected<Floats, SimError> decode_weights(std::string_view blob_text, std::uint64_t declared,
                                               std::uint64_t layer, std::string_view blob);

// decode_weights' outcome without its values.
std::expected<void, SimError> check_weights(std::string_view blob_text, std::uint64_t declared,
                                            std::uint64_t layer, std::string_view blob);

}  // namespace kovarine::sim
