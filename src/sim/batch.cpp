/*
 * Builds batches whose rows all have one width, with offsets computed by multiplication instead of
 * gathered through push() and end_row().
 */
#include "sim/batch.hpp"

namespace kovarine::sim {

SpikeBatch SpikeBatch::borrowing(std::span<const float> values, std::size_t samples,
                                 std::size_t steps, std::size_t features) {
  SpikeBatch batch;
  batch.values_ = values;
  batch.set_uniform_rows(samples, steps, features);
  return batch;
}

SpikeBatch SpikeBatch::owning(std::vector<float> values, std::size_t samples, std::size_t steps,
                              std::size_t features) {
  SpikeBatch batch;
  batch.owned_ = std::move(values);
  // Set after the move, so that the span points into the batch's own storage.
  batch.values_ = batch.owned_;
  batch.set_uniform_rows(samples, steps, features);
  return batch;
}

void SpikeBatch::set_uniform_rows(std::size_t samples, std::size_t steps, std::size_t features) {
  // For 2 samples of 3 steps and 4 features, row_starts_ becomes 0, 4, ... 24 (7 entries) and
  // sample_starts_ becomes 0, 3, 6.
  row_starts_.resize(samples * steps + 1);
  for (std::size_t r = 0; r < row_starts_.size(); ++r) row_starts_[r] = r * features;
  sample_starts_.resize(samples + 1);
  for (std::size_t s = 0; s < sample_starts_.size(); ++s) sample_starts_[s] = s * steps;
}

}  // namespace kovarine::sim
