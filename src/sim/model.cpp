#include "sim/model.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <format>
#include <span>

#include "common/artifact_version.hpp"
#include "common/base64.hpp"
#include "common/huge_pages.hpp"
#include "common/layer_schema.hpp"
#include "common/number_format.hpp"
#include "common/saturating.hpp"
#include "common/text_file.hpp"
#include "sim/artifact.hpp"
#include "sim/passed_over.hpp"

namespace kovarine::sim {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// Widths along the dense/conv2d chain; LIF and flatten layers neither compare nor change them.
// A chain that is not `compared` only follows them (to describe the layers as written).
struct Chain {
  bool compared = true;
  std::optional<std::uint64_t> width;

  std::expected<void, SimError> step(std::uint64_t layer, std::uint64_t in, std::uint64_t out) {
    if (compared && width && *width != in) {
      return std::unexpected(LayerDimensionMismatch{layer, in, *width, layer - 1});
    }
    width = out;
    return {};
  }
};

ArtifactParse parse_error(std::uint64_t i, const LayerSchema& schema, std::string_view fault) {
  return {std::format("layer[{}] {} parse error: {}", i, schema.type, fault)};
}

// Whether the values of the blobs are kept (to simulate) or only checked (to verify a file).
enum class BlobUse { Keep, CheckOnly };

// The decoded blobs of a dense or conv2d layer, checked in order: weights, bias, chain. When
// they are only checked, the values stay empty and the bias, if any, is present but empty.
struct Blobs {
  Floats weights;
  std::optional<Floats> bias;
};

std::expected<Floats, SimError> decode_blob(BlobUse use, std::string_view blob_text,
                                            std::uint64_t declared, std::uint64_t layer,
                                            std::string_view blob) {
  if (use == BlobUse::Keep) return decode_weights(blob_text, declared, layer, blob);
  return check_weights(blob_text, declared, layer, blob).transform([] { return Floats(); });
}

std::expected<Blobs, SimError> decode_and_link(BlobUse use, std::uint64_t i,
                                               const json::String& weights_b64,
                                               std::uint64_t declared,
                                               const std::optional<json::String>& bias_b64,
                                               std::uint64_t width_in, std::uint64_t width_out,
                                               Chain& chain) {
  Blobs blobs;
  auto weights = decode_blob(use, weights_b64.str(), declared, i, "weights");
  if (!weights) return std::unexpected(std::move(weights.error()));
  blobs.weights = std::move(*weights);
  if (bias_b64) {
    auto bias = decode_blob(use, bias_b64->str(), width_out, i, "bias");
    if (!bias) return std::unexpected(std::move(bias.error()));
    blobs.bias = std::move(*bias);
  }
  if (auto linked = chain.step(i, width_in, width_out); !linked) {
    return std::unexpected(std::move(linked.error()));
  }
  return blobs;
}

std::expected<ResolvedLayer, SimError> resolve_dense(const json::Value::Object& record,
                                                     std::uint64_t i, Chain& chain, BlobUse use) {
  DenseLayer layer;
  json::String weights_b64;
  std::optional<json::String> bias_b64;
  json::Skip delays;
  if (auto bound = bind_layer<layer_fields::kDenseRaw>(
          record, layer.in_features, layer.out_features, weights_b64, bias_b64, delays, delays);
      !bound) {
    return std::unexpected(parse_error(i, kDenseSchema, bound.error()));
  }
  auto blobs = decode_and_link(use, i, weights_b64,
                               saturating_product({layer.in_features, layer.out_features}),
                               bias_b64, layer.in_features, layer.out_features, chain);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  layer.weights = std::move(blobs->weights);
  layer.bias = std::move(blobs->bias);
  layer.stored_delays = stores_delays(record);
  return layer;
}

std::expected<ResolvedLayer, SimError> resolve_lif(const json::Value::Object& record,
                                                   std::uint64_t i) {
  LifLayer layer;
  json::String reset_text;
  if (auto bound = bind_layer<layer_fields::kLifRaw>(record, layer.threshold, layer.alpha,
                                                     layer.alpha_syn, reset_text);
      !bound) {
    return std::unexpected(parse_error(i, kLifSchema, bound.error()));
  }
  const auto reset = reset_mode_from_text(reset_text.str());
  if (!reset) {
    return std::unexpected(
        InvalidLifParameter{i, InvalidLifParameter::UnknownReset{std::string(reset_text.str())}});
  }
  // Written so that NaN fails too.
  if (!(layer.alpha > 0.0f && layer.alpha <= 1.0f)) {
    return std::unexpected(
        InvalidLifParameter{i, InvalidLifParameter::AlphaOutOfRange{layer.alpha}});
  }
  layer.reset = *reset;
  return layer;
}

std::expected<ResolvedLayer, SimError> resolve_conv2d(const json::Value::Object& record,
                                                      std::uint64_t i, Chain& chain, BlobUse use) {
  Conv2dLayer layer;
  json::String weights_b64;
  std::optional<json::String> bias_b64;
  if (auto bound = bind_layer<layer_fields::kConv2d>(record, layer.in_channels, layer.out_channels,
                                                     layer.kernel_h, layer.kernel_w, layer.stride,
                                                     layer.padding, weights_b64, bias_b64);
      !bound) {
    return std::unexpected(parse_error(i, kConv2dSchema, bound.error()));
  }
  const std::uint64_t declared =
      saturating_product({layer.out_channels, layer.in_channels, layer.kernel_h, layer.kernel_w});
  auto blobs = decode_and_link(use, i, weights_b64, declared, bias_b64, layer.in_channels,
                               layer.out_channels, chain);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  layer.weights = std::move(blobs->weights);
  layer.bias = std::move(blobs->bias);
  return layer;
}

std::expected<ResolvedLayer, SimError> resolve_flatten(const json::Value::Object& record,
                                                       std::uint64_t i) {
  FlattenLayer layer;
  if (auto bound = bind_layer<layer_fields::kFlatten>(record, layer.start_dim, layer.end_dim);
      !bound) {
    return std::unexpected(parse_error(i, kFlattenSchema, bound.error()));
  }
  return layer;
}

// "\"dense\", \"lif\", \"conv2d\", or \"flatten\"": the kinds a layer record may name.
std::string kind_choices() {
  std::string choices;
  for (std::size_t k = 0; k < kLayerSchemas.size(); ++k) {
    if (k > 0) choices += k + 1 == kLayerSchemas.size() ? ", or " : ", ";
    choices += std::format("\"{}\"", kLayerSchemas[k]->type);
  }
  return choices;
}

std::expected<ResolvedLayer, SimError> resolve_layer(const json::Value& element, std::uint64_t i,
                                                     Chain& chain, BlobUse use) {
  const json::Value::Object* record = element.as_object();
  const json::Value* type = record != nullptr ? json::find_member(*record, "type") : nullptr;
  const json::String* kind = type != nullptr ? type->as_string() : nullptr;
  if (kind == nullptr) {
    return std::unexpected(ArtifactParse{std::format("layer[{}] missing \"type\" field", i)});
  }
  const LayerSchema* schema = find_layer_schema(kind->str());
  if (schema == nullptr) {
    return std::unexpected(ArtifactParse{
        std::format("layer[{}] unknown type \"{}\"; expected {}", i, kind->str(), kind_choices())});
  }
  switch (schema->kind) {
    case LayerKind::Dense:
      return resolve_dense(*record, i, chain, use);
    case LayerKind::Lif:
      return resolve_lif(*record, i);
    case LayerKind::Conv2d:
      return resolve_conv2d(*record, i, chain, use);
    case LayerKind::Flatten:
      break;
  }
  return resolve_flatten(*record, i);
}

// Reads, verifies and resolves an artifact text: the loader and the checker, which differ only in
// whether the values of the blobs are kept.
std::expected<ResolvedModel, SimError> resolve(std::string_view text, BlobUse use,
                                               bool compare_widths = true) {
  auto artifact = read_artifact(text);
  if (!artifact) return std::unexpected(ArtifactParse{json::fault_text(artifact.error(), text)});
  if (artifact->format_version.str() != kFormatVersion) {
    return std::unexpected(UnsupportedFormatVersion{std::string(artifact->format_version.str()),
                                                    std::string(kFormatVersion),
                                                    std::string(kFirstReadingPackage)});
  }
  if (std::format("{:08x}", artifact->metadata.model_canonical_crc32) !=
      ascii_lower(artifact->metadata.crc32.str())) {
    return std::unexpected(CrcMismatch{});
  }
  ResolvedModel model;
  model.layers.reserve(artifact->model.layers.size());
  Chain chain{.compared = compare_widths, .width = std::nullopt};
  for (std::uint64_t i = 0; i < artifact->model.layers.size(); ++i) {
    auto layer = resolve_layer(artifact->model.layers[i], i, chain, use);
    if (!layer) return std::unexpected(std::move(layer.error()));
    model.layers.push_back(std::move(*layer));
  }
  return model;
}

std::expected<void, SimError> check_shape(std::uint64_t bytes, std::uint64_t declared,
                                          std::uint64_t layer) {
  if (declared > bytes / 4 || bytes != declared * 4) {
    return std::unexpected(WeightShapeMismatch{layer, declared, bytes, bytes / 4});
  }
  return {};
}

}  // namespace

std::expected<Floats, SimError> decode_weights(std::string_view blob_text, std::uint64_t declared,
                                               std::uint64_t layer, std::string_view blob) {
  // Sized from the text, never from the declared count: a huge declaration costs nothing.
  Floats values((base64_max_decoded_size(blob_text.size()) + 3) / 4);
  advise_huge_pages(values.data(), values.size() * sizeof(float));
  const auto decoded = base64_decode_into(blob_text, std::as_writable_bytes(std::span(values)));
  if (!decoded) return std::unexpected(Base64Decode{layer, std::string(blob), decoded.error()});
  const std::uint64_t bytes = *decoded;
  if (auto shaped = check_shape(bytes, declared, layer); !shaped) {
    return std::unexpected(std::move(shaped.error()));
  }
  values.resize(bytes / 4);
  if constexpr (std::endian::native == std::endian::big) {
    for (float& v : values)
      v = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(v)));
  }
  return values;
}

std::expected<void, SimError> check_weights(std::string_view blob_text, std::uint64_t declared,
                                            std::uint64_t layer, std::string_view blob) {
  // A piece of whole quanta decodes into a buffer that stays in the cache. A piece that fails,
  // or that is not the last and decodes short (padding, which only the end may have), sends the
  // whole text to decode_weights, which words every fault.
  constexpr std::size_t kPiece = std::size_t{48} << 10;
  static_assert(kPiece % 4 == 0);
  std::vector<std::byte> scratch(base64_max_decoded_size(kPiece));
  std::uint64_t bytes = 0;
  for (std::size_t at = 0; at < blob_text.size(); at += kPiece) {
    const std::string_view piece = blob_text.substr(at, kPiece);
    const auto decoded = base64_decode_into(piece, scratch);
    const bool last = at + kPiece >= blob_text.size();
    if (!decoded || (!last && *decoded != kPiece / 4 * 3)) {
      return decode_weights(blob_text, declared, layer, blob).transform([](const Floats&) {});
    }
    bytes += *decoded;
  }
  return check_shape(bytes, declared, layer);
}

std::expected<ResolvedModel, SimError> load(std::string_view path) {
  const auto text = read_text_file(path);
  if (!text) return std::unexpected(ArtifactNotFound{std::string(path)});
  return load_from_str(*text);
}

std::expected<ResolvedModel, SimError> load_from_str(std::string_view text) {
  return resolve(text, BlobUse::Keep);
}

std::expected<void, SimError> check(std::string_view path) {
  const auto text = read_text_file(path);
  if (!text) return std::unexpected(ArtifactNotFound{std::string(path)});
  return check_from_str(*text);
}

std::expected<void, SimError> check_from_str(std::string_view text) {
  return outline_from_str(text).transform([](const ResolvedModel&) {});
}

std::expected<ResolvedModel, SimError> outline_from_str(std::string_view text) {
  return resolve(text, BlobUse::CheckOnly);
}

std::expected<ResolvedModel, SimError> layers_as_written_from_str(std::string_view text) {
  return resolve(text, BlobUse::Keep, false);
}

}  // namespace kovarine::sim
