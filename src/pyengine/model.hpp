// The Model type of `kovarine._engine`.
#pragma once

#include <Python.h>

#include "sim/engine.hpp"

namespace kovarine::pyengine {

// The type object, made for `module` (a new reference; null with an exception set).
PyObject* model_type(PyObject* module);

// One dict per layer of `network`: "kind", its type text, and its fields (a new reference; null
// with an exception set).
PyObject* layer_list(const sim::Network& network);

// The engine of `object` when it is a Model of `module`'s type, else null with TypeError set.
sim::Engine* model_engine(PyObject* module, PyObject* object);

}  // namespace kovarine::pyengine
