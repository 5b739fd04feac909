// A batch of input spike trains, [sample][step][feature], as one flat binary32 buffer with row
// offsets: samples may have different numbers of rows and rows different lengths.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kovarine::sim {

class SpikeBatch {
 public:
  SpikeBatch() = default;
  // The values of `samples` × `steps` rows of `features` each, held by the caller, who keeps
  // them alive and unchanged while the batch is used.
  static SpikeBatch borrowing(std::span<const float> values, std::size_t samples, std::size_t steps,
                              std::size_t features);
  // Rows of equal width read from `values` (an owned copy).
  static SpikeBatch owning(std::vector<float> values, std::size_t samples, std::size_t steps,
                           std::size_t features);

  SpikeBatch(SpikeBatch&&) = default;
  SpikeBatch& operator=(SpikeBatch&&) = default;
  SpikeBatch(const SpikeBatch&) = delete;  // `values_` may point into `owned_`
  SpikeBatch& operator=(const SpikeBatch&) = delete;

  std::size_t sample_count() const { return sample_starts_.size() - 1; }
  std::size_t row_count(std::size_t sample) const {
    return sample_starts_[sample + 1] - sample_starts_[sample];
  }
  std::span<const float> row(std::size_t sample, std::size_t step) const {
    const std::size_t r = sample_starts_[sample] + step;
    return values_.subspan(row_starts_[r], row_starts_[r + 1] - row_starts_[r]);
  }

  // Building, in order: push() the values of a row, then end_row(); the rows of a sample, then
  // end_sample().
  void push(float value) { owned_.push_back(value); }
  void end_row() {
    row_starts_.push_back(owned_.size());
    values_ = owned_;
  }
  void end_sample() { sample_starts_.push_back(row_starts_.size() - 1); }

 private:
  void set_uniform_rows(std::size_t samples, std::size_t steps, std::size_t features);

  std::vector<float> owned_;
  std::span<const float> values_;  // every row, back to back: `owned_` or the caller's values
  std::vector<std::size_t> row_starts_{0};     // rows + 1 offsets into `values_`
  std::vector<std::size_t> sample_starts_{0};  // samples + 1 offsets into the rows
};

}  // namespace kovarine::sim
