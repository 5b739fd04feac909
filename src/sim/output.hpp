// What a simulation produces: per-sample output rows and the run's statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kovarine::sim {

struct SimStats {
  std::uint64_t total_spikes = 0;
  std::uint64_t synaptic_ops = 0;
  double wall_secs = 0.0;
};

// The output vector of every time step of one sample, back to back (rows may differ in length
// only when no layer fixes the width).
struct SampleOutput {
  std::vector<float> values;
  std::vector<std::size_t> row_starts{0};

  std::size_t rows() const { return row_starts.size() - 1; }
  std::span<const float> row(std::size_t t) const {
    return {values.data() + row_starts[t], row_starts[t + 1] - row_starts[t]};
  }
  void append_row(std::span<const float> row) {
    values.insert(values.end(), row.begin(), row.end());
    row_starts.push_back(values.size());
  }
};

struct SimOutput {
  std::vector<SampleOutput> spikes;  // batch order
  SimStats stats;
};

}  // namespace kovarine::sim
