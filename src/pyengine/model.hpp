// The Model type of `kovarine._engine`.
#pragma once

#include <Python.h>

namespace kovarine::pyengine {

// The type object, made for `module` (a new reference; null with an exception set).
PyObject* model_type(PyObject* module);

}  // namespace kovarine::pyengine
