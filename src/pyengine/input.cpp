#include "pyengine/input.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pymodule/convert.hpp"

namespace kovarine::pyengine {
namespace {

enum class Element { Float32, Float64, Bool, UInt8 };

// The element type of a native-order buffer format, if it is one of the four accepted.
std::optional<Element> element_of(std::string_view format, Py_ssize_t itemsize) {
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) {
    if (format[0] == '<' && std::endian::native != std::endian::little) return std::nullopt;
    format.remove_prefix(1);
  }
  if (format == "f" && itemsize == 4) return Element::Float32;
  if (format == "d" && itemsize == 8) return Element::Float64;
  if (format == "?" && itemsize == 1) return Element::Bool;
  if (format == "B" && itemsize == 1) return Element::UInt8;
  return std::nullopt;
}

// Reads one element at `at` (possibly unaligned) as run_sim would convert it.
float read_element(const char* at, Element element) {
  switch (element) {
    case Element::Float32: {
      float value;
      std::memcpy(&value, at, sizeof value);
      return value;
    }
    case Element::Float64: {
      double value;
      std::memcpy(&value, at, sizeof value);
      return static_cast<float>(value);  // nearest, ties to even, as run_sim rounds
    }
    case Element::Bool:
      return *at != 0 ? 1.0f : 0.0f;
    case Element::UInt8:
      return static_cast<float>(static_cast<unsigned char>(*at));
  }
  return 0.0f;
}

std::optional<BatchInput> from_buffer(PyObject* object, bool time_major) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) < 0) return std::nullopt;
  pymodule::BufferView held(new Py_buffer(view));
  const std::string_view format = held->format != nullptr ? held->format : "B";
  if (held->ndim != 3) {
    PyErr_Format(PyExc_ValueError,
                 "spikes must have 3 dimensions, [batch, steps, features]%s, not %d",
                 time_major ? " (here [steps, batch, features])" : "", held->ndim);
    return std::nullopt;
  }
  const auto element = element_of(format, held->itemsize);
  if (!element) {
    PyErr_Format(PyExc_TypeError,
                 "spikes of buffer format '%s' are not supported: use float32, float64, bool or "
                 "uint8 (numpy: .astype(numpy.float32))",
                 held->format != nullptr ? held->format : "B");
    return std::nullopt;
  }
  const std::size_t batch_axis = time_major ? 1 : 0;
  const std::size_t step_axis = time_major ? 0 : 1;
  BatchInput input;
  input.samples = static_cast<std::size_t>(held->shape[batch_axis]);
  input.steps = static_cast<std::size_t>(held->shape[step_axis]);
  input.features = static_cast<std::size_t>(held->shape[2]);
  const Py_ssize_t sample_stride = held->strides[batch_axis];
  const Py_ssize_t step_stride = held->strides[step_axis];
  const Py_ssize_t feature_stride = held->strides[2];
  const auto row_bytes = static_cast<Py_ssize_t>(input.features * sizeof(float));
  const bool in_place =
      *element == Element::Float32 && feature_stride == static_cast<Py_ssize_t>(sizeof(float)) &&
      (input.steps <= 1 || step_stride == row_bytes) &&
      (input.samples <= 1 || sample_stride == row_bytes * static_cast<Py_ssize_t>(input.steps)) &&
      reinterpret_cast<std::uintptr_t>(held->buf) % alignof(float) == 0;
  if (in_place) {
    const std::span values(static_cast<const float*>(held->buf),
                           input.samples * input.steps * input.features);
    input.batch = sim::SpikeBatch::borrowing(values, input.samples, input.steps, input.features);
    input.buffer = std::move(held);
    return input;
  }
  std::vector<float> values(input.samples * input.steps * input.features);
  float* out = values.data();
  const auto* base = static_cast<const char*>(held->buf);
  const bool packed_floats =
      *element == Element::Float32 && feature_stride == static_cast<Py_ssize_t>(sizeof(float));
  for (std::size_t s = 0; s < input.samples; ++s) {
    for (std::size_t t = 0; t < input.steps; ++t) {
      const char* row = base + static_cast<Py_ssize_t>(s) * sample_stride +
                        static_cast<Py_ssize_t>(t) * step_stride;
      if (packed_floats) {
        std::memcpy(out, row, input.features * sizeof(float));
        out += input.features;
        continue;
      }
      for (std::size_t k = 0; k < input.features; ++k) {
        *out++ = read_element(row + static_cast<Py_ssize_t>(k) * feature_stride, *element);
      }
    }
  }
  input.batch =
      sim::SpikeBatch::owning(std::move(values), input.samples, input.steps, input.features);
  return input;
}

// Nested sequences, ragged or not; time-major ones are transposed (they must be uniform).
std::optional<BatchInput> from_sequences(PyObject* object, bool time_major) {
  // Nested sequences only (buffers took the other path): nothing to borrow.
  auto converted = pymodule::convert_spike_batch(object, "spikes", false);
  if (!converted) return std::nullopt;
  sim::SpikeBatch& batch = converted->batch;
  BatchInput input;
  input.samples = batch.sample_count();
  input.steps = input.samples > 0 ? batch.row_count(0) : 0;
  input.features = input.steps > 0 ? batch.row(0, 0).size() : 0;
  for (std::size_t s = 0; s < input.samples && input.uniform; ++s) {
    if (batch.row_count(s) != input.steps) input.uniform = false;
    for (std::size_t t = 0; t < batch.row_count(s) && input.uniform; ++t) {
      if (batch.row(s, t).size() != input.features) input.uniform = false;
    }
  }
  if (!time_major) {
    input.batch = std::move(batch);
    return input;
  }
  if (!input.uniform) {
    PyErr_SetString(PyExc_ValueError,
                    "time-major spikes must have the same number of rows in every step and the "
                    "same number of values in every row");
    return std::nullopt;
  }
  // Read as [steps][batch][features]: swap the two outer axes.
  const std::size_t steps = input.samples;
  const std::size_t samples = input.steps;
  std::vector<float> values(samples * steps * input.features);
  for (std::size_t s = 0; s < samples; ++s) {
    for (std::size_t t = 0; t < steps; ++t) {
      // A copy, not memcpy: rows of no values have no data pointer.
      std::ranges::copy(batch.row(t, s), values.begin() + static_cast<std::ptrdiff_t>(
                                                              (s * steps + t) * input.features));
    }
  }
  input.samples = samples;
  input.steps = steps;
  input.batch = sim::SpikeBatch::owning(std::move(values), samples, steps, input.features);
  return input;
}

}  // namespace

std::optional<BatchInput> convert_input(PyObject* spikes, bool time_major) {
  if (PyObject_CheckBuffer(spikes)) {
    return from_buffer(spikes, time_major);
  }
  return from_sequences(spikes, time_major);
}

}  // namespace kovarine::pyengine
