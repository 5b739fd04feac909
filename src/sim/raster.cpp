#include "sim/raster.hpp"

#include <algorithm>
#include <vector>

namespace kovarine::sim {

SpikeRaster SpikeRaster::of_first_sample(const SimOutput& output, const SpikeBatch& batch) {
  SpikeRaster raster;
  if (output.spikes.empty()) return raster;
  raster.spikes = output.spikes.front();
  raster.timesteps = raster.spikes.rows();
  if (batch.sample_count() > 0 && batch.row_count(0) > 0) {
    raster.input_features = batch.row_width(0, 0);
  }
  return raster;
}

std::optional<Prediction> top_prediction(const SpikeRaster& raster) {
  if (raster.spikes.rows() == 0 || raster.spikes.row(0).empty()) return std::nullopt;
  const std::size_t columns = raster.spikes.row(0).size();
  // Columns beyond the first row's width (possible only when the input passes through) are
  // not classes and are ignored.
  std::vector<float> rate(columns, 0.0f);
  for (std::size_t t = 0; t < raster.spikes.rows(); ++t) {
    const auto row = raster.spikes.row(t);
    for (std::size_t k = 0; k < std::min(columns, row.size()); ++k) rate[k] += row[k];
  }
  const auto steps = static_cast<float>(raster.timesteps);
  for (float& r : rate) r /= steps;
  // `<=` lets a later equal rate win. A NaN rate compares false: it never displaces the best,
  // and stays the prediction (printed "NaN") only when it is in column 0 and nothing else wins.
  std::size_t best = 0;
  for (std::size_t k = 1; k < columns; ++k) {
    if (rate[best] <= rate[k]) best = k;
  }
  return Prediction{best, rate[best]};
}

double spike_rate_percent(const SpikeRaster& raster) {
  if (raster.spikes.rows() == 0 || raster.spikes.row(0).empty()) return 0.0;
  double sum = -0.0;
  for (const float v : raster.spikes.values) sum += static_cast<double>(v);
  const double width = static_cast<double>(raster.spikes.row(0).size());
  return sum / (width * static_cast<double>(raster.timesteps)) * 100.0;
}

}  // namespace kovarine::sim
