// The engine's functions on model files.
#pragma once

#include <Python.h>

#include <span>

#include "sim/passed_over.hpp"

namespace kovarine::pyengine {

extern PyMethodDef compile_model_method;
extern PyMethodDef check_model_method;
extern PyMethodDef passed_over_method;
extern PyMethodDef describe_model_method;

// [(position, kind text)] of the layers passed over (a new reference; null with an exception
// set).
PyObject* passed_over_list(std::span<const sim::PassedOver> layers);

}  // namespace kovarine::pyengine
