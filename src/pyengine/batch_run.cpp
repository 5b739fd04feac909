#include "pyengine/batch_run.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "common/saturating.hpp"
#include "pyengine/errors.hpp"
#include "pyengine/without_lock.hpp"
#include "pymodule/convert.hpp"
#include "pymodule/errors.hpp"
#include "sim/evaluate.hpp"
#include "sim/memory_budget.hpp"

namespace kovarine::pyengine {
namespace {

using pymodule::PyRef;

// How often a waiting call takes the lock back to look for signals and report progress.
constexpr std::chrono::milliseconds kPollInterval{20};

void raise_run_failure(const sim::RunFailure& failure) {
  if (const auto* error = std::get_if<sim::SimError>(&failure)) {
    pymodule::raise_core_error(sim::display(*error));
  } else if (const auto* fault = std::get_if<InternalFault>(&failure)) {
    pymodule::raise_internal_error(fault->message);
  } else {
    // Beyond what the simulator supports, asked for by the caller: an error of their input.
    raise_error(&ErrorClasses::input, std::get<sim::SimulatorLimit>(failure).message, nullptr);
  }
}

// A bytearray of `size` bytes whose contents the run fills in.
PyObject* new_array(std::size_t size, void** data) {
  PyObject* array = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (array != nullptr) *data = PyByteArray_AS_STRING(array);
  return array;
}

// The shape of one step's values: (width,), or (channels, height, width) for a feature map.
PyObject* value_shape(const sim::LayerShape& shape) {
  if (shape.dims) {
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>((*shape.dims)[0]),
                         static_cast<unsigned long long>((*shape.dims)[1]),
                         static_cast<unsigned long long>((*shape.dims)[2]));
  }
  return Py_BuildValue("(K)", static_cast<unsigned long long>(shape.width));
}

// A sink over a fresh bytearray for rows of `shape`; the array goes into `owner`.
bool make_sink(const BatchInput& input, const sim::LayerShape& shape, bool bytes, PyRef& owner,
               sim::RowSink& sink) {
  const std::size_t values = input.samples * input.steps * shape.width;
  void* data = nullptr;
  owner.reset(new_array(values * (bytes ? 1 : sizeof(float)), &data));
  if (!owner) return false;
  sink = {data, input.steps, shape.width, bytes};
  return true;
}

// Whether the run fits in the memory the process can still have (else MemoryError): the
// samples in flight and the arrays it fills, worked out before any of them is allocated.
bool memory_suffices(const sim::Network& network, const BatchInput& input, std::uint64_t threads,
                     const std::vector<sim::LayerShape>& shapes,
                     const std::vector<std::size_t>& outputs,
                     const std::vector<StateRequest>& states) {
  const auto workers = sim::worker_count(threads, input.samples);
  if (!workers) return true;  // the run refuses the count itself
  const std::uint64_t rows = saturating_mul(input.samples, input.steps);
  const auto array_bytes = [&](const sim::LayerShape& shape, bool bytes) {
    return saturating_mul(saturating_mul(rows, shape.width), bytes ? 1 : sizeof(float));
  };
  std::uint64_t kept = array_bytes(shapes.back(), shapes.back().spikes);
  for (const std::size_t p : outputs) {
    kept = saturating_add(kept, array_bytes(shapes[p], shapes[p].spikes));
  }
  for (const StateRequest& state : states) {
    kept = saturating_add(kept, array_bytes(shapes[state.position], false));
  }
  sim::SampleFootprint footprint = sim::sample_footprint(network, input.features, input.steps);
  if (!input.batch.in_place()) {
    // A block of input rows converted to binary32.
    footprint.bytes = saturating_add(
        footprint.bytes,
        saturating_product({std::min<std::uint64_t>(input.steps, network.most_block_steps()),
                            input.features, sizeof(float)}));
  }
  // Each worker may evaluate a group of samples at once.
  const std::uint64_t group =
      sim::group_large_weights(network.most_block_steps(), input.samples, *workers);
  const auto checked =
      sim::check_memory(network, footprint,
                        std::min<std::uint64_t>(saturating_mul(*workers, group),
                                                std::max<std::size_t>(input.samples, 1)),
                        kept);
  if (checked) return true;
  raise_error(&ErrorClasses::memory, sim::message(checked.error()),
              "simulate fewer samples or steps at a time, or on fewer threads");
  return false;
}

// Calls progress(done, total); false with its exception set when it raises.
bool report(PyObject* progress, std::size_t done, std::size_t total) {
  if (progress == Py_None) return true;
  PyRef result(PyObject_CallFunction(progress, "nn", static_cast<Py_ssize_t>(done),
                                     static_cast<Py_ssize_t>(total)));
  return result != nullptr;
}

// Waits for `run` without the interpreter lock, taking it back every poll interval to let signal
// handlers run and to report progress. When either raises, the run is cancelled and waited for,
// and false is returned with that exception set.
bool wait(sim::Run& run, PyObject* progress, bool finished_wins) {
  std::size_t reported = 0;
  for (;;) {
    const bool done = without_lock([&] { return run.wait_for(kPollInterval); });
    if (done && finished_wins) return true;
    const std::size_t finished = run.finished();
    const bool failed = PyErr_CheckSignals() < 0 ||
                        (finished != reported && !report(progress, finished, run.total()));
    reported = finished;
    if (failed) {
      run.cancel();
      without_lock([&] {
        while (!run.wait_for(kPollInterval)) {
        }
      });
      return false;
    }
    if (done) return true;
  }
}

}  // namespace

std::optional<std::size_t> position_of(PyObject* object, std::size_t layers) {
  // Any integer (numpy's too), but not a bool, which is a flag rather than a position.
  if (PyBool_Check(object) || !PyIndex_Check(object)) {
    PyRef type_name(PyType_GetName(Py_TYPE(object)));
    if (type_name) {
      PyErr_Format(PyExc_TypeError, "a layer position is an int, not %U", type_name.get());
    }
    return std::nullopt;
  }
  PyRef index(PyNumber_Index(object));
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  const auto count = static_cast<long long>(layers);
  if (overflow != 0 || value < -count || value >= count) {
    PyErr_Format(PyExc_IndexError, "layer position %S is out of range: the model has %zu layers",
                 index.get(), layers);
    return std::nullopt;
  }
  return static_cast<std::size_t>(value < 0 ? value + count : value);
}

std::optional<std::vector<std::size_t>> positions_of(PyObject* tuple, std::size_t layers,
                                                     const char* parameter) {
  if (!PyTuple_Check(tuple)) {
    PyErr_Format(PyExc_TypeError, "%s must be a tuple of layer positions", parameter);
    return std::nullopt;
  }
  std::vector<std::size_t> positions;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    const auto position = position_of(PyTuple_GET_ITEM(tuple, i), layers);
    if (!position) return std::nullopt;
    positions.push_back(*position);
  }
  return positions;
}

std::optional<sim::Recordable> state_named(PyObject* name) {
  if (PyUnicode_Check(name)) {
    if (PyUnicode_CompareWithASCIIString(name, "v_mem") == 0) return sim::Recordable::Membrane;
    if (PyUnicode_CompareWithASCIIString(name, "i_syn") == 0) return sim::Recordable::Current;
  }
  return std::nullopt;
}

bool check_records(const sim::Network& network, const StateRequest& state) {
  if (network.unit(state.position).records(state.what)) return true;
  raise_input_error("record the states of the layers that keep them (Model.layers)",
                    state.what == sim::Recordable::Membrane
                        ? "layer %zu is not a LIF layer: it has no membrane potential to record"
                        : "layer %zu has no synaptic current to record",
                    state.position);
  return false;
}

std::optional<std::vector<StateRequest>> states_of(PyObject* tuple, const sim::Network& network) {
  if (!PyTuple_Check(tuple)) {
    PyErr_SetString(PyExc_TypeError, "states must be a tuple of (position, name) pairs");
    return std::nullopt;
  }
  std::vector<StateRequest> states;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(tuple, i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(pair, 1))) {
      PyErr_SetString(PyExc_TypeError, "states must be a tuple of (position, name) pairs");
      return std::nullopt;
    }
    const auto position = position_of(PyTuple_GET_ITEM(pair, 0), network.size());
    if (!position) return std::nullopt;
    const auto what = state_named(PyTuple_GET_ITEM(pair, 1));
    if (!what) {
      raise_input_error_about("record \"v_mem\" or \"i_syn\"",
                              "a layer records \"v_mem\" or \"i_syn\", not %s",
                              PyTuple_GET_ITEM(pair, 1));
      return std::nullopt;
    }
    if (!check_records(network, {*position, *what})) return std::nullopt;
    states.push_back({*position, *what});
  }
  return states;
}

std::optional<BatchInput> read_input(PyObject* spikes, PyObject* events, bool time_major) {
  if (events == Py_None) return convert_input(spikes, time_major);
  if (spikes != Py_None) {
    PyErr_SetString(PyExc_TypeError, "give spikes or events, not both");
    return std::nullopt;
  }
  return convert_events(events);
}

std::optional<BatchOutcome> run_batch(sim::Engine& engine, const BatchInput& input,
                                      std::uint64_t threads,
                                      const std::vector<std::size_t>& outputs,
                                      const std::vector<StateRequest>& states, PyObject* progress,
                                      std::span<sim::SampleState> kept, bool finished_wins,
                                      Interruption& interrupted) {
  interrupted = Interruption::None;
  const sim::Network& network = engine.network();
  const std::size_t layers = network.size();
  // run_sim's own width check comes first, so that its diagnostic is the same here, and the
  // memory an input of the wrong width would need is never the complaint.
  if (auto checked = sim::check_run(network, input.batch); !checked) {
    raise_run_failure(checked.error());
    return std::nullopt;
  }
  if (!input.uniform) {
    raise_input_error(
        "give every sample the same steps and every row the same width, or run "
        "a ragged batch with run_sim",
        "spikes must have the same number of steps in every sample and the same "
        "number of values in every row (run_sim takes ragged batches)");
    return std::nullopt;
  }
  BatchOutcome outcome;
  outcome.shapes = network.shapes(input.features);
  const std::vector<sim::LayerShape>& shapes = outcome.shapes;
  if (!memory_suffices(network, input, threads, shapes, outputs, states)) return std::nullopt;
  sim::Recording recording;
  if (!make_sink(input, shapes.back(), shapes.back().spikes, outcome.output, recording.output)) {
    return std::nullopt;
  }
  outcome.output_sink = recording.output;
  outcome.recorded.reset(PyDict_New());
  outcome.recorded_states.reset(PyDict_New());
  if (!outcome.recorded || !outcome.recorded_states) return std::nullopt;
  if (!outputs.empty()) recording.layers.resize(layers);
  for (const std::size_t p : outputs) {
    PyRef array;
    if (!make_sink(input, shapes[p], shapes[p].spikes, array, recording.layers[p])) {
      return std::nullopt;
    }
    PyRef key(PyLong_FromSize_t(p));
    PyRef layout(value_shape(shapes[p]));
    PyRef entry(key && layout ? Py_BuildValue("(OOO)", array.get(), layout.get(),
                                              shapes[p].spikes ? Py_True : Py_False)
                              : nullptr);
    if (!entry || PyDict_SetItem(outcome.recorded.get(), key.get(), entry.get()) < 0) {
      return std::nullopt;
    }
  }
  if (!states.empty()) recording.states.resize(layers);
  for (const StateRequest& state : states) {
    PyRef array;
    sim::RowSink& sink = recording.states[state.position][static_cast<std::size_t>(state.what)];
    if (!make_sink(input, shapes[state.position], false, array, sink)) return std::nullopt;
    PyRef key(Py_BuildValue("(ns)", static_cast<Py_ssize_t>(state.position),
                            state.what == sim::Recordable::Membrane ? "v_mem" : "i_syn"));
    PyRef layout(value_shape(shapes[state.position]));
    PyRef entry(key && layout ? Py_BuildValue("(OO)", array.get(), layout.get()) : nullptr);
    if (!entry || PyDict_SetItem(outcome.recorded_states.get(), key.get(), entry.get()) < 0) {
      return std::nullopt;
    }
  }

  const auto started = without_lock(
      [&] { return engine.start(input.batch, {.threads = threads}, recording, kept); });
  if (!started) {
    raise_run_failure(started.error());
    return std::nullopt;
  }
  sim::Run& run = **started;
  // From here on the states may have moved on.
  interrupted = Interruption::Partway;
  if (!wait(run, progress, finished_wins)) return std::nullopt;
  outcome.stats = run.stats();  // a worker's exception comes back from here
  interrupted = Interruption::None;
  return outcome;
}

PyObject* stats_tuple(const sim::SimStats& stats) {
  return Py_BuildValue("(KKd)", static_cast<unsigned long long>(stats.total_spikes),
                       static_cast<unsigned long long>(stats.synaptic_ops), stats.wall_secs);
}

}  // namespace kovarine::pyengine
