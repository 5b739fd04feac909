#include "pyengine/input.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/saturating.hpp"
#include "pyengine/errors.hpp"
#include "pymodule/convert.hpp"

namespace kovarine::pyengine {
namespace {

using sim::InputElement;

// The element type of a native-order buffer format ("@", "=" or "<" on a little-endian machine,
// then one struct code), if it is a real number type the simulator reads.
std::optional<InputElement> element_of(std::string_view format, Py_ssize_t itemsize) {
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) {
    if (format[0] == '<' && std::endian::native != std::endian::little) return std::nullopt;
    format.remove_prefix(1);
  }
  if (format.size() != 1) return std::nullopt;
  std::optional<InputElement> element;
  switch (format[0]) {
    case 'f':
      element = InputElement::Float32;
      break;
    case 'd':
      element = InputElement::Float64;
      break;
    case 'e':
      element = InputElement::Float16;
      break;
    case '?':
      element = InputElement::Bool;
      break;
    case 'b':
      element = InputElement::Int8;
      break;
    case 'B':
      element = InputElement::UInt8;
      break;
    case 'h':
      element = InputElement::Int16;
      break;
    case 'H':
      element = InputElement::UInt16;
      break;
    case 'i':
      element = InputElement::Int32;
      break;
    case 'I':
      element = InputElement::UInt32;
      break;
    case 'l':
    case 'q':
      element = itemsize == 8 ? InputElement::Int64 : InputElement::Int32;
      break;
    case 'L':
    case 'Q':
      element = itemsize == 8 ? InputElement::UInt64 : InputElement::UInt32;
      break;
    default:
      return std::nullopt;
  }
  if (sim::element_size(*element) != static_cast<std::size_t>(itemsize)) return std::nullopt;
  return element;
}

std::string shape_text(const Py_buffer& view) {
  std::string text = "(";
  for (int d = 0; d < view.ndim; ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(view.shape[d]);
  }
  return text + (view.ndim == 1 ? ",)" : ")");
}

std::optional<BatchInput> from_buffer(PyObject* object, bool time_major) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) < 0) return std::nullopt;
  pymodule::BufferView held(new Py_buffer(view));
  const std::string_view format = held->format != nullptr ? held->format : "B";
  if (held->ndim != 3 || held->shape == nullptr) {
    raise_input_error(nullptr, "spikes must have 3 dimensions, [batch, steps, features]%s, not %d",
                      time_major ? " (here [steps, batch, features])" : "", held->ndim);
    return std::nullopt;
  }
  const auto element = element_of(format, held->itemsize);
  if (!element) {
    PyErr_Format(PyExc_TypeError,
                 "spikes of buffer format '%s' are not supported: use real numbers (float32, "
                 "float64, bool or integers; numpy: .astype(numpy.float32))",
                 held->format != nullptr ? held->format : "B");
    return std::nullopt;
  }
  // An exporter may leave the strides out for C-contiguous memory.
  std::ptrdiff_t strides[3];
  for (int d = 2; d >= 0; --d) {
    strides[d] = held->strides != nullptr ? held->strides[d]
                 : d == 2                 ? held->itemsize
                                          : strides[d + 1] * held->shape[d + 1];
  }
  // Rows are counted in size_t, every value is addressed from the buffer's start, and a result
  // of binary32 values, one row per input row, must be an array numpy can hold (its nonzero
  // extents times 4 bytes within its index range): shapes beyond any of these are refused
  // before anything is read.
  std::uint64_t values = 1;
  bool negative = false;
  for (int d = 0; d < 3; ++d) {
    negative = negative || held->shape[d] < 0;
    values = saturating_mul(values, static_cast<std::uint64_t>(held->shape[d]));
  }
  const std::uint64_t rows = saturating_mul(static_cast<std::uint64_t>(held->shape[0]),
                                            static_cast<std::uint64_t>(held->shape[1]));
  constexpr auto kIndexLimit = static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max());
  constexpr std::uint64_t kRowLimit = kIndexLimit / sizeof(float);
  if (negative || rows > kRowLimit || values > kIndexLimit) {
    raise_input_error("simulate the batch in pieces",
                      "spikes of shape %s have more rows or values than a batch can (at most %llu "
                      "rows and %llu values)",
                      shape_text(*held).c_str(), static_cast<unsigned long long>(kRowLimit),
                      static_cast<unsigned long long>(kIndexLimit));
    return std::nullopt;
  }
  const std::size_t batch_axis = time_major ? 1 : 0;
  const std::size_t step_axis = time_major ? 0 : 1;
  BatchInput input;
  input.samples = static_cast<std::size_t>(held->shape[batch_axis]);
  input.steps = static_cast<std::size_t>(held->shape[step_axis]);
  input.features = static_cast<std::size_t>(held->shape[2]);
  const sim::BatchLayout layout{input.samples,       input.steps,        input.features,
                                strides[batch_axis], strides[step_axis], strides[2]};
  input.batch = sim::SpikeBatch::viewing(held->buf, *element, layout);
  input.buffer = std::move(held);
  return input;
}

// Nested sequences, ragged or not; time-major ones are read with their two outer axes swapped
// (they must be uniform).
std::optional<BatchInput> from_sequences(PyObject* object, bool time_major) {
  // Nested sequences only (buffers took the other path): nothing to borrow.
  auto converted = pymodule::convert_spike_batch(object, "spikes", false);
  if (!converted) return std::nullopt;
  sim::SpikeBatch& batch = converted->batch;
  BatchInput input;
  input.samples = batch.sample_count();
  input.steps = input.samples > 0 ? batch.row_count(0) : 0;
  input.features = input.steps > 0 ? batch.row_width(0, 0) : 0;
  for (std::size_t s = 0; s < input.samples && input.uniform; ++s) {
    if (batch.row_count(s) != input.steps) input.uniform = false;
    for (std::size_t t = 0; t < batch.row_count(s) && input.uniform; ++t) {
      if (batch.row_width(s, t) != input.features) input.uniform = false;
    }
  }
  if (!input.uniform) {
    if (time_major) {
      raise_input_error(nullptr,
                        "time-major spikes must have the same number of rows in every step and "
                        "the same number of values in every row");
      return std::nullopt;
    }
    input.batch = std::move(batch);
    return input;
  }
  if (time_major) std::swap(input.samples, input.steps);  // read as [steps][batch][features]
  const auto row = static_cast<std::ptrdiff_t>(input.features * sizeof(float));
  const auto outer = row * static_cast<std::ptrdiff_t>(time_major ? input.samples : input.steps);
  const sim::BatchLayout layout{input.samples,
                                input.steps,
                                input.features,
                                time_major ? row : outer,
                                time_major ? outer : row,
                                static_cast<std::ptrdiff_t>(sizeof(float))};
  input.batch = sim::SpikeBatch::owning(std::move(batch).take_values(), layout);
  return input;
}

// A one-dimensional, contiguous buffer of `count` values of format `code` and `itemsize`
// bytes, or of any length when `count` is not given.
pymodule::BufferView event_buffer(PyObject* object, char code, Py_ssize_t itemsize,
                                  std::optional<std::size_t> count, const char* what) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_ND | PyBUF_FORMAT) < 0) return nullptr;
  pymodule::BufferView held(new Py_buffer(view));
  const std::string_view format = held->format != nullptr ? held->format : "B";
  const bool native = format.size() == 1 || (format.size() == 2 && format[0] == '=');
  if (held->ndim != 1 || held->itemsize != itemsize || !native || format.back() != code ||
      (count && static_cast<std::size_t>(held->shape[0]) != *count)) {
    raise_input_error(nullptr, "events: %s must be a one-dimensional array of %zd-byte values%s",
                      what, itemsize, count ? " with one entry per row and one more" : "");
    return nullptr;
  }
  return held;
}

}  // namespace

std::optional<BatchInput> convert_events(PyObject* events) {
  PyObject *starts = nullptr, *index = nullptr, *value = nullptr;
  Py_ssize_t samples = 0, steps = 0, width = 0;
  if (!PyTuple_Check(events) ||
      !PyArg_ParseTuple(events, "OOOnnn", &starts, &index, &value, &samples, &steps, &width)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "events must be a tuple");
    return std::nullopt;
  }
  if (samples < 0 || steps < 0 || width < 0) {
    raise_input_error(nullptr, "events: negative batch, steps or width");
    return std::nullopt;
  }
  const auto rows =
      saturating_mul(static_cast<std::uint64_t>(samples), static_cast<std::uint64_t>(steps));
  if (rows > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max()) / sizeof(float)) {
    raise_input_error("simulate the batch in pieces", "events: more rows than a batch can have");
    return std::nullopt;
  }
  BatchInput input;
  input.events[0] = event_buffer(starts, 'q', 8, rows + 1, "the row starts");
  if (!input.events[0]) {
    // numpy's int64 is "l" where long has 64 bits.
    PyErr_Clear();
    input.events[0] = event_buffer(starts, 'l', 8, rows + 1, "the row starts");
    if (!input.events[0]) return std::nullopt;
  }
  input.events[1] = event_buffer(index, 'I', 4, std::nullopt, "the input positions");
  if (!input.events[1]) return std::nullopt;
  const auto count = static_cast<std::size_t>(input.events[1]->shape[0]);
  if (value != Py_None) {
    input.events[2] = event_buffer(value, 'f', 4, count, "the values");
    if (!input.events[2]) return std::nullopt;
  }
  const auto* const first = static_cast<const std::int64_t*>(input.events[0]->buf);
  const auto* const position = static_cast<const std::uint32_t*>(input.events[1]->buf);
  bool ordered = first[0] == 0 && first[rows] == static_cast<std::int64_t>(count);
  for (std::size_t r = 0; r < rows && ordered; ++r) ordered = first[r] <= first[r + 1];
  const auto* const values =
      input.events[2] ? static_cast<const float*>(input.events[2]->buf) : nullptr;
  const sim::EventsSurvey survey = sim::survey_events(position, values, count);
  const bool within = count == 0 || survey.top < static_cast<std::uint64_t>(width);
  if (!ordered || !within) {
    raise_input_error(nullptr, "%s",
                      !ordered ? "events: the row starts must run from 0 to the number of events "
                                 "without decreasing"
                               : "events: an input position is beyond the width");
    return std::nullopt;
  }
  input.samples = static_cast<std::size_t>(samples);
  input.steps = static_cast<std::size_t>(steps);
  input.features = static_cast<std::size_t>(width);
  input.batch = sim::SpikeBatch::listing(first, position, values, input.samples, input.steps,
                                         input.features, survey);
  return input;
}

std::optional<BatchInput> convert_input(PyObject* spikes, bool time_major) {
  if (PyObject_CheckBuffer(spikes)) {
    return from_buffer(spikes, time_major);
  }
  return from_sequences(spikes, time_major);
}

}  // namespace kovarine::pyengine
