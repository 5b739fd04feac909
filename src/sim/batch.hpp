// A batch of input spike trains, [sample][step][feature]: either rows of equal width read from
// the caller's memory with any element type and strides (a numpy array, a tensor), rows of
// equal width listed as events in the caller's memory (only the inputs that are not zero), or
// binary32 rows held by the batch, which may differ in length (nested lists). A uniform batch
// keeps no index of its rows, so its bookkeeping does not grow with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kovarine::sim {

// The element types a batch reads from the caller's memory; each value becomes binary32 as a
// Python number does when run_sim converts it (through binary64, each rounding to nearest).
enum class InputElement : std::uint8_t {
  Float32,
  Float64,
  Float16,
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
};

std::size_t element_size(InputElement element);

// Where the values of a uniform batch lie: element (s, t, k) at base + s * sample_stride +
// t * step_stride + k * feature_stride (strides in bytes, any sign).
struct BatchLayout {
  std::size_t samples = 0;
  std::size_t steps = 0;
  std::size_t features = 0;
  std::ptrdiff_t sample_stride = 0;
  std::ptrdiff_t step_stride = 0;
  std::ptrdiff_t feature_stride = 0;
};

// What one pass over a listed batch's events finds, for the checks of their positions and for
// SpikeBatch::listing: read once, as the events may be many.
struct EventsSurvey {
  std::uint32_t top = 0;  // the largest position (0 without events)
  bool ones = true;       // every value is exactly 1.0 (without values, every event is)
  // Events whose position is not above the one before, over all events as one list (row
  // boundaries not considered).
  std::size_t falls = 0;
};
// The survey of `count` events at positions `index` with values `value` (null: 1.0 each).
EventsSurvey survey_events(const std::uint32_t* index, const float* value, std::size_t count);

class SpikeBatch {
 public:
  SpikeBatch() = default;
  // Uniform rows in the caller's memory, which the caller keeps alive and unchanged while the
  // batch is used. The caller has checked that samples × steps × features does not overflow.
  static SpikeBatch viewing(const void* base, InputElement element, const BatchLayout& layout);
  // Uniform rows of `features` values listed in the caller's memory, which the caller keeps alive
  // and unchanged while the batch is used: the events of row r (step r % steps of sample
  // r / steps) are starts[r] to starts[r + 1], each at input position index[e] with value[e] (1.0
  // for every event when `value` is null); a row's values are its events' sums. The caller has
  // checked that the starts never decrease, from 0, and every position is below `features`;
  // `survey` is survey_events() of the events.
  static SpikeBatch listing(const std::int64_t* starts, const std::uint32_t* index,
                            const float* value, std::size_t samples, std::size_t steps,
                            std::size_t features, const EventsSurvey& survey);
  // Uniform binary32 rows, back to back, held by the batch.
  static SpikeBatch owning(std::vector<float> values, std::size_t samples, std::size_t steps,
                           std::size_t features);
  // Uniform binary32 rows held by the batch, laid out as `layout` says.
  static SpikeBatch owning(std::vector<float> values, const BatchLayout& layout);
  // The values of a batch that was built row by row, in the order pushed.
  std::vector<float> take_values() && { return std::move(owned_); }

  SpikeBatch(SpikeBatch&&) = default;
  SpikeBatch& operator=(SpikeBatch&&) = default;
  SpikeBatch(const SpikeBatch&) = delete;  // a view may point into `owned_`
  SpikeBatch& operator=(const SpikeBatch&) = delete;

  std::size_t sample_count() const {
    return uniform_ ? layout_.samples : sample_starts_.size() - 1;
  }
  std::size_t row_count(std::size_t sample) const {
    return uniform_ ? layout_.steps : sample_starts_[sample + 1] - sample_starts_[sample];
  }
  std::size_t row_width(std::size_t sample, std::size_t step) const {
    if (uniform_) return layout_.features;
    const std::size_t r = sample_starts_[sample] + step;
    return row_starts_[r + 1] - row_starts_[r];
  }
  // Every sample has the same number of rows and every row the same width.
  bool uniform() const { return uniform_; }
  // Rows are binary32 values, contiguous, that `row` hands out without converting them.
  bool in_place() const {
    return !uniform_ || (element_ == InputElement::Float32 && packed_ && listed_ == nullptr);
  }
  // Rows are listed as events: `row` adds a row's events into a scratch of zeros, and
  // `clear_row` zeroes it again, each in time proportional to the row's events.
  bool listed() const { return listed_ != nullptr; }
  // Rows are listed as spikes: in every row, each event has value 1.0 and a position above the
  // one before it, so that a row is its events' positions, in input order (`positions`).
  bool listed_spikes() const { return listed_spikes_; }
  // Rows are bools in the caller's memory, the bytes of a row next to each other: a row's spikes
  // are its true values (`bools`).
  bool packed_bools() const {
    return uniform_ && listed_ == nullptr && element_ == InputElement::Bool && packed_;
  }
  // The bytes of row `step` of `sample`, for a batch of packed_bools().
  const std::uint8_t* bools(std::size_t sample, std::size_t step) const {
    return reinterpret_cast<const std::uint8_t*>(address(sample, step));
  }
  // The positions of the events of row `step` of `sample`, for a listed batch.
  std::span<const std::uint32_t> positions(std::size_t sample, std::size_t step) const {
    const std::size_t r = sample * layout_.steps + step;
    const auto from = static_cast<std::size_t>(listed_[r]);
    return {listed_index_ + from, static_cast<std::size_t>(listed_[r + 1]) - from};
  }

  // Row `step` of `sample` as binary32 values: where they lie, or converted into `scratch`, which
  // has room for row_width() floats (all zeros for a listed batch); `scratch` may be null for a
  // batch that is in_place().
  std::span<const float> row(std::size_t sample, std::size_t step, float* scratch) const;
  // Sets the values that `row` wrote into `scratch` for a listed batch back to zero.
  void clear_row(std::size_t sample, std::size_t step, float* scratch) const;
  std::span<const float> row(std::size_t sample, std::size_t step) const {
    return row(sample, step, nullptr);
  }
  // The memory of up to `count` rows of `sample` from row `first` on, when they lie back to back
  // (binary32 values read in place, or packed bools; empty otherwise): worth fetching ahead.
  std::span<const std::byte> block_bytes(std::size_t sample, std::size_t first,
                                         std::size_t count) const;

  // Building a batch of rows of any length, in order: push() the values of a row, then
  // end_row(); the rows of a sample, then end_sample().
  void push(float value) { owned_.push_back(value); }
  void end_row() { row_starts_.push_back(owned_.size()); }
  void end_sample() { sample_starts_.push_back(row_starts_.size() - 1); }

 private:
  const char* address(std::size_t sample, std::size_t step) const {
    return base_ + static_cast<std::ptrdiff_t>(sample) * layout_.sample_stride +
           static_cast<std::ptrdiff_t>(step) * layout_.step_stride;
  }

  // Uniform batches: where the values lie and how.
  bool uniform_ = false;
  bool packed_ = false;  // a row's values are next to each other (feature_stride = element size)
  InputElement element_ = InputElement::Float32;
  const char* base_ = nullptr;
  BatchLayout layout_;
  // Listed rows: where each row's events start, their positions and values (null: 1.0 each).
  const std::int64_t* listed_ = nullptr;
  const std::uint32_t* listed_index_ = nullptr;
  const float* listed_value_ = nullptr;
  bool listed_spikes_ = false;
  // Rows of any length (and an owning uniform batch's values).
  std::vector<float> owned_;
  std::vector<std::size_t> row_starts_{0};     // rows + 1 offsets into `owned_`
  std::vector<std::size_t> sample_starts_{0};  // samples + 1 offsets into the rows
};

}  // namespace kovarine::sim
