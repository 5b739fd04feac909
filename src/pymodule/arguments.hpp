// The one argument-binding rule of every callable: positional arguments then keywords, each
// parameter accepted either way, the first fault raising TypeError.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

namespace kovarine::pymodule {

struct Parameters {
  const char* function;                // "run_sim"
  std::span<const char* const> names;  // in positional order
  std::size_t required;                // the first `required` names have no default
};

// Fills one slot per parameter with a borrowed reference, or null when the argument is
// absent. Returns false with TypeError set when the arguments do not fit the parameters.
bool bind(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          std::span<PyObject*> slots) noexcept;

}  // namespace kovarine::pymodule
