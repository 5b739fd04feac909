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
#include "pyengine/batch_run.hpp"
#include "pyengine/errors.hpp"
#include "pyengine/input.hpp"
#include "pyengine/model_files.hpp"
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
      raise_error(&ErrorClasses::memory, fits.error(),
                  "free memory, or load the model on a machine with more");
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
  return pymodule::guarded([&]() -> PyObject* { return layer_list(engine_of(self).network()); });
}

PyObject* model_passed_over(PyObject* self, PyObject*) noexcept {
  return pymodule::guarded(
      [&]() -> PyObject* { return passed_over_list(engine_of(self).network().passed_over()); });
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

constexpr const char* simulate_names[] = {"spikes",  "time_major", "threads",  "seed",
                                          "outputs", "states",     "progress", "events"};
constexpr pymodule::Parameters simulate_parameters{"simulate", simulate_names,
                                                   std::size(simulate_names)};

PyObject* model_simulate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(simulate_names)> slots{};
    if (!pymodule::bind(simulate_parameters, args, nargsf, kwnames, slots)) return nullptr;
    sim::Engine& engine = engine_of(self);
    const sim::Network& network = engine.network();
    const int time_major = PyObject_IsTrue(slots[1]);
    if (time_major < 0) return nullptr;
    const auto threads = pymodule::convert_unsigned(slots[2], "threads");
    if (!threads) return nullptr;
    const auto seed = pymodule::convert_unsigned(slots[3], "seed");
    if (!seed) return nullptr;
    const auto outputs = positions_of(slots[4], network.size(), "outputs");
    if (!outputs) return nullptr;
    const auto states = states_of(slots[5], network);
    if (!states) return nullptr;
    std::optional<BatchInput> input =
        read_input(slots[0], slots[7] != nullptr ? slots[7] : Py_None, time_major != 0);
    if (!input) return nullptr;
    Interruption interrupted = Interruption::None;
    std::optional<BatchOutcome> outcome =
        run_batch(engine, *input, *threads, *outputs, *states, slots[6], {}, false, interrupted);
    if (!outcome) return nullptr;
    sim::SimOutput summary;
    summary.stats = outcome->stats;
    const sim::LayerShape& last = outcome->shapes.back();

    sim::SpikeRaster raster;
    raster.spikes = first_rows(*input, outcome->output_sink);
    raster.timesteps = input->samples > 0 ? input->steps : 0;
    raster.input_features = input->samples > 0 && input->steps > 0 ? input->features : 0;
    const std::string transcript =
        sim::render_transcript(network.summary(), summary, raster, *seed, pymodule::module_version);
    PyRef stats(stats_tuple(summary.stats));
    PyRef text(
        PyUnicode_FromStringAndSize(transcript.data(), static_cast<Py_ssize_t>(transcript.size())));
    if (!stats || !text) return nullptr;
    return Py_BuildValue(
        "(O(nnK)OOOOO)", outcome->output.get(), static_cast<Py_ssize_t>(input->samples),
        static_cast<Py_ssize_t>(input->steps), static_cast<unsigned long long>(last.width),
        last.spikes ? Py_True : Py_False, outcome->recorded.get(), outcome->recorded_states.get(),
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
    const auto position = position_of(args[0], network.size());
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

// One key of `record`: a position, or a (position, "v_mem" or "i_syn") pair. Adds it to
// `outputs` (key: the position as an int, value: the position from 0) or `states` (key:
// (position, name), value: (position from 0, name)).
bool add_record_key(const sim::Network& network, PyObject* key, PyObject* outputs,
                    PyObject* states) {
  const bool pair = PyTuple_Check(key);
  std::optional<sim::Recordable> what;
  if (pair && PyTuple_GET_SIZE(key) == 2) what = state_named(PyTuple_GET_ITEM(key, 1));
  if (pair && !what) {
    raise_input_error_about(
        "record layer positions and (position, \"v_mem\") or (position, "
        "\"i_syn\") pairs",
        "record takes layer positions and (position, \"v_mem\") or "
        "(position, \"i_syn\") pairs, not %s",
        key);
    return false;
  }
  PyObject* given = pair ? PyTuple_GET_ITEM(key, 0) : key;
  const auto position = position_of(given, network.size());
  if (!position) return false;
  PyRef index(PyNumber_Index(given));
  if (!index) return false;
  if (!pair) {
    PyRef value(PyLong_FromSize_t(*position));
    return value && PyDict_SetItem(outputs, index.get(), value.get()) == 0;
  }
  if (!check_records(network, {*position, *what})) return false;
  PyObject* name = PyTuple_GET_ITEM(key, 1);
  PyRef state_key(PyTuple_Pack(2, index.get(), name));
  PyRef value(Py_BuildValue("(nO)", static_cast<Py_ssize_t>(*position), name));
  return state_key && value && PyDict_SetItem(states, state_key.get(), value.get()) == 0;
}

// record_keys(record): the keys of `record` checked against the model, as (outputs, states).
PyObject* model_record_keys(PyObject* self, PyObject* record) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    const sim::Network& network = engine_of(self).network();
    PyRef outputs(PyDict_New());
    PyRef states(PyDict_New());
    PyRef keys(PyObject_GetIter(record));
    if (!outputs || !states || !keys) return nullptr;
    while (PyRef key{PyIter_Next(keys.get())}) {
      if (!add_record_key(network, key.get(), outputs.get(), states.get())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyTuple_Pack(2, outputs.get(), states.get());
  });
}

PyMethodDef model_methods[] = {
    {"records", _PyCFunction_CAST(model_records), METH_FASTCALL,
     "records($self, position, name, /)\n--\n\nWhether the layer at `position` (negative: "
     "from the end) records "
     "`name` (\"v_mem\" or \"i_syn\")."},
    {"record_keys", model_record_keys, METH_O,
     "record_keys($self, record, /)\n--\n\nThe layer positions and (position, \"v_mem\" or "
     "\"i_syn\") pairs of `record` checked against the model: ({position: position from 0}, "
     "{(position, name): (position from 0, name)})."},
    {"layers", model_layers, METH_NOARGS,
     "layers($self, /)\n--\n\nOne dict per layer: its kind, widths and parameters (binary32 blobs "
     "as "
     "bytes)."},
    {"passed_over", model_passed_over, METH_NOARGS,
     "passed_over($self, /)\n--\n\nThe (position, kind) of each layer the simulator does not "
     "run as written."},
    {"simulate", _PyCFunction_CAST(model_simulate), METH_FASTCALL | METH_KEYWORDS,
     "simulate($self, spikes, time_major, threads, seed, outputs, states, progress, events=None)"
     "\n--\n\n"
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

PyObject* layer_list(const sim::Network& network) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(network.size())));
  if (!list) return nullptr;
  for (std::size_t p = 0; p < network.size(); ++p) {
    PyObject* entry = layer_dict(network.unit(p));
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(p), entry);
  }
  return list.release();
}

sim::Engine* model_engine(PyObject* module, PyObject* object) {
  PyRef type(PyObject_GetAttrString(module, "Model"));
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type.get()))) {
    PyErr_Format(PyExc_TypeError, "a session steps a kovarine._engine.Model, not %T", object);
    return nullptr;
  }
  return &engine_of(object);
}

PyObject* model_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &model_spec, nullptr);
}

}  // namespace kovarine::pyengine