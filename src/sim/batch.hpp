// A batch of input spike trains, [sample][step][feature], as one flat binary32 buffer with row
// offsets: samples may have different numbers of rows and rows different lengths.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kovarine::sim {

struct SpikeBatch {
  std::vector<float> values;                  // every row, back to back
  std::vector<std::size_t> row_starts{0};     // rows + 1 offsets into `values`
  std::vector<std::size_t> sample_starts{0};  // samples + 1 offsets into the rows

  std::size_t sample_count() const { return sample_starts.size() - 1; }
  std::size_t row_count(std::size_t sample) const {
    return sample_starts[sample + 1] - sample_starts[sample];
  }
  std::span<const float> row(std::size_t sample, std::size_t step) const {
    const std::size_t r = sample_starts[sample] + step;
    return {values.data() + row_starts[r], row_starts[r + 1] - row_starts[r]};
  }

  // Building, in order: values of a row, then end_row(); rows of a sample, then end_sample().
  void end_row() { row_starts.push_back(values.size()); }
  void end_sample() { sample_starts.push_back(row_starts.size() - 1); }
};

}  // namespace kovarine::sim
