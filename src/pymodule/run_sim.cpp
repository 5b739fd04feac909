#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/saturating.hpp"
#include "pymodule/arguments.hpp"
#include "pymodule/callables.hpp"
#include "pymodule/convert.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/version.hpp"
#include "sim/batch.hpp"
#include "sim/driver.hpp"
#include "sim/engine.hpp"
#include "sim/error.hpp"
#include "sim/evaluate.hpp"
#include "sim/memory_budget.hpp"
#include "sim/model.hpp"
#include "sim/raster.hpp"
#include "sim/transcript.hpp"

namespace kovarine::pymodule {
namespace {

// The order fixes the slot indexes that convert_arguments uses, and the length sizes the slot
// array in run_sim, so a new parameter has to be added in step with both.
constexpr const char* parameter_names[] = {"artifact_path", "input_spikes", "threads", "seed"};
constexpr Parameters parameters{"run_sim", parameter_names, 2};

// The converted arguments of one call.
struct RunRequest {
  std::string_view artifact_path;  // held by the argument str
  SpikeInput input;
  std::uint64_t threads = 0;  // 0 = the thread pool's default worker count
  std::uint64_t seed = 0;     // printed in the transcript only
};

// An absent argument keeps its default.
bool convert_optional_unsigned(PyObject* object, const char* parameter, std::uint64_t& out) {
  if (object == nullptr) {
    return true;
  }
  // On failure `out` is left untouched and the exception set by convert_unsigned stands, so the
  // caller only has to return.
  const std::optional<std::uint64_t> value = convert_unsigned(object, parameter);
  if (value) {
    out = *value;
  }
  return value.has_value();
}

// Converts in positional order, stopping at the first failure, before any file is read.
std::optional<RunRequest> convert_arguments(std::span<PyObject* const> slots) {
  RunRequest request;
  const std::optional<std::string_view> path = convert_text(slots[0], parameter_names[0]);
  if (!path) {
    return std::nullopt;
  }
  request.artifact_path = *path;
  // threads and seed are converted after the input: unless they are exact ints (or absent),
  // converting them may run Python code that writes to or resizes a borrowed array.
  const auto runs_no_code = [](PyObject* slot) {
    // The test is for the exact type: a bool or another int subclass fails it although
    // convert_unsigned accepts it. Passing threads=True therefore still works, but the input is
    // copied instead of borrowed.
    return slot == nullptr || PyLong_CheckExact(slot);
  };
  // Both later slots are inspected, not converted, before the input is read, since the choice
  // between borrowing and copying has to be made now.
  std::optional<SpikeInput> input = convert_spike_batch(
      slots[1], parameter_names[1], runs_no_code(slots[2]) && runs_no_code(slots[3]));
  if (!input) {
    return std::nullopt;
  }
  // Moving the batch hands over its vector's storage without relocating it, so a span into that
  // storage stays valid; the buffer moves along and keeps borrowed memory held.
  request.input = std::move(*input);
  if (!convert_optional_unsigned(slots[2], parameter_names[2], request.threads) ||
      !convert_optional_unsigned(slots[3], parameter_names[3], request.seed)) {
    return std::nullopt;
  }
  return request;
}

void raise_run_failure(const sim::RunFailure& failure) {
  if (const auto* error = std::get_if<sim::SimError>(&failure)) {
    raise_core_error(sim::display(*error));
  } else if (const auto* fault = std::get_if<InternalFault>(&failure)) {
    raise_internal_error(fault->message);
  } else {
    raise_internal_error(std::get<sim::SimulatorLimit>(failure).message);
  }
}

// Spikes are almost all 0.0 or 1.0: those share two float objects (bit for bit the same values)
// instead of allocating one per value.
struct FloatCache {
  PyRef zero{PyFloat_FromDouble(0.0)};
  PyRef one{PyFloat_FromDouble(1.0)};

  // Returns a new reference, or null if a fresh float cannot be allocated. Since -0.0 == 0.0f
  // holds, the sign test is what keeps -0.0 from turning into the shared 0.0; a NaN equals neither
  // constant and gets its own object.
  PyObject* get(float value) const {
    if (value == 1.0f) return Py_NewRef(one.get());
    if (value == 0.0f && !std::signbit(value)) return Py_NewRef(zero.get());
    return PyFloat_FromDouble(static_cast<double>(value));
  }
};

// A list of Python floats, each binary32 value widened exactly.
PyObject* float_list(std::span<const float> values, const FloatCache& cache) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = cache.get(values[i]);
    // Dropping the half-filled list is fine here: PyList_New starts every slot as null, and the
    // list's deallocation skips null slots.
    if (item == nullptr) return nullptr;
    // The list takes over the reference, so `item` must not be released afterwards.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// [sample][step][output] nested lists.
PyObject* spikes_list(const std::vector<sim::SampleOutput>& samples) {
  const FloatCache cache;
  // Checked once for the whole batch, because get() takes new references to both objects without
  // testing them.
  if (!cache.zero || !cache.one) return nullptr;
  PyRef batch(PyList_New(static_cast<Py_ssize_t>(samples.size())));
  if (!batch) return nullptr;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    const sim::SampleOutput& sample = samples[s];
    PyRef rows(PyList_New(static_cast<Py_ssize_t>(sample.rows())));
    if (!rows) return nullptr;
    for (std::size_t t = 0; t < sample.rows(); ++t) {
      PyObject* row = float_list(sample.row(t), cache);
      if (row == nullptr) return nullptr;
      PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(t), row);
    }
    // release() gives the only reference to the batch list, which from then on frees the rows if a
    // later sample fails.
    PyList_SET_ITEM(batch.get(), static_cast<Py_ssize_t>(s), rows.release());
  }
  return batch.release();
}

// All three values become Python floats, the counts too, so a count is exact only up to 2^53. The
// dict takes its own reference to each number, and the local one is dropped on every turn of the
// loop.
PyObject* stats_dict(const sim::SimStats& stats) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, double> entries[] = {
      {"total_spikes", static_cast<double>(stats.total_spikes)},
      {"synaptic_ops", static_cast<double>(stats.synaptic_ops)},
      {"wall_secs", stats.wall_secs},
  };
  for (const auto& [key, value] : entries) {
    PyRef number(PyFloat_FromDouble(value));
    if (!number || PyDict_SetItemString(dict.get(), key, number.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Whether the run fits in the memory the process can still have (else the internal fault):
// the samples in flight, the network's prepared weights, each sample's result and the output
// rows the core keeps, and the lists they become (a float object for each value that is not a
// spike).
bool memory_suffices(const sim::Network& network, const sim::SpikeBatch& batch,
                     std::uint64_t threads) {
  const std::size_t samples = batch.sample_count();
  const auto workers = sim::worker_count(threads);
  if (samples == 0 || !workers) return true;  // nothing runs, or the run refuses the count
  constexpr std::uint64_t kCoreValue = sizeof(float);
  constexpr std::uint64_t kListSlot = sizeof(PyObject*);
  constexpr std::uint64_t kFloatObject = sizeof(PyFloatObject);
  constexpr std::uint64_t kList = sizeof(PyListObject) + kListSlot;
  // A sample's result and its list, and the offset its rows start with.
  const std::uint64_t per_sample = sizeof(sim::SampleOutput) + kList + 32;
  const std::uint64_t per_row = sizeof(std::size_t) + kList;  // its offset, and its list
  std::uint64_t rows = 0;
  std::uint64_t longest = 0;
  std::uint64_t input_width = 0;
  if (batch.uniform()) {
    longest = batch.row_count(0);
    rows = saturating_mul(samples, longest);
    input_width = longest > 0 ? batch.row_width(0, 0) : 0;
  } else {
    for (std::size_t s = 0; s < samples; ++s) {
      rows = saturating_add(rows, batch.row_count(s));
      longest = std::max<std::uint64_t>(longest, batch.row_count(s));
      if (input_width == 0 && batch.row_count(s) > 0) input_width = batch.row_width(s, 0);
    }
  }
  const sim::LayerShape output = network.shapes(input_width).back();
  const std::uint64_t width = output.width;
  // The output holds only 0.0 and 1.0 when it is spikes, whose float objects are shared.
  const std::uint64_t per_value = kCoreValue + kListSlot + (output.spikes ? 0 : kFloatObject);
  const std::uint64_t kept = network.prepared_bytes();
  const std::uint64_t outputs = saturating_add(
      saturating_mul(saturating_mul(rows, width), per_value),
      saturating_add(saturating_mul(rows, per_row), saturating_mul(samples, per_sample)));
  const auto checked =
      sim::check_memory(network, sim::sample_footprint(network, input_width, longest),
                        std::min<std::uint64_t>(*workers, samples), saturating_add(kept, outputs));
  if (checked) return true;
  raise_internal_error(sim::message(checked.error()));
  return false;
}

// (spikes, stats, transcript)
PyObject* build_result(const sim::SimOutput& output, std::string_view transcript) {
  PyRef spikes(spikes_list(output.spikes));
  if (!spikes) return nullptr;
  PyRef stats(stats_dict(output.stats));
  if (!stats) return nullptr;
  PyRef text(
      PyUnicode_FromStringAndSize(transcript.data(), static_cast<Py_ssize_t>(transcript.size())));
  if (!text) return nullptr;
  // PyTuple_Pack takes its own references, so the three local owners still drop theirs on return,
  // whether or not the tuple was created.
  return PyTuple_Pack(3, spikes.get(), stats.get(), text.get());
}

PyObject* run_sim(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(parameter_names)> slots{};
    if (!pymodule::bind(parameters, args, nargsf, kwnames, slots)) {
      return nullptr;
    }
    const std::optional<RunRequest> request = convert_arguments(slots);
    if (!request) {
      return nullptr;
    }
    auto model = sim::load(request->artifact_path);
    if (!model) {
      raise_core_error(sim::display(model.error()));
      return nullptr;
    }
    sim::Network network(std::move(*model), sim::kernels(), sim::Preparation::Later);
    if (!memory_suffices(network, request->input.batch, request->threads)) return nullptr;
    network.prepare();
    sim::Engine engine(std::move(network));
    auto started =
        engine.start(request->input.batch, {.threads = request->threads, .run_sim_contract = true},
                     sim::Recording{});
    if (!started) {
      raise_run_failure(started.error());
      return nullptr;
    }
    sim::Run& run = **started;
    while (!run.wait_for(std::chrono::milliseconds(100))) {
    }
    sim::SimOutput output;
    output.stats = run.stats();
    output.spikes = run.take_outputs();
    const sim::SpikeRaster raster = sim::SpikeRaster::of_first_sample(output, request->input.batch);
    const std::string transcript = sim::render_transcript(engine.network().summary(), output,
                                                          raster, request->seed, module_version);
    return build_result(output, transcript);
  });
}

}  // namespace

// METH_STATIC is possible because the module creates the function with PyCMethod_New; a module's
// own method table rejects that flag. The docstring's first line, up to the `--`, supplies
// __text_signature__, so its name must match the entry and its defaults must match those in
// RunRequest.
PyMethodDef run_sim_method = {
    "run_sim",
    _PyCFunction_CAST(run_sim),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "run_sim(artifact_path, input_spikes, threads=0, seed=0)\n"
    "--\n"
    "\n"
    "Run the behavioral simulator and return the rendered §29 transcript.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "artifact_path : str\n"
    "    Path to the `.kvr` artifact on disk.\n"
    "input_spikes : list[list[list[float]]]\n"
    "    Shape `[batch, timesteps, in_features]`. Must be pre-generated by the\n"
    "    encoder stage; **the simulator contains no RNG** (correction 2).\n"
    "threads : int\n"
    "    Thread count. 0 = the thread pool's default worker count (the number of\n"
    "    logical CPUs); 1 = sequential.\n"
    "seed : int\n"
    "    Encoder seed passed through for transcript provenance only.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "`(spikes, stats_dict, transcript)`\n"
    "spikes : list[list[list[float]]]\n"
    "    Shape `[batch, T, out]`.\n"
    "stats_dict : dict\n"
    "    Keys `total_spikes`, `synaptic_ops`, `wall_secs`.\n"
    "transcript : str\n"
    "    The §29-format transcript rendered by the native core.",
};

}  // namespace kovarine::pymodule
