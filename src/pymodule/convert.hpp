// The conversion rules from Python arguments to core values. Each returns nothing with an
// exception set when the argument does not convert; that exception carries the note
// "while processing '{parameter}'".
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/batch.hpp"

namespace kovarine::pymodule {

// A str (or subclass) as its UTF-8 encoding, which the str object holds: valid while the object
// lives (an argument lives for the whole call), and never copied, for texts of many megabytes.
std::optional<std::string_view> convert_text(PyObject* object, const char* parameter);

// A str of a text of many megabytes (an artifact): an ASCII text is copied in as it is,
// skipping the UTF-8 decoder, into huge pages.
PyObject* large_text(std::string_view text);

// An int (bool included) or an object with __index__ that fits an unsigned 64-bit integer.
std::optional<std::uint64_t> convert_unsigned(PyObject* object, const char* parameter);

struct ReleaseBuffer {
  void operator()(Py_buffer* view) const noexcept {
    PyBuffer_Release(view);
    delete view;
  }
};
using BufferView = std::unique_ptr<Py_buffer, ReleaseBuffer>;

// The converted input: the batch, and the caller's buffer it may read in place (held until the
// batch is no longer used).
struct SpikeInput {
  sim::SpikeBatch batch;
  BufferView buffer;
};

// Three levels of sequences (samples, time steps, features) of numbers, each rounded to the
// nearest binary32. Shapes are not checked: samples and rows may differ in length. A float32
// numpy array is read in place only with `may_borrow`: when no Python code can run between
// this conversion and the end of the simulation (code that could write to the array or resize
// it); otherwise its values are copied.
std::optional<SpikeInput> convert_spike_batch(PyObject* object, const char* parameter,
                                              bool may_borrow);

}  // namespace kovarine::pymodule
