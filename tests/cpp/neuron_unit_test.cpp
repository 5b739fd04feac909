#include "sim/units/neuron_unit.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "sim/evaluate.hpp"

namespace kovarine::sim {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Bit-for-bit equality that treats every NaN alike.
void expect_same_bits(float got, float want, const char* what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
        << what << ": got " << got << ", want " << want;
  }
}

// A layer's outputs, potentials and currents at every step of one sample.
struct Trace {
  std::vector<std::vector<float>> out, v, i;
};

Trace trace(std::unique_ptr<LayerUnit> unit, const std::vector<std::vector<float>>& rows,
            std::size_t width) {
  const bool current = unit->records(Recordable::Current);
  std::vector<std::unique_ptr<LayerUnit>> units;
  units.push_back(std::move(unit));
  const Network network(std::move(units));
  SpikeBatch batch;
  for (const auto& row : rows) {
    for (const float x : row) batch.push(x);
    batch.end_row();
  }
  batch.end_sample();
  std::vector<float> v(rows.size() * width), i(rows.size() * width);
  Recording recording;
  recording.states.resize(1);
  recording.states[0][0] = RowSink{v.data(), rows.size(), width, false};
  if (current) recording.states[0][1] = RowSink{i.data(), rows.size(), width, false};
  const SampleResult result = evaluate_sample(network, batch, 0, &recording);
  Trace trace;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    const auto row = result.output.row(t);
    trace.out.emplace_back(row.begin(), row.end());
    trace.v.emplace_back(v.begin() + t * width, v.begin() + (t + 1) * width);
    trace.i.emplace_back(i.begin() + t * width, i.begin() + (t + 1) * width);
  }
  return trace;
}

LifLayer lif(float alpha, float threshold, ResetMode reset, std::optional<float> alpha_syn = {}) {
  return LifLayer{.alpha_syn = alpha_syn, .threshold = threshold, .alpha = alpha, .reset = reset};
}

// The same layer as a member of the family with one neuron that starts at (v0, i0): the
// general loop, which must compute the m2-draft LIF update as the kernels' loop does.
NeuronParameters family_member(const LifLayer& layer, float v0, float i0) {
  NeuronParameters p;
  p.size = 1;
  p.synapse = layer.alpha_syn ? Synapse::DecayAdd : Synapse::None;
  p.rounding = Rounding::Fused;
  p.fire = Fire::AtOrAbove;
  p.reset = layer.reset == ResetMode::Subtract ? Reset::Subtract : Reset::ZeroByProduct;
  p.decay = {layer.alpha};
  if (layer.alpha_syn) p.syn_decay = {*layer.alpha_syn};
  p.threshold = {layer.threshold};
  p.subtract = {layer.threshold};
  p.v_init = {v0};
  p.i_init = {i0};
  return p;
}

// One neuron from a given potential (and current), one step: the spike and what is stored.
struct StepCase {
  const char* name;
  LifLayer params;
  float v0, i0, x;
  float spike, v1, i1;
};

class LifStep : public testing::TestWithParam<StepCase> {};

TEST_P(LifStep, IsBitExact) {
  const StepCase& c = GetParam();
  const Trace t =
      trace(std::make_unique<NeuronUnit>(family_member(c.params, c.v0, c.i0)), {{c.x}}, 1);
  ASSERT_EQ(t.out[0].size(), 1u);
  expect_same_bits(t.out[0][0], c.spike, "spike");
  expect_same_bits(t.v[0][0], c.v1, "v_mem");
  if (c.params.alpha_syn) expect_same_bits(t.i[0][0], c.i1, "i_syn");
}

// fma(0.95f, 0.3f, 0.1f) differs in its last bit from 0.95f * 0.3f + 0.1f rounded twice.
const float kFused = std::fma(0.95f, 0.3f, 0.1f);

TEST(LifStep, FusedCaseDiscriminates) {
  volatile float alpha = 0.95f, v = 0.3f, x = 0.1f;
  EXPECT_NE(kFused, alpha * v + x);
}

INSTANTIATE_TEST_SUITE_P(
    Dynamics, LifStep,
    testing::Values(
        StepCase{"subtract_from_rest", lif(0.5f, 1.0f, ResetMode::Subtract), 0, 0, 1.0f, 1, 0, 0},
        StepCase{"twice_threshold_keeps_threshold", lif(1.0f, 1.0f, ResetMode::Subtract), 2.0f, 0,
                 0.0f, 1, 1.0f, 0},
        StepCase{"below_threshold_leaks", lif(0.5f, 1.0f, ResetMode::Subtract), 1.5f, 0, 0.2f, 0,
                 0.95f, 0},
        StepCase{"threshold_zero_fires_at_rest", lif(0.9f, 0.0f, ResetMode::Subtract), 0, 0, 0, 1,
                 0, 0},
        StepCase{"zero_reset_at_rest", lif(0.9f, 0.0f, ResetMode::Zero), 0, 0, 0, 1, 0, 0},
        StepCase{"zero_reset_keeps_negative_sign", lif(1.0f, -1.0f, ResetMode::Zero), -0.5f, 0,
                 -0.25f, 1, -0.0f, 0},
        StepCase{"infinite_potential_becomes_nan", lif(1.0f, 1.0f, ResetMode::Zero), kInf, 0, 0, 1,
                 kNaN, 0},
        StepCase{"nan_never_fires", lif(1.0f, 1.0f, ResetMode::Subtract), kNaN, 0, 5.0f, 0, kNaN,
                 0},
        StepCase{"nan_input", lif(1.0f, -5.0f, ResetMode::Subtract), 0, 0, kNaN, 0, kNaN, 0},
        StepCase{"nan_threshold_never_fires", lif(1.0f, kNaN, ResetMode::Subtract), 3.0f, 0, 0, 0,
                 kNaN, 0},
        StepCase{"alpha_one_integrates", lif(1.0f, 10.0f, ResetMode::Subtract), 2.5f, 0, 0.5f, 0,
                 3.0f, 0},
        StepCase{"integrate_is_fused", lif(0.95f, 100.0f, ResetMode::Subtract), 0.3f, 0, 0.1f, 0,
                 kFused, 0},
        StepCase{"synaptic_current_reaches_membrane_same_step",
                 lif(0.9f, 1.0f, ResetMode::Subtract, 0.5f), 0, 0, 1.0f, 1, 0, 1.0f},
        StepCase{"synaptic_current_decays", lif(0.5f, 1.0f, ResetMode::Subtract, 0.5f), 0.25f, 1.0f,
                 0, 0, 0.625f, 0.5f},
        StepCase{"synaptic_integrate_is_fused", lif(1.0f, 100.0f, ResetMode::Subtract, 0.95f), 0,
                 0.3f, 0.1f, 0, kFused, kFused}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(LifStep, SpikesEveryStepFromRestUnderSubtract) {
  const Trace t = trace(std::make_unique<NeuronUnit>(lif(0.5f, 1.0f, ResetMode::Subtract)),
                        std::vector<std::vector<float>>(5, {1.0f}), 1);
  for (int step = 0; step < 5; ++step) {
    EXPECT_EQ(t.out[step], std::vector<float>{1.0f}) << step;
    EXPECT_EQ(t.v[step][0], 0.0f) << step;
  }
}

TEST(LifStep, AnArtifactsLayerTakesItsWidthFromItsFirstInput) {
  // Three neurons (the first row's width); later rows update only as many as they reach.
  const Trace t = trace(std::make_unique<NeuronUnit>(lif(1.0f, 10.0f, ResetMode::Subtract, 1.0f)),
                        {{0.0f, 0.0f, 0.0f}, {1.0f, 2.0f}, {1.0f, 1.0f, 1.0f, 99.0f}}, 3);
  EXPECT_EQ(t.out[1].size(), 2u);
  EXPECT_EQ(t.v[1], (std::vector<float>{1.0f, 2.0f, 0.0f}));
  EXPECT_EQ(t.out[2].size(), 3u);
  EXPECT_EQ(t.v[2], (std::vector<float>{3.0f, 5.0f, 1.0f}));
  const Trace empty =
      trace(std::make_unique<NeuronUnit>(lif(1.0f, 10.0f, ResetMode::Subtract)), {{}, {1.0f}}, 1);
  EXPECT_TRUE(empty.out[1].empty());
}

}  // namespace
}  // namespace kovarine::sim
