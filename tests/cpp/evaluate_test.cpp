#include "sim/evaluate.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <bit>
#include <cmath>
#include <vector>

#include "sim/driver.hpp"

namespace kovarine::sim {
namespace {

using Rows = std::vector<std::vector<float>>;

SpikeBatch batch_of(const std::vector<Rows>& samples) {
  SpikeBatch batch;
  for (const Rows& rows : samples) {
    for (const auto& row : rows) {
      for (const float v : row) batch.push(v);
      batch.end_row();
    }
    batch.end_sample();
  }
  return batch;
}

Rows rows_of(const SampleOutput& output) {
  Rows rows;
  for (std::size_t t = 0; t < output.rows(); ++t) {
    const auto row = output.row(t);
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

DenseLayer dense(std::size_t in, std::size_t out, std::vector<float> weights,
                 std::optional<std::vector<float>> bias = {}) {
  DenseLayer d;
  d.in_features = in;
  d.out_features = out;
  d.weights.assign(weights.begin(), weights.end());
  if (bias) d.bias.emplace(bias->begin(), bias->end());
  return d;
}

LifLayer lif(float threshold, ResetMode reset = ResetMode::Subtract) {
  return LifLayer{.alpha_syn = {}, .threshold = threshold, .alpha = 1.0f, .reset = reset};
}

SampleResult evaluate(const ResolvedModel& model, const Rows& sample) {
  const SpikeBatch batch = batch_of({sample});
  return evaluate_sample(Network(model), batch, 0);
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(DenseLayer, SumsStrictlyLeftToRightThenAddsBias) {
  // (1e8 + 1) - 1e8 is 0 in binary32 when summed in order; any other order gives 1.
  const ResolvedModel model{{dense(3, 1, {1e8f, 1.0f, -1e8f})}};
  EXPECT_EQ(rows_of(evaluate(model, {{1.0f, 1.0f, 1.0f}}).output), (Rows{{0.0f}}));
  const ResolvedModel with_bias{{dense(3, 1, {1e8f, 1.0f, -1e8f}, std::vector<float>{0.25f})}};
  EXPECT_EQ(rows_of(evaluate(with_bias, {{1.0f, 1.0f, 1.0f}}).output), (Rows{{0.25f}}));
}

TEST(DenseLayer, SignedZeros) {
  // Products of -0.0: the sum from -0.0 stays -0.0; adding the missing bias (+0.0) gives +0.0,
  // adding a bias of -0.0 keeps -0.0.
  const auto out = [](std::optional<std::vector<float>> bias) {
    const ResolvedModel model{{dense(2, 1, {-1.0f, 2.0f}, std::move(bias))}};
    return evaluate(model, {{0.0f, -0.0f}}).output.row(0)[0];
  };
  EXPECT_EQ(bits(out(std::nullopt)), bits(0.0f));
  EXPECT_EQ(bits(out(std::vector<float>{-0.0f})), bits(-0.0f));
}

TEST(DenseLayer, ShortAndLongInputsAndActiveCount) {
  const ResolvedModel model{{dense(2, 3, {1, 2, 3, 4, 5, 6})}};
  // Longer: the extra value is not multiplied but counts as active. 0.5 is not active.
  const SampleResult longer = evaluate(model, {{1.0f, 0.5f, 0.75f}});
  EXPECT_EQ(rows_of(longer.output), (Rows{{2.0f, 5.0f, 8.0f}}));
  EXPECT_EQ(longer.stats.synaptic_ops, 2u * 3u);
  // Shorter: the missing terms are absent.
  const SampleResult shorter = evaluate(model, {{2.0f}, {1.0f, 0.0f}});
  EXPECT_EQ(rows_of(shorter.output), (Rows{{2.0f, 6.0f, 10.0f}, {1.0f, 3.0f, 5.0f}}));
  EXPECT_EQ(shorter.stats.synaptic_ops, 3u + 3u);
  EXPECT_EQ(shorter.stats.total_spikes, 0u);
}

TEST(Evaluation, LayersInOrderWithinOneStep) {
  // Dense -> LIF -> LIF: the second LIF receives the first's spikes in the same step and both
  // count; flatten and conv2d pass the vector on unchanged.
  Conv2dLayer conv;
  const ResolvedModel model{{FlattenLayer{}, dense(2, 2, {1, 0, 0, 1}), conv, lif(1.0f),
                             FlattenLayer{}, lif(0.5f, ResetMode::Zero)}};
  const SampleResult r = evaluate(model, {{1.0f, 0.0f}, {0.0f, 0.0f}, {0.5f, 1.6f}});
  EXPECT_EQ(rows_of(r.output), (Rows{{1, 0}, {0, 0}, {0, 1}}));
  EXPECT_EQ(r.stats.total_spikes, 2u + 2u);
  EXPECT_EQ(r.stats.synaptic_ops, 2u + 0u + 2u);
}

TEST(Evaluation, EdgeShapes) {
  const ResolvedModel empty{};
  const Rows ragged{{1.0f, 2.0f}, {}, {3.0f}};
  const SampleResult copied = evaluate(empty, ragged);
  EXPECT_EQ(rows_of(copied.output), ragged);
  EXPECT_EQ(copied.stats.total_spikes + copied.stats.synaptic_ops, 0u);

  const ResolvedModel model{{dense(1, 1, {1}), lif(0.0f)}};
  const SampleResult none = evaluate(model, {});
  EXPECT_EQ(none.output.rows(), 0u);
  EXPECT_EQ(none.stats.total_spikes, 0u);
}

TEST(Evaluation, LifWidthFixedAtFirstStep) {
  const ResolvedModel model{{lif(0.5f)}};
  const SampleResult r = evaluate(model, {{1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, {1.0f}});
  EXPECT_EQ(rows_of(r.output), (Rows{{1, 1}, {1, 1}, {1}}));
}

// A thread keeps its rows and scratch from one sample to the next, but not a wide model's: an
// idle pool thread must not hold them.
TEST(Evaluation, ShelfKeepsNoWideScratchBetweenSamples) {
  const auto allocated = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t wide = std::size_t{1} << 20;  // two rows of 4 MiB: dense, then LIF
  const ResolvedModel model{{dense(1, wide, std::vector<float>(wide, 1.0f)), lif(0.5f)}};
  const Network network(model);
  const SpikeBatch batch = batch_of({{{1.0f}}});
  ScratchShelf shelf;
  const std::size_t before = allocated();
  const SampleResult result = evaluate_sample(network, batch, 0, nullptr, 1, &shelf);
  ASSERT_EQ(result.output.rows(), 1u);
  // (Under a sanitizer's allocator the C library counts nothing, and this holds trivially.)
  const std::size_t output = result.output.values.capacity() * sizeof(float) +
                             result.output.row_starts.capacity() * sizeof(std::size_t);
  EXPECT_LT(allocated(), before + output + (std::size_t{1} << 20));
}

TEST(Driver, ChecksEveryRowBeforeEvaluating) {
  const ResolvedModel model{{lif(1.0f), FlattenLayer{}, dense(4, 1, {1, 1, 1, 1})}};
  const SpikeBatch batch = batch_of({{{0, 0, 0, 0}}, {{0, 0, 0, 0}, {0, 0, 0}}});
  const auto result = run(model, batch, 1);
  ASSERT_FALSE(result);
  const auto* error = std::get_if<SimError>(&result.error());
  ASSERT_NE(error, nullptr);
  const auto* mismatch = std::get_if<InputDimensionMismatch>(error);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->expected, 4u);
  EXPECT_EQ(mismatch->got, 3u);
}

TEST(Driver, EmptyBatchAndModelsWithoutWeightedLayers) {
  const ResolvedModel model{{dense(4, 1, {1, 1, 1, 1})}};
  const auto empty = run(model, SpikeBatch{}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->spikes.empty());
  EXPECT_EQ(empty->stats.wall_secs, 0.0);

  const ResolvedModel unchecked{{lif(0.5f), FlattenLayer{}}};
  const auto ragged = run(unchecked, batch_of({{{1.0f}, {1.0f, 1.0f}}, {}}), 2);
  ASSERT_TRUE(ragged);
  EXPECT_EQ(rows_of(ragged->spikes[0]), (Rows{{1}, {1}}));
  EXPECT_EQ(ragged->spikes[1].rows(), 0u);
  EXPECT_EQ(ragged->stats.total_spikes, 2u);
}

TEST(Driver, RefusesPoolsItCannotStart) {
  const ResolvedModel model{};
  const SpikeBatch batch = batch_of({{{1.0f}}});
  for (const std::uint64_t threads :
       {kMaxWorkers + 1, std::uint64_t{1'000'000'000'000}, ~std::uint64_t{0}}) {
    const auto result = run(model, batch, threads);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<SimulatorLimit>(result.error()));
  }
}

}  // namespace
}  // namespace kovarine::sim
