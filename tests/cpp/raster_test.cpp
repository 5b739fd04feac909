#include "sim/raster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sim/network.hpp"
#include "sim/transcript.hpp"

namespace kovarine::sim {
namespace {

SpikeRaster raster_of(const std::vector<std::vector<float>>& rows) {
  SpikeRaster raster;
  for (const auto& row : rows) raster.spikes.append_row(row);
  raster.timesteps = rows.size();
  return raster;
}

TEST(TopPrediction, HighestRateWithTiesToTheHighestIndex) {
  EXPECT_FALSE(top_prediction(raster_of({})));
  EXPECT_FALSE(top_prediction(raster_of({{}, {1.0f}})));

  const auto tie = top_prediction(raster_of({{1, 0, 1}, {0, 1, 0}}));
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->label, 2u);
  EXPECT_EQ(tie->rate, 0.5f);

  const auto silent = top_prediction(raster_of({{0, 0, 0, 0}}));
  EXPECT_EQ(silent->label, 3u);

  std::vector<std::vector<float>> sixteen(16, std::vector<float>(4, 0.0f));
  sixteen[5][2] = 1.0f;
  const auto one_spike = top_prediction(raster_of(sixteen));
  EXPECT_EQ(one_spike->label, 2u);
  EXPECT_EQ(one_spike->rate, 0.0625f);
}

TEST(TopPrediction, SurvivesNanAndRaggedRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN never displaces the best; in column 0 it stays the best unless a later rate wins.
  EXPECT_EQ(top_prediction(raster_of({{0.1f, nan, 0.2f}}))->label, 2u);
  EXPECT_EQ(top_prediction(raster_of({{0.2f, nan, 0.1f}}))->label, 0u);
  const auto first = top_prediction(raster_of({{nan, nan}}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, 0u);
  EXPECT_TRUE(std::isnan(first->rate));
  // Columns beyond the first row's width are ignored; shorter rows add what they have.
  EXPECT_EQ(top_prediction(raster_of({{0, 1}, {0, 0, 9}, {1}}))->label, 1u);
}

TEST(SpikeRate, SumsEveryValueOverFirstWidthTimesSteps) {
  std::vector<std::vector<float>> rows(10, std::vector<float>(4, 0.0f));
  for (int i = 0; i < 5; ++i) rows[i * 2][i % 4] = 1.0f;
  EXPECT_EQ(spike_rate_percent(raster_of(rows)), 12.5);
  EXPECT_EQ(spike_rate_percent(raster_of({})), 0.0);
  EXPECT_EQ(spike_rate_percent(raster_of({{}})), 0.0);
  EXPECT_TRUE(std::isnan(spike_rate_percent(raster_of({{std::nanf("")}}))));
}

TEST(ModelSummary, OneTextPerLayer) {
  DenseLayer dense;
  dense.in_features = 784;
  dense.out_features = 128;
  Conv2dLayer conv;
  conv.in_channels = 1;
  conv.out_channels = 8;
  conv.kernel_h = 3;
  conv.kernel_w = 3;
  LifLayer lif20;
  lif20.alpha = static_cast<float>(std::exp(-1.0 / 20.0));
  LifLayer no_leak;
  no_leak.alpha = 1.0f;  // -1 / ln(1) is -inf
  const Network network(ResolvedModel{{dense, lif20, conv, FlattenLayer{}, no_leak}}, kernels(),
                        Preparation::Later);
  EXPECT_EQ(network.summary(),
            (std::vector<std::string>{"Dense(784\u2192128)", "LIF(\u03c4=20ms)",
                                      "Conv2d(1\u21928,3x3)", "Flatten", "LIF(\u03c4=-infms)"}));
}

}  // namespace
}  // namespace kovarine::sim
