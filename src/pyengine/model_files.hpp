// The engine's functions on model files.
#pragma once

#include <Python.h>

namespace kovarine::pyengine {

extern PyMethodDef compile_model_method;
extern PyMethodDef check_model_method;

}  // namespace kovarine::pyengine
