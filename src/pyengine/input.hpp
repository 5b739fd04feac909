// The model API's input: spike trains from a buffer of any strides (numpy arrays and what
// exposes the buffer protocol) or from nested sequences. A buffer is read in place, its export
// held until the call returns (nothing can resize or free it); nested sequences are copied into
// one binary32 batch while the caller holds the interpreter lock.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>

#include "pymodule/convert.hpp"
#include "sim/batch.hpp"

namespace kovarine::pyengine {

struct BatchInput {
  sim::SpikeBatch batch;
  pymodule::BufferView buffer;  // the export a batch read in place comes from
  // A listed batch's exports: where each row's events start, their positions, their values.
  std::array<pymodule::BufferView, 3> events{};
  std::size_t samples = 0;
  std::size_t steps = 0;     // of every sample, when `uniform`
  std::size_t features = 0;  // of every row, when `uniform`; else of the first row (or 0)
  bool uniform = true;       // every sample has `steps` rows of `features` values
};

// A buffer of three dimensions, [batch, steps, features] or with `time_major`
// [steps, batch, features], of real numbers (native float32, float64, float16, bool or
// integers, any strides), read where it lies; or three levels of nested sequences read exactly
// as run_sim reads them. Values become binary32 as run_sim makes them.
std::optional<BatchInput> convert_input(PyObject* spikes, bool time_major);

// Events listed row by row, as kovarine.Events hands them over: a tuple (starts, index, value,
// samples, steps, width) of an int64 buffer of samples × steps + 1 offsets, a uint32 buffer of
// input positions and a float32 buffer of values or None (1.0 each), all contiguous and read
// where they lie. The offsets must start at 0, never decrease and end at the number of events,
// every position below `width` (else ValueError): one pass over rows and events.
std::optional<BatchInput> convert_events(PyObject* events);

}  // namespace kovarine::pyengine
