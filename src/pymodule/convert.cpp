#include "pymodule/convert.hpp"

#include <simdutf.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/huge_pages.hpp"
#include "pymodule/py_ref.hpp"

namespace kovarine::pymodule {
namespace {

// Adds "while processing '{parameter}'" to the exception being raised. Should adding the note
// itself fail, that failure is raised instead, with the original as its __context__.
void add_parameter_note(const char* parameter) noexcept {
  PyRef raised(PyErr_GetRaisedException());
  if (!raised) {
    return;
  }
  PyRef note(PyUnicode_FromFormat("while processing '%s'", parameter));
  PyRef added(note ? PyObject_CallMethod(raised.get(), "add_note", "O", note.get()) : nullptr);
  if (!added) {
    PyRef failure(PyErr_GetRaisedException());
    PyException_SetContext(failure.get(), raised.release());
    raised = std::move(failure);
  }
  PyErr_SetRaisedException(raised.release());
}

// TypeError "'{type qualname}' object is not an instance of '{expected}'".
void raise_not_instance(PyObject* object, const char* expected) noexcept {
  PyRef qualname(PyType_GetQualName(Py_TYPE(object)));
  if (qualname) {
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(),
                 expected);
  }
}

// One level of `input_spikes`: refuses a str, requires the sequence protocol, and returns an
// iterator over the items.
PyRef sequence_iterator(PyObject* object) {
  if (PyUnicode_Check(object)) {
    PyRef qualname(PyType_GetQualName(Py_TYPE(object)));
    if (qualname) {
      PyErr_Format(PyExc_TypeError, "'%U' object cannot be taken as a nested sequence of numbers",
                   qualname.get());
    }
    return nullptr;
  }
  if (!PySequence_Check(object)) {
    raise_not_instance(object, "Sequence");
    return nullptr;
  }
  return PyRef(PyObject_GetIter(object));
}

// Walks one level: calls `each` on every item in order; false at the first failure.
template <class Each>
bool for_each_item(PyObject* sequence, Each&& each) {
  // Exact lists and tuples are read by index, exactly as their iterators would read them: the
  // size is looked up again before every item, since converting an item may run Python code.
  if (!PyUnicode_Check(sequence) && (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence))) {
    const bool is_list = PyList_CheckExact(sequence);
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t size = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
      if (i >= size) return true;
      PyRef item(Py_NewRef(is_list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i)));
      if (!each(item.get())) return false;
    }
  }
  PyRef iterator = sequence_iterator(sequence);
  if (!iterator) {
    return false;
  }
  for (;;) {
    PyObject* raw = nullptr;
    const int status = PyIter_NextItem(iterator.get(), &raw);
    if (status <= 0) {
      return status == 0;
    }
    PyRef item(raw);
    if (!each(item.get())) {
      return false;
    }
  }
}

bool append_number(PyObject* number, sim::SpikeBatch& batch) {
  double value = 0.0;
  if (PyFloat_CheckExact(number)) {
    value = PyFloat_AS_DOUBLE(number);
  } else {
    value = PyFloat_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred()) {
      return false;
    }
  }
  // IEEE conversion in the default rounding mode: nearest, ties to even; values beyond the
  // binary32 range become infinities and NaN stays NaN.
  batch.push(static_cast<float>(value));
  return true;
}

// A three-dimensional, C-contiguous numpy array of native float32 or float64: its values are
// read straight from its buffer, giving the same floats as iterating it would. Other objects,
// ndarray subclasses included (they may iterate differently), take the general path.
std::optional<SpikeInput> convert_float_array(PyObject* object, bool may_borrow) {
  if (std::string_view(Py_TYPE(object)->tp_name) != "numpy.ndarray") return std::nullopt;
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(object, view.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  BufferView held(view.release());
  const std::string_view format = held->format != nullptr ? held->format : "B";
  const bool little = std::endian::native == std::endian::little;
  const bool is_f32 = format == "f" || format == "=f" || (little && format == "<f");
  const bool is_f64 = format == "d" || format == "=d" || (little && format == "<d");
  if (held->ndim != 3 || !(is_f32 || is_f64)) return std::nullopt;
  const auto samples = static_cast<std::size_t>(held->shape[0]);
  const auto steps = static_cast<std::size_t>(held->shape[1]);
  const auto features = static_cast<std::size_t>(held->shape[2]);
  const std::size_t count = samples * steps * features;  // numpy's own size: it cannot overflow
  const std::size_t size = is_f32 ? sizeof(float) : sizeof(double);
  const auto row = static_cast<std::ptrdiff_t>(features * size);
  const sim::BatchLayout layout{samples,  steps,
                                features, row * static_cast<std::ptrdiff_t>(steps),
                                row,      static_cast<std::ptrdiff_t>(size)};
  const auto element = is_f32 ? sim::InputElement::Float32 : sim::InputElement::Float64;
#ifndef Py_GIL_DISABLED
  // The array is read in place: nothing can change it while the call holds the interpreter lock.
  if (may_borrow) {
    return SpikeInput{sim::SpikeBatch::viewing(held->buf, element, layout), std::move(held)};
  }
#endif
  const sim::SpikeBatch source = sim::SpikeBatch::viewing(held->buf, element, layout);
  std::vector<float> values(count);
  std::vector<float> converted(features);
  auto out = values.begin();
  for (std::size_t s = 0; s < samples; ++s) {
    for (std::size_t t = 0; t < steps; ++t) {
      out = std::ranges::copy(source.row(s, t, converted.data()), out).out;
    }
  }
  return SpikeInput{sim::SpikeBatch::owning(std::move(values), samples, steps, features), {}};
}

}  // namespace

PyObject* large_text(std::string_view text) {
  const auto size = static_cast<Py_ssize_t>(text.size());
  if (!simdutf::validate_ascii(text.data(), text.size())) {
    return PyUnicode_FromStringAndSize(text.data(), size);
  }
  PyObject* str = PyUnicode_New(size, 127);
  if (str == nullptr) return nullptr;
  Py_UCS1* data = PyUnicode_1BYTE_DATA(str);
  advise_huge_pages(data, text.size());
  std::memcpy(data, text.data(), text.size());
  return str;
}

std::optional<std::string_view> convert_text(PyObject* object, const char* parameter) {
  if (!PyUnicode_Check(object)) {
    if (object == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    } else {
      raise_not_instance(object, "str");
    }
    add_parameter_note(parameter);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<std::uint64_t> convert_unsigned(PyObject* object, const char* parameter) {
  PyRef index(PyNumber_Index(object));
  if (!index) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  return std::uint64_t{value};
}

std::optional<SpikeInput> convert_spike_batch(PyObject* object, const char* parameter,
                                              bool may_borrow) {
  if (auto array = convert_float_array(object, may_borrow)) return array;
  sim::SpikeBatch batch;
  const bool converted = for_each_item(object, [&](PyObject* sample) {
    const bool sample_done = for_each_item(sample, [&](PyObject* row) {
      const bool row_done =
          for_each_item(row, [&](PyObject* number) { return append_number(number, batch); });
      if (row_done) {
        batch.end_row();
      }
      return row_done;
    });
    if (sample_done) {
      batch.end_sample();
    }
    return sample_done;
  });
  if (!converted) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  return SpikeInput{std::move(batch), {}};
}

}  // namespace kovarine::pymodule
