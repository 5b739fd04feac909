#include "sim/lif.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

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

LifLayer layer(float alpha, float threshold, ResetMode reset, std::optional<float> alpha_syn = {}) {
  return LifLayer{.alpha_syn = alpha_syn, .threshold = threshold, .alpha = alpha, .reset = reset};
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
  LifState state = LifState::zeros(1, c.params.alpha_syn.has_value());
  state.v_mem[0] = c.v0;
  if (state.i_syn) (*state.i_syn)[0] = c.i0;
  std::vector<float> spikes;
  const float x[] = {c.x};
  step(state, lif_parameters(c.params), x, spikes);
  ASSERT_EQ(spikes.size(), 1u);
  expect_same_bits(spikes[0], c.spike, "spike");
  expect_same_bits(state.v_mem[0], c.v1, "v_mem");
  if (state.i_syn) expect_same_bits((*state.i_syn)[0], c.i1, "i_syn");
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
        StepCase{"subtract_from_rest", layer(0.5f, 1.0f, ResetMode::Subtract), 0, 0, 1.0f, 1, 0, 0},
        StepCase{"twice_threshold_keeps_threshold", layer(1.0f, 1.0f, ResetMode::Subtract), 2.0f, 0,
                 0.0f, 1, 1.0f, 0},
        StepCase{"below_threshold_leaks", layer(0.5f, 1.0f, ResetMode::Subtract), 1.5f, 0, 0.2f, 0,
                 0.95f, 0},
        StepCase{"threshold_zero_fires_at_rest", layer(0.9f, 0.0f, ResetMode::Subtract), 0, 0, 0, 1,
                 0, 0},
        StepCase{"zero_reset_at_rest", layer(0.9f, 0.0f, ResetMode::Zero), 0, 0, 0, 1, 0, 0},
        StepCase{"zero_reset_keeps_negative_sign", layer(1.0f, -1.0f, ResetMode::Zero), -0.5f, 0,
                 -0.25f, 1, -0.0f, 0},
        StepCase{"infinite_potential_becomes_nan", layer(1.0f, 1.0f, ResetMode::Zero), kInf, 0, 0,
                 1, kNaN, 0},
        StepCase{"nan_never_fires", layer(1.0f, 1.0f, ResetMode::Subtract), kNaN, 0, 5.0f, 0, kNaN,
                 0},
        StepCase{"nan_input", layer(1.0f, -5.0f, ResetMode::Subtract), 0, 0, kNaN, 0, kNaN, 0},
        StepCase{"nan_threshold_never_fires", layer(1.0f, kNaN, ResetMode::Subtract), 3.0f, 0, 0, 0,
                 kNaN, 0},
        StepCase{"alpha_one_integrates", layer(1.0f, 10.0f, ResetMode::Subtract), 2.5f, 0, 0.5f, 0,
                 3.0f, 0},
        StepCase{"integrate_is_fused", layer(0.95f, 100.0f, ResetMode::Subtract), 0.3f, 0, 0.1f, 0,
                 kFused, 0},
        StepCase{"synaptic_current_reaches_membrane_same_step",
                 layer(0.9f, 1.0f, ResetMode::Subtract, 0.5f), 0, 0, 1.0f, 1, 0, 1.0f},
        StepCase{"synaptic_current_decays", layer(0.5f, 1.0f, ResetMode::Subtract, 0.5f), 0.25f,
                 1.0f, 0, 0, 0.625f, 0.5f},
        StepCase{"synaptic_integrate_is_fused", layer(1.0f, 100.0f, ResetMode::Subtract, 0.95f), 0,
                 0.3f, 0.1f, 0, kFused, kFused}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(LifStep, SpikesEveryStepFromRestUnderSubtract) {
  LifState state = LifState::zeros(1, false);
  std::vector<float> spikes;
  const float x[] = {1.0f};
  for (int t = 0; t < 5; ++t) {
    step(state, lif_parameters(layer(0.5f, 1.0f, ResetMode::Subtract)), x, spikes);
    EXPECT_EQ(spikes, std::vector<float>{1.0f}) << t;
    EXPECT_EQ(state.v_mem[0], 0.0f) << t;
  }
}

TEST(LifStep, ProcessesOnlyTheNeuronsInputAndStateShare) {
  const LifLayer params = layer(1.0f, 10.0f, ResetMode::Subtract, 1.0f);
  LifState state = LifState::zeros(3, true);
  std::vector<float> spikes;
  const float shorter[] = {1.0f, 2.0f};
  step(state, lif_parameters(params), shorter, spikes);
  EXPECT_EQ(spikes.size(), 2u);
  EXPECT_EQ(state.v_mem, (std::vector<float>{1.0f, 2.0f, 0.0f}));
  const float longer[] = {1.0f, 1.0f, 1.0f, 99.0f};
  step(state, lif_parameters(params), longer, spikes);
  EXPECT_EQ(spikes.size(), 3u);
  EXPECT_EQ(state.v_mem, (std::vector<float>{3.0f, 5.0f, 1.0f}));

  LifState empty = LifState::zeros(0, false);
  step(empty, lif_parameters(params), longer, spikes);
  EXPECT_TRUE(spikes.empty());
}

}  // namespace
}  // namespace kovarine::sim
