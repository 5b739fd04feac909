// The first sample's output record, from which the transcript takes its prediction and rate.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/batch.hpp"
#include "sim/output.hpp"

namespace kovarine::sim {

struct SpikeRaster {
  SampleOutput spikes;  // the first sample's output rows; none for an empty batch
  std::uint64_t timesteps = 0;
  std::uint64_t input_features = 0;  // width of the first input row of the first sample, or 0

  // The raster of a run's first sample (empty for an empty batch).
  static SpikeRaster of_first_sample(const SimOutput& output, const SpikeBatch& batch);
};

struct Prediction {
  std::uint64_t label;
  float rate;
};

// The column with the highest spike rate over the rows; ties go to the highest index. Absent
// when the raster has no rows or its first row is empty.
std::optional<Prediction> top_prediction(const SpikeRaster& raster);

// Percentage of ones in the raster: sum of every value / (first-row width × timesteps) × 100.
double spike_rate_percent(const SpikeRaster& raster);

}  // namespace kovarine::sim
