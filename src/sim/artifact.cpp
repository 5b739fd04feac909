#include "sim/artifact.hpp"

#include <array>

#include "common/json_convert.hpp"
#include "common/json_reader.hpp"
#include "common/json_record.hpp"

namespace kovarine::sim {
namespace {

using json::FieldRule;
using json::Reader;
using json::Value;

constexpr std::array<std::string_view, 5> kArtifactFields = {"format_version", "kovarine_version",
                                                             "target", "model", "metadata"};
constexpr std::array<std::string_view, 1> kModelFields = {"layers"};
constexpr std::array<std::string_view, 3> kMetadataFields = {"compiled_at", "model_canonical",
                                                             "crc32"};

bool read_model(Reader& r, KvrModel& model) {
  return json::read_record(r, {"KvrModel", kModelFields}, [&](std::size_t) {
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

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> usize_pair(const Value& v) {
  return json::to_usize_pair(v, "fewer elements in array");
}

// `record` is the object the rules store into; it is copied out once they have run.
template <class Record, std::size_t N>
std::expected<Record, std::string> build(const Value::Object& layer, const Record& record,
                                         const std::array<FieldRule, N>& rules) {
  if (auto built = json::bind_object(layer, rules, json::Duplicates::LastWins); !built) {
    return std::unexpected(std::move(built.error()));
  }
  return record;
}

}  // namespace

std::expected<KvrArtifact, std::string> read_artifact(std::string_view text) {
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
  if (!ok || !r.finish()) return std::unexpected(r.fault());
  return artifact;
}

std::expected<DenseRaw, std::string> dense_raw(const Value::Object& layer) {
  DenseRaw raw;
  return build(layer, raw,
               std::array{json::required("in_features", raw.in_features, json::to_usize),
                          json::required("out_features", raw.out_features, json::to_usize),
                          json::required("weights_b64", raw.weights_b64, json::to_text),
                          json::optional("bias_b64", raw.bias_b64, json::to_text)});
}

std::expected<LifRaw, std::string> lif_raw(const Value::Object& layer) {
  LifRaw raw;
  return build(layer, raw,
               std::array{json::required("threshold", raw.threshold, json::to_f32),
                          json::required("alpha", raw.alpha, json::to_f32),
                          json::optional("alpha_syn", raw.alpha_syn, json::to_f32),
                          json::required("reset", raw.reset, json::to_text)});
}

std::expected<Conv2dRaw, std::string> conv2d_raw(const Value::Object& layer) {
  Conv2dRaw raw;
  return build(layer, raw,
               std::array{json::required("in_channels", raw.in_channels, json::to_usize),
                          json::required("out_channels", raw.out_channels, json::to_usize),
                          json::required("kernel_h", raw.kernel_h, json::to_usize),
                          json::required("kernel_w", raw.kernel_w, json::to_usize),
                          json::required("stride", raw.stride, usize_pair),
                          json::required("padding", raw.padding, usize_pair),
                          json::required("weights_b64", raw.weights_b64, json::to_text),
                          json::optional("bias_b64", raw.bias_b64, json::to_text)});
}

std::expected<FlattenRaw, std::string> flatten_raw(const Value::Object& layer) {
  FlattenRaw raw;
  return build(layer, raw,
               std::array{json::required("start_dim", raw.start_dim, json::to_i32),
                          json::required("end_dim", raw.end_dim, json::to_i32)});
}

}  // namespace kovarine::sim
