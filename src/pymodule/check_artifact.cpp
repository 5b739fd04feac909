/*
 * Binds and converts the single path argument, hands it to the simulator's check, and turns a
 * failed result into a Python exception. Each step returns null at once when it fails, with the
 * exception already set by the step itself or by raise_core_error.
 */
#include <array>
#include <iterator>
#include <optional>
#include <string>

#include "pymodule/arguments.hpp"
#include "pymodule/callables.hpp"
#include "pymodule/convert.hpp"
#include "pymodule/errors.hpp"
#include "sim/error.hpp"
#include "sim/model.hpp"

namespace kovarine::pymodule {
namespace {

constexpr const char* parameter_names[] = {"path"};
constexpr Parameters parameters{"check_artifact", parameter_names, 1};

PyObject* check_artifact(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(parameter_names)> slots{};
    if (!bind(parameters, args, nargsf, kwnames, slots)) {
      return nullptr;
    }
    // The view points into the UTF-8 buffer held by the str itself, so it stays valid only while
    // the caller's reference keeps that str alive, which covers this call.
    const std::optional<std::string_view> path = convert_text(slots[0], "path");
    if (!path) {
      return nullptr;
    }
    if (const auto checked = sim::check(*path); !checked) {
      raise_core_error(sim::display(checked.error()));
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

}  // namespace

// The docstring's first line, up to "--", is what CPython exposes as the text signature, so it has
// to agree with `parameter_names`.
PyMethodDef check_artifact_method = {
    "check_artifact",
    _PyCFunction_CAST(check_artifact),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "check_artifact(path)\n"
    "--\n"
    "\n"
    "Verify that a `.kvr` artifact is readable and passes the CRC32 integrity check.\n"
    "\n"
    "Raises `ValueError` carrying the `E####` message if the artifact is invalid.\n"
    "Returns `None` on success.",
};

}  // namespace kovarine::pymodule
