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

#include "common/layer_schema.hpp"
#include "common/reset_mode.hpp"
#include "common/saturating.hpp"
#include "pyengine/input.hpp"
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
    std::optional<std::expected<sim::ResolvedModel, sim::SimError>> loaded;
    Py_BEGIN_ALLOW_THREADS loaded.emplace(sim::load(*path));
    Py_END_ALLOW_THREADS if (!*loaded) {
      pymodule::raise_core_error(sim::display(loaded->error()));
      return nullptr;
    }
    if (auto fits = sim::check_prepared_memory(**loaded); !fits) {
      PyErr_SetString(PyExc_MemoryError, fits.error().c_str());
      return nullptr;
    }
    auto engine = std::make_unique<sim::Engine>(std::move(**loaded));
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

PyObject* blob_bytes(std::span<const float> values) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                   static_cast<Py_ssize_t>(values.size_bytes()));
}

PyObject* optional_blob(const std::optional<Floats>& values) {
  if (!values) return Py_NewRef(Py_None);
  return blob_bytes(*values);
}

Py_ssize_t text_size(std::string_view text) { return static_cast<Py_ssize_t>(text.size()); }

// A resolved layer as a dict, its "kind" the layer's type text.
struct LayerDict {
  PyObject* operator()(const sim::DenseLayer& d) const {
    PyRef weights(blob_bytes(d.weights));
    PyRef bias(optional_blob(d.bias));
    if (!weights || !bias) return nullptr;
    return Py_BuildValue("{s:s#,s:K,s:K,s:O,s:O}", "kind", kDenseSchema.type.data(),
                         text_size(kDenseSchema.type), "in_features",
                         static_cast<unsigned long long>(d.in_features), "out_features",
                         static_cast<unsigned long long>(d.out_features), "weights", weights.get(),
                         "bias", bias.get());
  }
  PyObject* operator()(const sim::LifLayer& l) const {
    const std::string_view reset = reset_mode_text(l.reset);
    PyRef alpha_syn(l.alpha_syn ? PyFloat_FromDouble(*l.alpha_syn) : Py_NewRef(Py_None));
    if (!alpha_syn) return nullptr;
    return Py_BuildValue("{s:s#,s:d,s:O,s:d,s:s#}", "kind", kLifSchema.type.data(),
                         text_size(kLifSchema.type), "alpha", static_cast<double>(l.alpha),
                         "alpha_syn", alpha_syn.get(), "threshold",
                         static_cast<double>(l.threshold), "reset", reset.data(), text_size(reset));
  }
  PyObject* operator()(const sim::Conv2dLayer& c) const {
    PyRef weights(blob_bytes(c.weights));
    PyRef bias(optional_blob(c.bias));
    if (!weights || !bias) return nullptr;
    return Py_BuildValue("{s:s#,s:K,s:K,s:K,s:K,s:(KK),s:(KK),s:O,s:O}", "kind",
                         kConv2dSchema.type.data(), text_size(kConv2dSchema.type), "in_channels",
                         static_cast<unsigned long long>(c.in_channels), "out_channels",
                         static_cast<unsigned long long>(c.out_channels), "kernel_h",
                         static_cast<unsigned long long>(c.kernel_h), "kernel_w",
                         static_cast<unsigned long long>(c.kernel_w), "stride",
                         static_cast<unsigned long long>(c.stride.first),
                         static_cast<unsigned long long>(c.stride.second), "padding",
                         static_cast<unsigned long long>(c.padding.first),
                         static_cast<unsigned long long>(c.padding.second), "weights",
                         weights.get(), "bias", bias.get());
  }
  PyObject* operator()(const sim::FlattenLayer& f) const {
    return Py_BuildValue("{s:s#,s:i,s:i}", "kind", kFlattenSchema.type.data(),
                         text_size(kFlattenSchema.type), "start_dim", f.start_dim, "end_dim",
                         f.end_dim);
  }
};

PyObject* model_layers(PyObject* self, PyObject*) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    const auto& layers = engine_of(self).model().layers;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(layers.size())));
    if (!list) return nullptr;
    for (std::size_t p = 0; p < layers.size(); ++p) {
      PyObject* entry = std::visit(LayerDict{}, layers[p]);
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
bool memory_suffices(const sim::ResolvedModel& model, const BatchInput& input,
                     std::uint64_t threads, const std::vector<sim::LayerShape>& shapes,
                     const std::vector<std::size_t>& outputs,
                     const std::vector<std::size_t>& potentials) {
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
  for (const std::size_t p : potentials) {
    kept = saturating_add(kept, array_bytes(shapes[p], false));
  }
  sim::SampleFootprint footprint = sim::sample_footprint(model, input.features, input.steps);
  if (!input.batch.in_place()) {
    // A block of input rows converted to binary32.
    footprint.bytes = saturating_add(
        footprint.bytes, saturating_product({std::min<std::uint64_t>(input.steps, sim::kBlockSteps),
                                             input.features, sizeof(float)}));
  }
  const auto checked = sim::check_memory(
      model, footprint, std::min<std::uint64_t>(*workers, std::max<std::size_t>(input.samples, 1)),
      kept);
  if (checked) return true;
  const std::string text = sim::message(checked.error());
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  return false;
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
    const auto position = pymodule::convert_unsigned(PyTuple_GET_ITEM(tuple, i), parameter);
    if (!position) return std::nullopt;
    if (*position >= layers) {
      PyErr_Format(PyExc_IndexError,
                   "layer position %llu is out of range: the model has %zu "
                   "layers",
                   static_cast<unsigned long long>(*position), layers);
      return std::nullopt;
    }
    positions.push_back(static_cast<std::size_t>(*position));
  }
  return positions;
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
    bool done = false;
    Py_BEGIN_ALLOW_THREADS done = run.wait_for(kPollInterval);
    Py_END_ALLOW_THREADS const std::size_t finished = run.finished();
    const bool failed = PyErr_CheckSignals() < 0 ||
                        (finished != reported && !report(progress, finished, run.total()));
    reported = finished;
    if (failed) {
      run.cancel();
      Py_BEGIN_ALLOW_THREADS while (!run.wait_for(kPollInterval)) {}
      Py_END_ALLOW_THREADS return false;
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
                                          "outputs", "potentials", "progress"};
constexpr pymodule::Parameters simulate_parameters{"simulate", simulate_names,
                                                   std::size(simulate_names)};

PyObject* model_simulate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(simulate_names)> slots{};
    if (!pymodule::bind(simulate_parameters, args, nargsf, kwnames, slots)) return nullptr;
    sim::Engine& engine = engine_of(self);
    const std::size_t layers = engine.model().layers.size();
    const int time_major = PyObject_IsTrue(slots[1]);
    if (time_major < 0) return nullptr;
    const auto threads = pymodule::convert_unsigned(slots[2], "threads");
    if (!threads) return nullptr;
    const auto seed = pymodule::convert_unsigned(slots[3], "seed");
    if (!seed) return nullptr;
    const auto outputs = positions_of(slots[4], layers, "outputs");
    if (!outputs) return nullptr;
    const auto potentials = positions_of(slots[5], layers, "potentials");
    if (!potentials) return nullptr;
    PyObject* const progress = slots[6];
    for (const std::size_t p : *potentials) {
      if (!std::holds_alternative<sim::LifLayer>(engine.model().layers[p])) {
        PyErr_Format(PyExc_ValueError,
                     "layer %zu is not a LIF layer: it has no membrane potential to record", p);
        return nullptr;
      }
    }
    std::optional<BatchInput> input = convert_input(slots[0], time_major != 0);
    if (!input) return nullptr;
    // run_sim's own width check comes first, so that its diagnostic is the same here, and the
    // memory an input of the wrong width would need is never the complaint.
    if (auto checked = sim::check_run(engine.model(), input->batch); !checked) {
      raise_run_failure(checked.error());
      return nullptr;
    }
    if (!input->uniform) {
      PyErr_SetString(PyExc_ValueError,
                      "spikes must have the same number of steps in every sample and the same "
                      "number of values in every row (run_sim takes ragged batches)");
      return nullptr;
    }

    const std::vector<sim::LayerShape> shapes = engine.shapes(input->features);
    if (!memory_suffices(engine.model(), *input, *threads, shapes, *outputs, *potentials)) {
      return nullptr;
    }
    sim::Recording recording;
    PyRef output_array;
    if (!make_sink(*input, shapes.back(), shapes.back().spikes, output_array, recording.output)) {
      return nullptr;
    }
    PyRef recorded(PyDict_New());
    PyRef recorded_potentials(PyDict_New());
    if (!recorded || !recorded_potentials) return nullptr;
    if (!outputs->empty()) recording.layers.resize(layers);
    for (const std::size_t p : *outputs) {
      PyRef array;
      if (!make_sink(*input, shapes[p], shapes[p].spikes, array, recording.layers[p])) {
        return nullptr;
      }
      PyRef key(PyLong_FromSize_t(p));
      PyRef entry(key ? Py_BuildValue("(OKO)", array.get(),
                                      static_cast<unsigned long long>(shapes[p].width),
                                      shapes[p].spikes ? Py_True : Py_False)
                      : nullptr);
      if (!entry || PyDict_SetItem(recorded.get(), key.get(), entry.get()) < 0) return nullptr;
    }
    if (!potentials->empty()) recording.potentials.resize(layers);
    for (const std::size_t p : *potentials) {
      PyRef array;
      if (!make_sink(*input, shapes[p], false, array, recording.potentials[p])) return nullptr;
      PyRef key(PyLong_FromSize_t(p));
      PyRef entry(
          key ? Py_BuildValue("(OK)", array.get(), static_cast<unsigned long long>(shapes[p].width))
              : nullptr);
      if (!entry || PyDict_SetItem(recorded_potentials.get(), key.get(), entry.get()) < 0) {
        return nullptr;
      }
    }

    std::optional<std::expected<std::unique_ptr<sim::Run>, sim::RunFailure>> started;
    Py_BEGIN_ALLOW_THREADS started.emplace(engine.start(input->batch, *threads, recording));
    Py_END_ALLOW_THREADS if (!*started) {
      raise_run_failure(started->error());
      return nullptr;
    }
    sim::Run& run = ***started;
    if (!wait(run, progress)) return nullptr;
    sim::SimOutput summary;
    summary.stats = run.stats();

    sim::SpikeRaster raster;
    raster.spikes = first_rows(*input, recording.output);
    raster.timesteps = input->samples > 0 ? input->steps : 0;
    raster.input_features = input->samples > 0 && input->steps > 0 ? input->features : 0;
    const std::string transcript =
        sim::render_transcript(engine.model(), summary, raster, *seed, pymodule::module_version);
    PyRef stats(stats_tuple(summary.stats));
    PyRef text(
        PyUnicode_FromStringAndSize(transcript.data(), static_cast<Py_ssize_t>(transcript.size())));
    if (!stats || !text) return nullptr;
    return Py_BuildValue(
        "(O(nnK)OOOOO)", output_array.get(), static_cast<Py_ssize_t>(input->samples),
        static_cast<Py_ssize_t>(input->steps), static_cast<unsigned long long>(shapes.back().width),
        shapes.back().spikes ? Py_True : Py_False, recorded.get(), recorded_potentials.get(),
        stats.get(), text.get());
  });
}

PyMethodDef model_methods[] = {
    {"layers", model_layers, METH_NOARGS,
     "layers($self, /)\n--\n\nOne dict per layer: its kind, widths and parameters (binary32 blobs "
     "as "
     "bytes)."},
    {"simulate", _PyCFunction_CAST(model_simulate), METH_FASTCALL | METH_KEYWORDS,
     "simulate($self, spikes, time_major, threads, seed, outputs, potentials, progress)\n--\n\n"
     "Run a batch; returns (output, (batch, steps, width), spikes, recorded outputs, recorded "
     "potentials, (total_spikes, synaptic_ops, wall_secs), transcript)."},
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
