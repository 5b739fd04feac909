// Every instruction-set variant of the simulator, with its zero-skipping dense path, against a
// literal implementation of the rules, bit for bit, on inputs full of special values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "sim/driver.hpp"
#include "sim/evaluate.hpp"

namespace kovarine::sim {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Rows = std::vector<std::vector<float>>;

// One sample through the model, straight from the rules: dense sums from -0.0 in input order,
// then the bias or +0.0; LIF with fused integrate, >= firing and formula resets.
Rows literal(const ResolvedModel& model, const Rows& input) {
  std::vector<std::vector<float>> v(model.layers.size()), i(model.layers.size());
  std::vector<bool> started(model.layers.size(), false);
  Rows out;
  for (const auto& row : input) {
    std::vector<float> a = row;
    for (std::size_t p = 0; p < model.layers.size(); ++p) {
      if (const auto* d = std::get_if<DenseLayer>(&model.layers[p])) {
        std::vector<float> r(d->out_features);
        for (std::size_t j = 0; j < d->out_features; ++j) {
          float sum = -0.0f;
          for (std::size_t k = 0; k < std::min<std::size_t>(a.size(), d->in_features); ++k) {
            const float product = d->weights[j * d->in_features + k] * a[k];
            sum = sum + product;
          }
          r[j] = sum + (d->bias ? (*d->bias)[j] : 0.0f);
        }
        a = r;
      } else if (const auto* l = std::get_if<LifLayer>(&model.layers[p])) {
        if (!started[p]) {
          v[p].assign(a.size(), 0.0f);
          if (l->alpha_syn) i[p].assign(a.size(), 0.0f);
          started[p] = true;
        }
        const std::size_t m = std::min(a.size(), v[p].size());
        std::vector<float> s(m);
        for (std::size_t k = 0; k < m; ++k) {
          float input = a[k];
          if (l->alpha_syn) input = i[p][k] = std::fma(*l->alpha_syn, i[p][k], a[k]);
          float vk = std::fma(l->alpha, v[p][k], input);
          s[k] = vk >= l->threshold ? 1.0f : 0.0f;
          if (l->reset == ResetMode::Subtract) {
            const float drop = l->threshold * s[k];
            vk = vk - drop;
          } else {
            vk = vk * (1.0f - s[k]);
          }
          v[p][k] = vk;
        }
        a = s;
      }
    }
    out.push_back(a);
  }
  return out;
}

float special(std::mt19937& rng, std::initializer_list<float> specials, float lo, float hi) {
  std::uniform_real_distribution<float> value(lo, hi);
  std::uniform_int_distribution<std::size_t> pick(0, specials.size() * 4);
  const std::size_t k = pick(rng);
  return k < specials.size() ? *(specials.begin() + k) : value(rng);
}

ResolvedModel random_model(std::mt19937& rng, bool with_specials) {
  // Widths on both sides of every register block size (up to 256 outputs per block).
  std::uniform_int_distribution<std::size_t> narrow(1, 150), wide(250, 300);
  const auto width = [&](std::mt19937& g) { return g() % 4 == 0 ? wide(g) : narrow(g); };
  std::size_t n = width(rng);
  ResolvedModel model;
  for (int layer = 0; layer < 2; ++layer) {
    DenseLayer d;
    d.in_features = n;
    d.out_features = width(rng);
    for (std::size_t w = 0; w < d.in_features * d.out_features; ++w) {
      d.weights.push_back(with_specials ? special(rng, {kInf, -kInf, kNaN, 0.0f, -0.0f}, -1, 1)
                                        : special(rng, {0.0f, -0.0f}, -1, 1));
    }
    if (rng() % 2) {
      d.bias.emplace();
      for (std::size_t j = 0; j < d.out_features; ++j) {
        d.bias->push_back(special(rng, {-0.0f, 0.0f}, -0.5, 0.5));
      }
    }
    n = d.out_features;
    model.layers.push_back(std::move(d));
    LifLayer l;
    l.alpha = std::uniform_real_distribution<float>(0.5f, 1.0f)(rng);
    l.threshold = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    l.reset = rng() % 2 ? ResetMode::Subtract : ResetMode::Zero;
    if (rng() % 2) l.alpha_syn = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    model.layers.push_back(l);
  }
  return model;
}

void expect_same_bits(const SampleOutput& got, const Rows& want, const std::string& what) {
  ASSERT_EQ(got.rows(), want.size()) << what;
  for (std::size_t t = 0; t < want.size(); ++t) {
    const auto row = got.row(t);
    ASSERT_EQ(row.size(), want[t].size()) << what;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (std::isnan(want[t][k])) {
        EXPECT_TRUE(std::isnan(row[k])) << what << " t=" << t << " k=" << k;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(row[k]), std::bit_cast<std::uint32_t>(want[t][k]))
            << what << " t=" << t << " k=" << k << ": " << row[k] << " vs " << want[t][k];
      }
    }
  }
}

// The values of an input row: spike trains (0.0 and 1.0 only), values full of specials, or
// either at random, row by row (rows of one block then take different paths of the dense
// kernel); ragged rows are also shorter or longer than the layer's inputs.
enum class Inputs { Spikes, Specials, Mixed, Ragged };

struct VariantCase {
  const char* name;
  Inputs inputs;
  int steps;  // past one block of steps, blocks follow one another
  int trials;
};

class EveryVariant : public testing::TestWithParam<VariantCase> {};

TEST_P(EveryVariant, MatchesTheLiteralRules) {
  const VariantCase& c = GetParam();
  std::mt19937 rng(20261215);
  EXPECT_GE(supported_kernels().size(), 1u);
  for (int trial = 0; trial < c.trials; ++trial) {
    const bool specials = trial % 2 == 1;
    const ResolvedModel model = random_model(rng, specials);
    const std::size_t width = std::get<DenseLayer>(model.layers[0]).in_features;
    SpikeBatch batch;
    Rows rows;
    std::bernoulli_distribution spike(0.2);
    for (int t = 0; t < c.steps; ++t) {
      const bool spikes = c.inputs == Inputs::Spikes || (c.inputs == Inputs::Mixed && rng() % 2);
      const std::size_t length =
          c.inputs == Inputs::Ragged ? width / 2 + rng() % (width / 2 + 4) : width;
      std::vector<float> row;
      for (std::size_t k = 0; k < length; ++k) {
        row.push_back(
            spikes ? (spike(rng) ? 1.0f : 0.0f)
                   : special(rng, {0.0f, -0.0f, 1.0f, 1.0f, 1.0f, 0.5f, kNaN, kInf, -kInf}, -2, 2));
      }
      for (const float v : row) batch.push(v);
      batch.end_row();
      rows.push_back(row);
    }
    batch.end_sample();
    const Rows want = literal(model, rows);
    for (const Kernels& kernels : supported_kernels()) {
      const Network network(model, kernels);
      expect_same_bits(evaluate_sample(network, batch, 0).output, want,
                       std::string(kernels.name) + " trial " + std::to_string(trial));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, EveryVariant,
    testing::Values(VariantCase{"specials", Inputs::Specials, 12, 200},
                    VariantCase{"spikes_over_many_blocks", Inputs::Spikes, 150, 30},
                    VariantCase{"mixed_rows_over_many_blocks", Inputs::Mixed, 70, 30},
                    VariantCase{"ragged_rows_over_many_blocks", Inputs::Ragged, 70, 30}),
    [](const testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

TEST(Kernels, ZeroSkippingKeepsTheSignOfAnAllZeroSum) {
  // -0.0 bias: skipping the +0.0 product of a zero input would leave -0.0 + -0.0 = -0.0 where
  // the full sum gives +0.0; the layer must not skip.
  DenseLayer d;
  d.in_features = 2;
  d.out_features = 1;
  d.weights = {1.0f, -1.0f};
  d.bias = Floats{-0.0f};
  const ResolvedModel model{{d}};
  SpikeBatch batch;
  batch.push(0.0f);
  batch.push(-0.0f);
  batch.end_row();
  batch.end_sample();
  for (const Kernels& kernels : supported_kernels()) {
    const auto out = evaluate_sample(Network(model, kernels), batch, 0).output;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out.row(0)[0]), std::bit_cast<std::uint32_t>(0.0f))
        << kernels.name;
  }
}

// Found by fuzzing: a signalling-NaN weight times a NaN input. Which of the two NaNs the product
// keeps is the instruction order's choice, which differs between variants; every variant gives a
// NaN, and a run gives its own variant's bits at every thread count.
TEST(Kernels, NaNTimesNaNIsANaNAndRunsAgreeWithTheirVariant) {
  DenseLayer d;
  d.in_features = 1;
  d.out_features = 1;
  d.weights = {std::bit_cast<float>(0x7f800008u)};
  const ResolvedModel model{{d}};
  for (const float input : {kNaN, -kNaN, 0.0f, 1.0f}) {
    SpikeBatch batch;
    batch.push(input);
    batch.end_row();
    batch.end_sample();
    const float best = evaluate_sample(Network(model), batch, 0).output.row(0)[0];
    EXPECT_TRUE(std::isnan(best));
    for (const Kernels& kernels : supported_kernels()) {
      EXPECT_TRUE(std::isnan(evaluate_sample(Network(model, kernels), batch, 0).output.row(0)[0]))
          << kernels.name << " on " << input;
    }
    for (const std::uint64_t threads : {1u, 2u}) {
      const auto output = run(model, batch, threads);
      ASSERT_TRUE(output.has_value());
      EXPECT_EQ(std::bit_cast<std::uint32_t>(output->spikes[0].row(0)[0]),
                std::bit_cast<std::uint32_t>(best))
          << threads << " threads on " << input;
    }
  }
}

TEST(Kernels, GatherFoldFollowsItsRuleBitForBitOnEveryVariant) {
  std::mt19937 rng(20270103);
  const float payload = std::bit_cast<float>(0x7FC01234u);  // a NaN whose bits must pass
  for (const Fold fold : {Fold::Plus, Fold::Sum, Fold::Max}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 40u}) {
      std::vector<float> in(64);
      for (float& v : in) v = special(rng, {kInf, -kInf, payload, 0.0f, -0.0f, 1.0f}, -2, 2);
      std::vector<std::uint32_t> index(n);
      for (auto& i : index) i = static_cast<std::uint32_t>(rng() % in.size());
      std::vector<float> start(n);
      for (float& v : start) v = special(rng, {-kInf, kNaN, 0.0f, -0.0f}, -2, 2);
      const float addend = special(rng, {0.0f, -0.0f}, -1, 1);
      std::vector<float> want = start;
      for (std::size_t k = 0; k < n; ++k) {
        const float v = in[index[k]];
        if (fold == Fold::Plus) want[k] = v + addend;
        if (fold == Fold::Sum) want[k] = want[k] + v;
        if (fold == Fold::Max && (v > want[k] || std::isnan(v))) want[k] = v;
      }
      for (const Kernels& kernels : supported_kernels()) {
        std::vector<float> got = start;
        kernels.gather_fold(got.data(), in.data(), index.data(), n, fold, addend);
        for (std::size_t k = 0; k < n; ++k) {
          // Sums of two NaNs are a NaN; which one is the hardware's choice.
          if (fold != Fold::Max && std::isnan(want[k])) {
            EXPECT_TRUE(std::isnan(got[k])) << kernels.name;
          } else {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want[k]))
                << kernels.name << " fold " << static_cast<int>(fold) << " n " << n << " k " << k;
          }
        }
      }
    }
  }
}

TEST(Kernels, ListBytesListsEveryNonZeroByteInOrderOnEveryVariant) {
  std::mt19937 rng(20270103);
  for (const double density : {0.0, 0.05, 0.5, 1.0}) {
    std::bernoulli_distribution set(density);
    for (std::size_t n = 0; n <= 200; n += n < 132 ? 1 : 17) {
      std::vector<std::uint8_t> bytes(n);
      for (auto& b : bytes) b = set(rng) ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
      std::vector<std::uint32_t> want;
      for (std::size_t k = 0; k < n; ++k) {
        if (bytes[k] != 0) want.push_back(static_cast<std::uint32_t>(k));
      }
      for (const Kernels& kernels : supported_kernels()) {
        std::vector<std::uint32_t> got(n + kScanSlack);
        got.resize(kernels.list_bytes(bytes.data(), n, got.data()));
        EXPECT_EQ(got, want) << kernels.name << " n " << n << " density " << density;
      }
    }
  }
}

}  // namespace
}  // namespace kovarine::sim
