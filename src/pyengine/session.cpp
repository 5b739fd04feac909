#include "pyengine/session.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pyengine/batch_run.hpp"
#include "pyengine/errors.hpp"
#include "pyengine/input.hpp"
#include "pyengine/model.hpp"
#include "pymodule/arguments.hpp"
#include "pymodule/convert.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"

namespace kovarine::pyengine {
namespace {

using pymodule::PyRef;

struct SessionCore {
  PyRef model;  // keeps the engine alive
  sim::Engine* engine = nullptr;
  std::size_t batch = 0;
  std::vector<sim::SampleState> states;  // one per sample; empty ones are at rest
  std::uint64_t steps = 0;
  // A call stopped part of the way: its samples may stand at different steps.
  bool interrupted = false;
  // A call is under way (from another thread, the interpreter lock being released meanwhile).
  std::atomic<bool> busy{false};
};

struct SessionObject {
  PyObject_HEAD SessionCore* core;
};

SessionCore& core_of(PyObject* self) { return *reinterpret_cast<SessionObject*>(self)->core; }

// Holds the session for one call; false with RuntimeError set when another call holds it.
class Claim {
 public:
  explicit Claim(SessionCore& core) : core_(core) {
    bool expected = false;
    held_ = core.busy.compare_exchange_strong(expected, true, std::memory_order_acquire);
    if (!held_) {
      raise_error(&ErrorClasses::session,
                  "the session is in a call from another thread: a session takes one call at a "
                  "time",
                  "wait for that call to end, or give each thread its own session");
    }
  }
  ~Claim() {
    if (held_) core_.busy.store(false, std::memory_order_release);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  explicit operator bool() const { return held_; }

 private:
  SessionCore& core_;
  bool held_ = false;
};

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    static const char* names[] = {"model", "batch", nullptr};
    PyObject* model = nullptr;
    PyObject* batch_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Session", const_cast<char**>(names), &model,
                                     &batch_object)) {
      return nullptr;
    }
    PyObject* const module = PyType_GetModule(type);
    if (module == nullptr) return nullptr;
    sim::Engine* const engine = model_engine(module, model);
    if (engine == nullptr) return nullptr;
    const auto batch = pymodule::convert_unsigned(batch_object, "batch");
    if (!batch) return nullptr;
    auto core = std::make_unique<SessionCore>();
    core->model.reset(Py_NewRef(model));
    core->engine = engine;
    core->batch = static_cast<std::size_t>(*batch);
    core->states.resize(core->batch);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<SessionObject*>(self)->core = core.release();
    return self;
  });
}

void session_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<SessionObject*>(self)->core;
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char* run_names[] = {"spikes",  "time_major", "threads",
                                     "outputs", "states",     "events"};
constexpr pymodule::Parameters run_parameters{"run", run_names, 5};

PyObject* session_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(run_names)> slots{};
    if (!pymodule::bind(run_parameters, args, nargsf, kwnames, slots)) return nullptr;
    SessionCore& core = core_of(self);
    const Claim claim(core);
    if (!claim) return nullptr;
    if (core.interrupted) {
      raise_error(&ErrorClasses::session,
                  "the session was interrupted part of the way through a call, which left its "
                  "samples at different steps: call reset() to start again from rest",
                  "call reset() to start again from rest");
      return nullptr;
    }
    const sim::Network& network = core.engine->network();
    const int time_major = PyObject_IsTrue(slots[1]);
    if (time_major < 0) return nullptr;
    const auto threads = pymodule::convert_unsigned(slots[2], "threads");
    if (!threads) return nullptr;
    const auto outputs = positions_of(slots[3], network.size(), "outputs");
    if (!outputs) return nullptr;
    const auto states = states_of(slots[4], network);
    if (!states) return nullptr;
    std::optional<BatchInput> input =
        read_input(slots[0], slots[5] != nullptr ? slots[5] : Py_None, time_major != 0);
    if (!input) return nullptr;
    if (input->samples != core.batch) {
      raise_input_error(
          "give every call the session's samples, or open a session of that batch "
          "size (Model.session)",
          "the session steps a batch of %zu samples, not %zu: every call gives the "
          "same samples",
          core.batch, input->samples);
      return nullptr;
    }
    Interruption interrupted = Interruption::None;
    std::optional<BatchOutcome> outcome = run_batch(
        *core.engine, *input, *threads, *outputs, *states, Py_None, core.states, true, interrupted);
    if (!outcome) {
      core.interrupted = interrupted == Interruption::Partway;
      return nullptr;
    }
    core.steps += input->steps;
    const sim::LayerShape& last = outcome->shapes.back();
    PyRef stats(stats_tuple(outcome->stats));
    if (!stats) return nullptr;
    return Py_BuildValue(
        "(O(nnK)OOOO)", outcome->output.get(), static_cast<Py_ssize_t>(input->samples),
        static_cast<Py_ssize_t>(input->steps), static_cast<unsigned long long>(last.width),
        last.spikes ? Py_True : Py_False, outcome->recorded.get(), outcome->recorded_states.get(),
        stats.get());
  });
}

PyObject* session_reset(PyObject* self, PyObject*) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    SessionCore& core = core_of(self);
    const Claim claim(core);
    if (!claim) return nullptr;
    // Each sample's states are made at rest again by its next step.
    for (sim::SampleState& state : core.states) state.clear();
    core.steps = 0;
    core.interrupted = false;
    return Py_NewRef(Py_None);
  });
}

PyObject* session_steps(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(core_of(self).steps));
}

PyObject* session_batch(PyObject* self, void*) noexcept {
  return PyLong_FromSize_t(core_of(self).batch);
}

PyObject* session_interrupted(PyObject* self, void*) noexcept {
  return Py_NewRef(core_of(self).interrupted ? Py_True : Py_False);
}

PyMethodDef session_methods[] = {
    {"run", _PyCFunction_CAST(session_run), METH_FASTCALL | METH_KEYWORDS,
     "run($self, spikes, time_major, threads, outputs, states, events=None)\n--\n\n"
     "Step the batch through a block of steps; returns (output, (batch, steps, width), spikes, "
     "recorded outputs, recorded states, (total_spikes, synaptic_ops, wall_secs))."},
    {"reset", session_reset, METH_NOARGS,
     "reset($self, /)\n--\n\nEvery sample back at rest, at step 0."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef session_getset[] = {
    {"steps", session_steps, nullptr, "Steps done since the start or the last reset.", nullptr},
    {"batch", session_batch, nullptr, "The number of samples stepped.", nullptr},
    {"interrupted", session_interrupted, nullptr,
     "Whether a call stopped part of the way (reset() clears it).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)},
    {Py_tp_methods, session_methods},
    {Py_tp_getset, session_getset},
    {Py_tp_doc, const_cast<char*>("Session(model, batch)\n--\n\nA batch of a Model stepped with "
                                  "its state kept between calls.")},
    {0, nullptr},
};

PyType_Spec session_spec = {
    "kovarine._engine.Session",
    sizeof(SessionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    session_slots,
};

}  // namespace

PyObject* session_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &session_spec, nullptr);
}

}  // namespace kovarine::pyengine
