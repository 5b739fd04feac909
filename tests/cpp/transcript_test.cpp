#include "sim/transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovarine::sim {
namespace {

std::string transcript_of(const SimStats& stats) {
  SpikeRaster raster;
  raster.spikes.append_row(std::vector<float>{0.0f, 1.0f});
  raster.timesteps = 1;
  raster.input_features = 3;
  SimOutput output;
  output.stats = stats;
  const std::vector<std::string> summary = {"Dense(3\u21922)", "LIF(\u03c4=20ms)"};
  return render_transcript(summary, output, raster, 7, "1.2.3");
}

TEST(WithRunTotals, IsTheTranscriptOfTheTotals) {
  const SimStats piece{.total_spikes = 1, .synaptic_ops = 12, .wall_secs = 0.25};
  const SimStats batch{.total_spikes = 9, .synaptic_ops = 98765, .wall_secs = 3.5};
  EXPECT_EQ(with_run_totals(transcript_of(piece), batch), transcript_of(batch));
}

TEST(WithRunTotals, RefusesTextsItDoesNotWrite) {
  const std::string transcript = transcript_of({});
  EXPECT_FALSE(with_run_totals("", {}));
  EXPECT_FALSE(with_run_totals(transcript.substr(0, transcript.size() - 4), {}));
  EXPECT_FALSE(with_run_totals(transcript.substr(0, transcript.find(" synaptic ops")), {}));
}

}  // namespace
}  // namespace kovarine::sim
