// A batch simulated in pieces (chunks on one machine, shards on a cluster) reports as one run:
// the first piece's transcript, which holds the batch's first sample, with the run-wide lines
// of the whole batch, written by the transcript's own renderer.
#include "pyengine/batch_transcript.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "pymodule/arguments.hpp"
#include "pymodule/convert.hpp"
#include "pymodule/errors.hpp"
#include "sim/transcript.hpp"

namespace kovarine::pyengine {
namespace {

constexpr const char* names[] = {"transcript", "synaptic_ops", "wall_secs"};
constexpr pymodule::Parameters parameters{"with_batch_totals", names, std::size(names)};

PyObject* with_batch_totals(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(names)> slots{};
    if (!pymodule::bind(parameters, args, nargsf, kwnames, slots)) return nullptr;
    const std::optional<std::string_view> transcript =
        pymodule::convert_text(slots[0], "transcript");
    if (!transcript) return nullptr;
    const auto synaptic_ops = pymodule::convert_unsigned(slots[1], "synaptic_ops");
    if (!synaptic_ops) return nullptr;
    const double wall_secs = PyFloat_AsDouble(slots[2]);
    if (wall_secs == -1.0 && PyErr_Occurred()) return nullptr;
    const std::optional<std::string> text =
        sim::with_run_totals(*transcript, {.synaptic_ops = *synaptic_ops, .wall_secs = wall_secs});
    if (!text) {
      PyErr_SetString(PyExc_ValueError, "not a transcript of a simulation");
      return nullptr;
    }
    return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  });
}

}  // namespace

PyMethodDef with_batch_totals_method = {
    "with_batch_totals", _PyCFunction_CAST(with_batch_totals), METH_FASTCALL | METH_KEYWORDS,
    "with_batch_totals(transcript, synaptic_ops, wall_secs)\n--\n\n"
    "The first piece's transcript of a batch simulated in pieces with the whole batch's "
    "synaptic ops, modeled energy and wall time."};

}  // namespace kovarine::pyengine
