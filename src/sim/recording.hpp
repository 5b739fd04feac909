// Arrays that a run writes per-step vectors into directly, instead of keeping rows per sample:
// the model API's result and its recorded layers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kovarine::sim {

// An array [sample][step][width], row-major: binary32 values, or one byte per value for spikes
// (exactly 0.0 or 1.0, stored as 0 or 1). Unset when `data` is null.
struct RowSink {
  void* data = nullptr;
  std::size_t steps = 0;
  std::size_t width = 0;
  bool bytes = false;

  explicit operator bool() const { return data != nullptr; }

  // Row `step` of `sample`; values past the end of `row` are written as zeros.
  void write(std::size_t sample, std::size_t step, std::span<const float> row) const {
    const std::size_t offset = (sample * steps + step) * width;
    const std::size_t n = row.size() < width ? row.size() : width;
    if (bytes) {
      auto* out = static_cast<std::uint8_t*>(data) + offset;
      for (std::size_t k = 0; k < n; ++k) out[k] = row[k] > 0.5f ? 1 : 0;
      std::memset(out + n, 0, width - n);
    } else {
      auto* out = static_cast<float*>(data) + offset;
      if (n != 0) std::memcpy(out, row.data(), n * sizeof(float));  // an empty row has no data
      std::memset(out + n, 0, (width - n) * sizeof(float));
    }
  }
};

// What a layer can record besides its output vector, at every step, after the step's reset:
// the membrane potential ("v_mem") and the synaptic current ("i_syn").
enum class Recordable : std::uint8_t { Membrane, Current };
inline constexpr std::size_t kRecordables = 2;

// Where one run's vectors go. With `output` set, a sample's final vectors are written there and
// not kept as rows; `layers` and `states` are indexed by layer position (empty, or one entry
// per layer, unset where nothing is recorded): a layer's output vector, and what it records.
struct Recording {
  RowSink output;
  std::vector<RowSink> layers;
  std::vector<std::array<RowSink, kRecordables>> states;
  // Checked before each layer of each block of steps, and within layers whose steps take long:
  // when set, the evaluation stops early (its result is discarded).
  const std::atomic<bool>* cancel = nullptr;

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

  // The sink of `what` of the layer at `position`, or null when it is not recorded.
  const RowSink* state(std::size_t position, Recordable what) const {
    if (position >= states.size()) return nullptr;
    const RowSink& sink = states[position][static_cast<std::size_t>(what)];
    return sink ? &sink : nullptr;
  }
  const RowSink* layer(std::size_t position) const {
    return position < layers.size() && layers[position] ? &layers[position] : nullptr;
  }
};

}  // namespace kovarine::sim
