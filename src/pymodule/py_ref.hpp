// An owner of one strong reference to a Python object, so that every early return of a
// callable drops what it holds.
#pragma once

#include <Python.h>

#include <memory>

namespace kovarine::pymodule {

struct DropReference {
  void operator()(PyObject* object) const noexcept { Py_DECREF(object); }
};

// Null when the C-API call that produced it failed (its exception is then set).
using PyRef = std::unique_ptr<PyObject, DropReference>;

}  // namespace kovarine::pymodule
