// The Model type of `kovarine._engine`.
#pragma once

#include <Python.h>

#include "sim/engine.hpp"

namespace kovarine::pyengine {

// The type object, made for `module` (a new reference; null with an exception set).
PyObject* model_type(PyObject* module);

// The engine of `object` when it is a Model of `module`'s type, else null with TypeError set.
sim::Engine* model_engine(PyObject* module, PyObject* object);

}  // namespace kovarine::pyengine
