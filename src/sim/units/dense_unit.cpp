#include "sim/units/dense_unit.hpp"

#include <algorithm>
#include <cmath>
#include <format>

#include "common/saturating.hpp"

namespace kovarine::sim {
namespace {

// A dense layer whose weights decoded to nothing (in_features 0) may still declare any number
// of outputs; every step would allocate them. Wider layers are refused before anything runs.
constexpr std::uint64_t kMaxWidth = std::uint64_t{1} << 28;  // 1 GiB of binary32 per vector

std::size_t count_active(std::span<const float> values) {
  // Above 0.5 counts as active; a NaN does not.
  return static_cast<std::size_t>(std::ranges::count_if(values, [](float v) { return v > 0.5f; }));
}

}  // namespace

DenseUnit::DenseUnit(std::span<const float> weights, std::optional<std::span<const float>> bias,
                     std::uint64_t inputs, std::uint64_t outputs)
    : weights_(weights), bias_(bias), inputs_(inputs), outputs_(outputs) {}

DenseUnit::DenseUnit(Floats weights, std::optional<Floats> bias, std::uint64_t inputs,
                     std::uint64_t outputs)
    : owned_weights_(std::move(weights)),
      owned_bias_(std::move(bias)),
      weights_(owned_weights_),
      inputs_(inputs),
      outputs_(outputs) {
  if (owned_bias_) bias_ = std::span<const float>(*owned_bias_);
}

void DenseUnit::prepare() {
  const std::size_t inputs = inputs_;
  const std::size_t outputs = outputs_;
  const std::span<const float> weights = weights_;
  const std::optional<std::span<const float>> bias = bias_;
  const std::size_t stride = column_stride(outputs);
  // Room to align the first column.
  const std::size_t slack = kColumnAlignment / sizeof(float);
  by_input_.assign(inputs * stride + slack, 0.0f);
  float* const columns = by_input_.data() + first_column();
  for (std::size_t j = 0; j < outputs; ++j) {
    for (std::size_t k = 0; k < inputs; ++k) columns[k * stride + j] = weights[j * inputs + k];
  }
  const bool finite = std::ranges::all_of(weights, [](float w) { return std::isfinite(w); });
  const bool negative_zero_bias =
      bias && std::ranges::any_of(*bias, [](float b) { return b == 0.0f && std::signbit(b); });
  skip_zero_inputs_ = finite && !negative_zero_bias;
}

DenseWeights DenseUnit::kernel_weights() const {
  return {by_input_.data() + first_column(), column_stride(outputs_), outputs_,
          bias_ ? bias_->data() : nullptr};
}

std::size_t DenseUnit::first_column() const {
  const auto address = reinterpret_cast<std::uintptr_t>(by_input_.data());
  return (kColumnAlignment - address % kColumnAlignment) % kColumnAlignment / sizeof(float);
}

std::string DenseUnit::summary() const {
  return std::format("Dense({}\u2192{})", inputs_, outputs_);
}

LayerDescription DenseUnit::describe() const {
  return {"dense",
          {{"in_features", inputs_},
           {"out_features", outputs_},
           {"weights", weights_},
           {"bias", bias_ ? FieldValue::Value(*bias_) : FieldValue::Value()}}};
}

std::optional<std::string> DenseUnit::beyond_limits(std::size_t position) const {
  if (outputs_ <= kMaxWidth) return std::nullopt;
  return std::format("cannot simulate layer {}: {} outputs per step, at most {} are supported",
                     position, outputs_, kMaxWidth);
}

std::uint64_t DenseUnit::sum_rows(std::span<const std::span<const float>> in,
                                  std::span<std::vector<float>> out, const Kernels& kernels,
                                  BlockScratch& scratch, std::span<const std::byte> ahead,
                                  std::span<const std::span<const std::uint32_t>> positions) const {
  const std::size_t room = inputs_ + kScanSlack;  // the scan may write past its last position
  if (scratch.positions.size() < in.size() * room) scratch.positions.resize(in.size() * room);
  scratch.listed.resize(in.size());
  std::size_t active = 0;
  for (std::size_t r = 0; r < in.size(); ++r) {
    const std::span<const float> a = in[r];
    if (!positions.empty()) {
      // What the scan would list for these spikes, without reading the row.
      std::uint32_t* const listed = scratch.positions.data() + r * room;
      std::ranges::copy(positions[r], listed);
      listed[positions[r].size()] = kEndOfList;
      active += positions[r].size();
      out[r].resize(outputs_);
      scratch.listed[r] = {listed, positions[r].size(), true, a.data(), out[r].data()};
      continue;
    }
    const std::size_t inputs = std::min<std::size_t>(a.size(), inputs_);
    std::uint32_t* const listed = scratch.positions.data() + r * room;
    // Inputs of +-0.0 are left out where that changes no bit (spike inputs are mostly zeros).
    const Scan scan = kernels.scan_inputs(a.data(), inputs, !skip_zero_inputs_, listed);
    active += scan.active + count_active(a.subspan(inputs));
    listed[scan.listed] = kEndOfList;
    out[r].resize(outputs_);
    scratch.listed[r] = {listed, scan.listed, scan.ones, a.data(), out[r].data()};
  }
  kernels.dense_rows(kernel_weights(), scratch.listed.data(), in.size(), ahead);
  return std::uint64_t{active} * outputs_;
}

void DenseUnit::run(LayerState*, Block& block) const {
  block.stats.synaptic_ops += sum_rows(block.in, std::span(block.out).first(block.in.size()),
                                       block.kernels, block.scratch, block.ahead, block.positions);
}

std::uint64_t DenseUnit::step_cost(LayerShape) const {
  return saturating_add(saturating_mul(inputs_, outputs_), outputs_);
}

std::uint64_t DenseUnit::sample_bytes(LayerShape, std::uint64_t block) const {
  return saturating_product({block, outputs_, sizeof(float)});
}

std::uint64_t DenseUnit::scratch_bytes(LayerShape, std::uint64_t block) const {
  return saturating_product({block, saturating_add(inputs_, kScanSlack), sizeof(std::uint32_t)});
}

std::uint64_t DenseUnit::prepared_bytes() const {
  // Widths beyond 2^60 would overflow column_stride; the product saturates for them anyway.
  const std::uint64_t stride =
      outputs_ < (std::uint64_t{1} << 60) ? column_stride(outputs_) : outputs_;
  return saturating_mul(
      saturating_add(saturating_mul(inputs_, stride), kColumnAlignment / sizeof(float)),
      sizeof(float));
}

}  // namespace kovarine::sim
