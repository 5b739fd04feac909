// Running one batch for the model API, shared by Model.simulate and Session.run: the arguments
// that say what to record, the memory check, the arrays the run fills, and the wait without
// the interpreter lock that answers signals.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pyengine/input.hpp"
#include "pymodule/py_ref.hpp"
#include "sim/engine.hpp"

namespace kovarine::pyengine {

// A layer's recording of what it keeps: its position and what.
struct StateRequest {
  std::size_t position;
  sim::Recordable what;
};

// The one rule for layer positions: an int (not a bool) from -layers to layers - 1, negative
// ones counting from the end (else TypeError or IndexError); the position from 0.
std::optional<std::size_t> position_of(PyObject* object, std::size_t layers);
// The positions of a tuple of ints, each a layer position.
std::optional<std::vector<std::size_t>> positions_of(PyObject* tuple, std::size_t layers,
                                                     const char* parameter);
// What a state's name ("v_mem" or "i_syn") records; nothing for any other object.
std::optional<sim::Recordable> state_named(PyObject* name);
// Whether the layer records the state (else ValueError naming what it lacks).
bool check_records(const sim::Network& network, const StateRequest& state);
// The (position, "v_mem" or "i_syn") pairs of a tuple, each a layer that records it.
std::optional<std::vector<StateRequest>> states_of(PyObject* tuple, const sim::Network& network);

// The spikes of a call: a buffer or nested sequences, or (when `events` is not None, and then
// `spikes` must be None) listed events.
std::optional<BatchInput> read_input(PyObject* spikes, PyObject* events, bool time_major);

// What a finished batch produced: its output array and the recorded ones (dicts keyed as
// Model.simulate returns them), the output's sink and the run's counts.
struct BatchOutcome {
  pymodule::PyRef output;
  sim::RowSink output_sink;
  std::vector<sim::LayerShape> shapes;
  pymodule::PyRef recorded;
  pymodule::PyRef recorded_states;
  sim::SimStats stats;
};

// How a run that did not finish left the states it was given.
enum class Interruption { None, Partway };

// Checks `input` against the network (widths, a uniform batch, memory), makes the arrays and
// runs it, waiting without the interpreter lock; null with an exception set when anything
// fails. With `kept`, each sample goes on from its state and leaves it there; `interrupted`
// says whether a run that had started stopped part of the way (cancelled by a signal handler or
// `progress`, or failed in a worker), leaving the states between steps. With `finished_wins`, a
// run that finished before a signal was seen returns its results, leaving the signal's handler
// to the interpreter.
std::optional<BatchOutcome> run_batch(sim::Engine& engine, const BatchInput& input,
                                      std::uint64_t threads,
                                      const std::vector<std::size_t>& outputs,
                                      const std::vector<StateRequest>& states, PyObject* progress,
                                      std::span<sim::SampleState> kept, bool finished_wins,
                                      Interruption& interrupted);

// (total_spikes, synaptic_ops, wall_secs).
PyObject* stats_tuple(const sim::SimStats& stats);

}  // namespace kovarine::pyengine
