// The method entries of the three callables; the module's exec function turns each into a
// function object.
#pragma once

#include <Python.h>

namespace kovarine::pymodule {

extern PyMethodDef run_sim_method;
extern PyMethodDef check_artifact_method;
extern PyMethodDef compile_to_kvr_method;

}  // namespace kovarine::pymodule
