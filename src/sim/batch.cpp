#include "sim/batch.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/at_level.hpp"
#include "sim/kernels.hpp"

namespace kovarine::sim {
namespace {

template <class T>
T load(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);  // the caller's memory may be unaligned
  return value;
}

// IEEE binary16 to binary32, exact.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) {
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  }
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal: shift the mantissa up until its leading one becomes the implicit bit.
  std::uint32_t shift = 0;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    ++shift;
  }
  return std::bit_cast<float>(sign | ((113 - shift) << 23) | ((mantissa & 0x3FFu) << 13));
}

// Integers go through binary64 as Python's int-to-float conversion does: two roundings for
// integers beyond 2^53, as run_sim gives.
template <class T>
float through_double(const char* at) {
  return static_cast<float>(static_cast<double>(load<T>(at)));
}

// One row of `width` values `stride` bytes apart into binary32: a loop per element type, with
// no branch per value (a switch or a branch on each bool costs more than the values' reading
// saves: a bool batch ran 1.6 times as long as the same batch in float32).
template <class T, float (*Read)(const char*)>
void convert_values(const char* at, std::ptrdiff_t stride, std::size_t width, float* out) {
  if (stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
    for (std::size_t k = 0; k < width; ++k) out[k] = Read(at + k * sizeof(T));
    return;
  }
  for (std::size_t k = 0; k < width; ++k)
    out[k] = Read(at + static_cast<std::ptrdiff_t>(k) * stride);
}

template <class T>
float exactly(const char* at) {
  return static_cast<float>(load<T>(at));
}

// A bool is one byte, 0 or 1 (numpy's and the buffer protocol's); any other byte counts as true.
float boolean(const char* at) { return static_cast<float>(*at != 0); }

float half(const char* at) { return half_to_float(load<std::uint16_t>(at)); }

void convert_row(const char* at, std::ptrdiff_t stride, InputElement element, std::size_t width,
                 float* out) {
  switch (element) {
    case InputElement::Float32:
      return convert_values<float, exactly<float>>(at, stride, width, out);
    case InputElement::Float64:
      return convert_values<double, exactly<double>>(at, stride, width, out);
    case InputElement::Float16:
      return convert_values<std::uint16_t, half>(at, stride, width, out);
    case InputElement::Bool:
      return convert_values<std::uint8_t, boolean>(at, stride, width, out);
    case InputElement::Int8:
      return convert_values<std::int8_t, exactly<std::int8_t>>(at, stride, width, out);
    case InputElement::UInt8:
      return convert_values<std::uint8_t, exactly<std::uint8_t>>(at, stride, width, out);
    case InputElement::Int16:
      return convert_values<std::int16_t, exactly<std::int16_t>>(at, stride, width, out);
    case InputElement::UInt16:
      return convert_values<std::uint16_t, exactly<std::uint16_t>>(at, stride, width, out);
    case InputElement::Int32:
      return convert_values<std::int32_t, through_double<std::int32_t>>(at, stride, width, out);
    case InputElement::UInt32:
      return convert_values<std::uint32_t, through_double<std::uint32_t>>(at, stride, width, out);
    case InputElement::Int64:
      return convert_values<std::int64_t, through_double<std::int64_t>>(at, stride, width, out);
    case InputElement::UInt64:
      return convert_values<std::uint64_t, through_double<std::uint64_t>>(at, stride, width, out);
  }
}

}  // namespace

std::size_t element_size(InputElement element) {
  switch (element) {
    case InputElement::Bool:
    case InputElement::Int8:
    case InputElement::UInt8:
      return 1;
    case InputElement::Float16:
    case InputElement::Int16:
    case InputElement::UInt16:
      return 2;
    case InputElement::Float32:
    case InputElement::Int32:
    case InputElement::UInt32:
      return 4;
    case InputElement::Float64:
    case InputElement::Int64:
    case InputElement::UInt64:
      return 8;
  }
  return 1;
}

SpikeBatch SpikeBatch::viewing(const void* base, InputElement element, const BatchLayout& layout) {
  SpikeBatch batch;
  batch.uniform_ = true;
  batch.element_ = element;
  batch.base_ = static_cast<const char*>(base);
  batch.layout_ = layout;
  const auto size = static_cast<std::ptrdiff_t>(element_size(element));
  batch.packed_ = layout.features <= 1 || layout.feature_stride == size;
  // Binary32 values read in place must be aligned; a misaligned array is read value by value.
  const auto aligned = [](std::ptrdiff_t offset, std::size_t extent) {
    return extent <= 1 || offset % static_cast<std::ptrdiff_t>(alignof(float)) == 0;
  };
  if (element == InputElement::Float32 &&
      !(reinterpret_cast<std::uintptr_t>(base) % alignof(float) == 0 &&
        aligned(layout.step_stride, layout.steps) &&
        aligned(layout.sample_stride, layout.samples))) {
    batch.packed_ = false;
  }
  return batch;
}

EventsSurvey survey_events(const std::uint32_t* index, const float* value, std::size_t count) {
  EventsSurvey survey;
  at_level(kernels().level, [&] [[gnu::always_inline]] {
    // Counted in 32-bit lanes, a chunk at a time, so that the loops vectorise.
    constexpr std::size_t kChunk = std::size_t{1} << 31;
    std::uint32_t top = count > 0 ? index[0] : 0;
    for (std::size_t from = 1; from < count; from += kChunk) {
      const std::size_t to = std::min(count, from + kChunk);
      std::uint32_t falls = 0;
      for (std::size_t e = from; e < to; ++e) {
        top = std::max(top, index[e]);
        falls += index[e - 1] >= index[e] ? 1u : 0u;
      }
      survey.falls += falls;
    }
    survey.top = top;
    for (std::size_t from = 0; value != nullptr && from < count && survey.ones; from += kChunk) {
      const std::size_t to = std::min(count, from + kChunk);
      std::uint32_t others = 0;  // NaN among them
      for (std::size_t e = from; e < to; ++e) others += value[e] != 1.0f ? 1u : 0u;
      survey.ones = others == 0;
    }
  });
  return survey;
}

SpikeBatch SpikeBatch::listing(const std::int64_t* starts, const std::uint32_t* index,
                               const float* value, std::size_t samples, std::size_t steps,
                               std::size_t features, const EventsSurvey& survey) {
  SpikeBatch batch;
  batch.uniform_ = true;
  batch.layout_ = {samples, steps, features, 0, 0, 0};
  batch.listed_ = starts;
  batch.listed_index_ = index;
  batch.listed_value_ = value;
  // A value other than 1.0 (a NaN neither), or a position not above the one before it in its
  // row (events that add up, or out of input order), and the rows must be added up as values:
  // the positions that do not rise, less those at the first event of a row.
  const std::size_t rows = samples * steps;
  const auto events = static_cast<std::size_t>(starts[rows]);
  std::size_t falls = survey.falls;
  for (std::size_t r = 1; r < rows && falls > 0; ++r) {
    const auto e = static_cast<std::size_t>(starts[r]);
    if (e > static_cast<std::size_t>(starts[r - 1]) && e < events) {
      falls -= index[e - 1] >= index[e] ? 1 : 0;
    }
  }
  const bool spikes = survey.ones && falls == 0;
  batch.listed_spikes_ = spikes;
  return batch;
}

SpikeBatch SpikeBatch::owning(std::vector<float> values, std::size_t samples, std::size_t steps,
                              std::size_t features) {
  const auto row = static_cast<std::ptrdiff_t>(features * sizeof(float));
  return owning(std::move(values),
                {samples, steps, features, row * static_cast<std::ptrdiff_t>(steps), row,
                 static_cast<std::ptrdiff_t>(sizeof(float))});
}

SpikeBatch SpikeBatch::owning(std::vector<float> values, const BatchLayout& layout) {
  SpikeBatch batch;
  batch.owned_ = std::move(values);
  batch.uniform_ = true;
  batch.packed_ = true;
  batch.base_ = reinterpret_cast<const char*>(batch.owned_.data());
  batch.layout_ = layout;
  batch.layout_.feature_stride = static_cast<std::ptrdiff_t>(sizeof(float));
  return batch;
}

std::span<const float> SpikeBatch::row(std::size_t sample, std::size_t step, float* scratch) const {
  if (!uniform_) {
    const std::size_t r = sample_starts_[sample] + step;
    return {owned_.data() + row_starts_[r], row_starts_[r + 1] - row_starts_[r]};
  }
  const std::size_t width = layout_.features;
  if (width == 0) return {};
  const char* const at = address(sample, step);
  if (in_place()) return {reinterpret_cast<const float*>(at), width};
  if (scratch == nullptr) {
    throw std::logic_error("a row that must be converted was asked for without room for it");
  }
  if (listed_ != nullptr) {
    const std::size_t r = sample * layout_.steps + step;
    const auto end = static_cast<std::size_t>(listed_[r + 1]);
    // Events of one position add up in the order listed, from +0.0.
    for (auto e = static_cast<std::size_t>(listed_[r]); e < end; ++e) {
      scratch[listed_index_[e]] += listed_value_ != nullptr ? listed_value_[e] : 1.0f;
    }
    return {scratch, width};
  }
  convert_row(at, layout_.feature_stride, element_, width, scratch);
  return {scratch, width};
}

void SpikeBatch::clear_row(std::size_t sample, std::size_t step, float* scratch) const {
  if (listed_ == nullptr || layout_.features == 0) return;
  const std::size_t r = sample * layout_.steps + step;
  const auto end = static_cast<std::size_t>(listed_[r + 1]);
  for (auto e = static_cast<std::size_t>(listed_[r]); e < end; ++e) scratch[listed_index_[e]] = 0;
}

std::span<const std::byte> SpikeBatch::block_bytes(std::size_t sample, std::size_t first,
                                                   std::size_t count) const {
  const std::size_t end = std::min(row_count(sample), first + count);
  const bool bools = packed_bools();
  if (end <= first || (!in_place() && !bools)) return {};
  if (uniform_) {
    const std::size_t row_bytes = layout_.features * (bools ? 1 : sizeof(float));
    if (layout_.features == 0 ||
        (end - first > 1 && layout_.step_stride != static_cast<std::ptrdiff_t>(row_bytes))) {
      return {};
    }
    return {reinterpret_cast<const std::byte*>(address(sample, first)), (end - first) * row_bytes};
  }
  const std::size_t from = row_starts_[sample_starts_[sample] + first];
  const std::size_t to = row_starts_[sample_starts_[sample] + end];
  return std::as_bytes(std::span<const float>(owned_.data() + from, to - from));
}

}  // namespace kovarine::sim
