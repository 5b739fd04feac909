// `kovarine._engine.Model`: an artifact loaded and resolved once, simulated many times with the
// interpreter lock released. Its Python face is kovarine/model.py; this type is the engine room:
// results come back as bytearrays that the package views as numpy arrays without a copy.
#include "pyengine/model.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/saturating.hpp"
#include "model/load.hpp"
#include "pyengine/input.hpp"
#include "pyengine/without_lock.hpp"
#include "pymodule/arguments.hpp"
#include "pymodule/convert.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/version.hpp"
#include "sim/engine.hpp"
#include "sim/memory_budget.hpp"
#include "sim/raster.hpp"
#include "sim/transcript.hpp"

namespace kovarine::pyengine {
namespace {

using pymodule::PyRef;

struct ModelObject {
  PyObject_HEAD sim::Engine* engine;
};

sim::Engine& engine_of(PyObject* self) { return *reinterpret_cast<ModelObject*>(self)->engine; }

// How often a waiting call takes the lock back to look for signals and report progress.
constexpr std::chrono::milliseconds kPollInterval{20};

void raise_run_failure(const sim::RunFailure& failure) {
  if (const auto* error = std::get_if<sim::SimError>(&failure)) {
    pymodule::raise_core_error(sim::display(*error));
  } else if (const auto* fault = std::get_if<InternalFault>(&failure)) {
    pymodule::raise_internal_error(fault->message);
  } else {
    // Beyond what the simulator supports, asked for by the caller: an error of their input.
    PyErr_SetString(PyExc_ValueError, std::get<sim::SimulatorLimit>(failure).message.c_str());
  }
}

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    static const char* names[] = {"path", nullptr};
    PyObject* path_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Model", const_cast<char**>(names),
                                     &path_object)) {
      return nullptr;
    }
    const auto path = pymodule::convert_text(path_object, "path");
    if (!path) return nullptr;
    auto loaded = without_lock([&] { return model::load_network(*path); });
    if (!loaded) {
      pymodule::raise_core_error(loaded.error());
      return nullptr;
    }
    sim::Network network = std::move(*loaded);
    if (auto fits = sim::check_prepared_memory(network); !fits) {
      PyErr_SetString(PyExc_MemoryError, fits.error().c_str());
      return nullptr;
    }
    network.prepare();
    auto engine = std::make_unique<sim::Engine>(std::move(network));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<ModelObject*>(self)->engine = engine.release();
    return self;
  });
}

void model_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ModelObject*>(self)->engine;
  type->tp_free(self);
  Py_DECREF(type);
}

// A field's value as Python has it: binary32 and uint16 arrays as bytes (native order), pairs as
// tuples, null as None.
struct FieldObject {
  PyObject* operator()(std::monostate) const { return Py_NewRef(Py_None); }
  PyObject* operator()(std::uint64_t v) const {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  }
  PyObject* operator()(std::int64_t v) const { return PyLong_FromLongLong(v); }
  PyObject* operator()(double v) const { return PyFloat_FromDouble(v); }
  PyObject* operator()(std::string_view v) const {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  }
  PyObject* operator()(std::span<const float> v) const {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                     static_cast<Py_ssize_t>(v.size_bytes()));
  }
  PyObject* operator()(std::span<const std::uint16_t> v) const {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                     static_cast<Py_ssize_t>(v.size_bytes()));
  }
  PyObject* operator()(std::pair<std::uint64_t, std::uint64_t> v) const {
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(v.first),
                         static_cast<unsigned long long>(v.second));
  }
};

// A layer as a dict: "kind", its type text, and its fields.
PyObject* layer_dict(const sim::LayerUnit& unit) {
  const sim::LayerDescription description = unit.describe();
  PyRef dict(PyDict_New());
  PyRef kind(FieldObject{}(description.kind));
  if (!dict || !kind || PyDict_SetItemString(dict.get(), "kind", kind.get()) < 0) return nullptr;
  for (const sim::FieldValue& field : description.fields) {
    PyRef key(FieldObject{}(field.key));
    PyRef value(std::visit(FieldObject{}, field.value));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* model_layers(PyObject* self, PyObject*) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    const sim::Network& network = engine_of(self).network();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(network.size())));
    if (!list) return nullptr;
    for (std::size_t p = 0; p < network.size(); ++p) {
      PyObject* entry = layer_dict(network.unit(p));
      if (entry == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(p), entry);
    }
    return list.release();
  });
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

// A layer's recording of what it keeps: its position and what.
struct StateRequest {
  std::size_t position;
  sim::Recordable what;
};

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
        footprint.bytes, saturating_product({std::min<std::uint64_t>(input.steps, sim::kBlockSteps),
                                             input.features, sizeof(float)}));
  }
  const auto checked = sim::check_memory(
      network, footprint,
      std::min<std::uint64_t>(*workers, std::max<std::size_t>(input.samples, 1)), kept);
  if (checked) return true;
  const std::string text = sim::message(checked.error());
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  return false;
}

// A layer position from an int, below `layers`.
std::optional<std::size_t> position_of(PyObject* object, std::size_t layers,
                                       const char* parameter) {
  const auto position = pymodule::convert_unsigned(object, parameter);
  if (!position) return std::nullopt;
  if (*position >= layers) {
    PyErr_Format(PyExc_IndexError, "layer position %llu is out of range: the model has %zu layers",
                 static_cast<unsigned long long>(*position), layers);
    return std::nullopt;
  }
  return static_cast<std::size_t>(*position);
}

// The positions of a tuple of ints, each below `layers`.
std::optional<std::vector<std::size_t>> positions_of(PyObject* tuple, std::size_t layers,
                                                     const char* parameter) {
  if (!PyTuple_Check(tuple)) {
    PyErr_Format(PyExc_TypeError, "%s must be a tuple of layer positions", parameter);
    return std::nullopt;
  }
  std::vector<std::size_t> positions;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    const auto position = position_of(PyTuple_GET_ITEM(tuple, i), layers, parameter);
    if (!position) return std::nullopt;
    positions.push_back(*position);
  }
  return positions;
}

// The (position, "v_mem" or "i_syn") pairs of a tuple, each a layer that records it.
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
    const auto position = position_of(PyTuple_GET_ITEM(pair, 0), network.size(), "states");
    if (!position) return std::nullopt;
    const char* const text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(pair, 1));
    if (text == nullptr) return std::nullopt;
    const std::string_view name = text;
    const bool membrane = name == "v_mem";
    if (!membrane && name != "i_syn") {
      PyErr_Format(PyExc_ValueError, "a layer records \"v_mem\" or \"i_syn\", not \"%s\"",
                   name.data());
      return std::nullopt;
    }
    const sim::Recordable what = membrane ? sim::Recordable::Membrane : sim::Recordable::Current;
    if (!network.unit(*position).records(what)) {
      PyErr_Format(PyExc_ValueError,
                   membrane ? "layer %zu is not a LIF layer: it has no membrane potential to record"
                            : "layer %zu has no synaptic current to record",
                   *position);
      return std::nullopt;
    }
    states.push_back({*position, what});
  }
  return states;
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
bool wait(sim::Run& run, PyObject* progress) {
  std::size_t reported = 0;
  for (;;) {
    const bool done = without_lock([&] { return run.wait_for(kPollInterval); });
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

// The first sample's output rows for the transcript, read back from the output array.
sim::SampleOutput first_rows(const BatchInput& input, const sim::RowSink& output) {
  sim::SampleOutput rows;
  // Empty rows tell the transcript nothing (no prediction, no rate), however many there are.
  if (input.samples == 0 || output.width == 0) return rows;
  std::vector<float> row(output.width);
  for (std::size_t t = 0; t < input.steps; ++t) {
    for (std::size_t k = 0; k < output.width; ++k) {
      row[k] = output.bytes ? static_cast<float>(static_cast<const std::uint8_t*>(
                                  output.data)[t * output.width + k])
                            : static_cast<const float*>(output.data)[t * output.width + k];
    }
    rows.append_row(row);
  }
  return rows;
}

PyObject* stats_tuple(const sim::SimStats& stats) {
  return Py_BuildValue("(KKd)", static_cast<unsigned long long>(stats.total_spikes),
                       static_cast<unsigned long long>(stats.synaptic_ops), stats.wall_secs);
}

constexpr const char* simulate_names[] = {"spikes",  "time_major", "threads", "seed",
                                          "outputs", "states",     "progress"};
constexpr pymodule::Parameters simulate_parameters{"simulate", simulate_names,
                                                   std::size(simulate_names)};

PyObject* model_simulate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(simulate_names)> slots{};
    if (!pymodule::bind(simulate_parameters, args, nargsf, kwnames, slots)) return nullptr;
    sim::Engine& engine = engine_of(self);
    const sim::Network& network = engine.network();
    const std::size_t layers = network.size();
    const int time_major = PyObject_IsTrue(slots[1]);
    if (time_major < 0) return nullptr;
    const auto threads = pymodule::convert_unsigned(slots[2], "threads");
    if (!threads) return nullptr;
    const auto seed = pymodule::convert_unsigned(slots[3], "seed");
    if (!seed) return nullptr;
    const auto outputs = positions_of(slots[4], layers, "outputs");
    if (!outputs) return nullptr;
    const auto states = states_of(slots[5], network);
    if (!states) return nullptr;
    PyObject* const progress = slots[6];
    std::optional<BatchInput> input = convert_input(slots[0], time_major != 0);
    if (!input) return nullptr;
    // run_sim's own width check comes first, so that its diagnostic is the same here, and the
    // memory an input of the wrong width would need is never the complaint.
    if (auto checked = sim::check_run(network, input->batch); !checked) {
      raise_run_failure(checked.error());
      return nullptr;
    }
    if (!input->uniform) {
      PyErr_SetString(PyExc_ValueError,
                      "spikes must have the same number of steps in every sample and the same "
                      "number of values in every row (run_sim takes ragged batches)");
      return nullptr;
    }

    const std::vector<sim::LayerShape> shapes = network.shapes(input->features);
    if (!memory_suffices(network, *input, *threads, shapes, *outputs, *states)) {
      return nullptr;
    }
    sim::Recording recording;
    PyRef output_array;
    if (!make_sink(*input, shapes.back(), shapes.back().spikes, output_array, recording.output)) {
      return nullptr;
    }
    PyRef recorded(PyDict_New());
    PyRef recorded_states(PyDict_New());
    if (!recorded || !recorded_states) return nullptr;
    if (!outputs->empty()) recording.layers.resize(layers);
    for (const std::size_t p : *outputs) {
      PyRef array;
      if (!make_sink(*input, shapes[p], shapes[p].spikes, array, recording.layers[p])) {
        return nullptr;
      }
      PyRef key(PyLong_FromSize_t(p));
      PyRef layout(value_shape(shapes[p]));
      PyRef entry(key && layout ? Py_BuildValue("(OOO)", array.get(), layout.get(),
                                                shapes[p].spikes ? Py_True : Py_False)
                                : nullptr);
      if (!entry || PyDict_SetItem(recorded.get(), key.get(), entry.get()) < 0) return nullptr;
    }
    if (!states->empty()) recording.states.resize(layers);
    for (const StateRequest& state : *states) {
      PyRef array;
      sim::RowSink& sink = recording.states[state.position][static_cast<std::size_t>(state.what)];
      if (!make_sink(*input, shapes[state.position], false, array, sink)) return nullptr;
      PyRef key(Py_BuildValue("(ns)", static_cast<Py_ssize_t>(state.position),
                              state.what == sim::Recordable::Membrane ? "v_mem" : "i_syn"));
      PyRef layout(value_shape(shapes[state.position]));
      PyRef entry(key && layout ? Py_BuildValue("(OO)", array.get(), layout.get()) : nullptr);
      if (!entry || PyDict_SetItem(recorded_states.get(), key.get(), entry.get()) < 0) {
        return nullptr;
      }
    }

    const auto started =
        without_lock([&] { return engine.start(input->batch, {.threads = *threads}, recording); });
    if (!started) {
      raise_run_failure(started.error());
      return nullptr;
    }
    sim::Run& run = **started;
    if (!wait(run, progress)) return nullptr;
    sim::SimOutput summary;
    summary.stats = run.stats();

    sim::SpikeRaster raster;
    raster.spikes = first_rows(*input, recording.output);
    raster.timesteps = input->samples > 0 ? input->steps : 0;
    raster.input_features = input->samples > 0 && input->steps > 0 ? input->features : 0;
    const std::string transcript =
        sim::render_transcript(network.summary(), summary, raster, *seed, pymodule::module_version);
    PyRef stats(stats_tuple(summary.stats));
    PyRef text(
        PyUnicode_FromStringAndSize(transcript.data(), static_cast<Py_ssize_t>(transcript.size())));
    if (!stats || !text) return nullptr;
    return Py_BuildValue(
        "(O(nnK)OOOOO)", output_array.get(), static_cast<Py_ssize_t>(input->samples),
        static_cast<Py_ssize_t>(input->steps), static_cast<unsigned long long>(shapes.back().width),
        shapes.back().spikes ? Py_True : Py_False, recorded.get(), recorded_states.get(),
        stats.get(), text.get());
  });
}

// records(position, name): whether the layer at `position` records "v_mem" or "i_syn".
PyObject* model_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    if (nargs != 2 || !PyUnicode_Check(args[1])) {
      PyErr_SetString(PyExc_TypeError, "records(position, name) takes a position and a str");
      return nullptr;
    }
    const sim::Network& network = engine_of(self).network();
    const auto position = position_of(args[0], network.size(), "position");
    if (!position) return nullptr;
    const char* const text = PyUnicode_AsUTF8(args[1]);
    if (text == nullptr) return nullptr;
    const std::string_view name = text;
    const bool records =
        (name == "v_mem" && network.unit(*position).records(sim::Recordable::Membrane)) ||
        (name == "i_syn" && network.unit(*position).records(sim::Recordable::Current));
    return Py_NewRef(records ? Py_True : Py_False);
  });
}

PyMethodDef model_methods[] = {
    {"records", _PyCFunction_CAST(model_records), METH_FASTCALL,
     "records($self, position, name, /)\n--\n\nWhether the layer at `position` records "
     "`name` (\"v_mem\" or \"i_syn\")."},
    {"layers", model_layers, METH_NOARGS,
     "layers($self, /)\n--\n\nOne dict per layer: its kind, widths and parameters (binary32 blobs "
     "as "
     "bytes)."},
    {"simulate", _PyCFunction_CAST(model_simulate), METH_FASTCALL | METH_KEYWORDS,
     "simulate($self, spikes, time_major, threads, seed, outputs, states, progress)\n--\n\n"
     "Run a batch; returns (output, (batch, steps, width), spikes, recorded outputs, recorded "
     "states, (total_spikes, synaptic_ops, wall_secs), transcript)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&model_dealloc)},
    {Py_tp_methods, model_methods},
    {Py_tp_doc, const_cast<char*>("Model(path)\n--\n\nAn artifact loaded and resolved once.")},
    {0, nullptr},
};

PyType_Spec model_spec = {
    "kovarine._engine.Model",
    sizeof(ModelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    model_slots,
};

}  // namespace

PyObject* model_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &model_spec, nullptr);
}

}  // namespace kovarine::pyengine
