// The module frame of `kovarine._engine`, the model API's native half, built from the same core
// library as `kovarine._core`: the Model and Session types, the version and the name of the kernel
// variant the simulator runs.
#include <Python.h>

#include <string>

#include "pyengine/batch_transcript.hpp"
#include "pyengine/errors.hpp"
#include "pyengine/model.hpp"
#include "pyengine/model_files.hpp"
#include "pyengine/session.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/module_frame.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/version.hpp"
#include "sim/kernels.hpp"

namespace kovarine::pymodule {

const char internal_error_name[] = "kovarine._engine.InternalError";

}  // namespace kovarine::pymodule

namespace kovarine::pyengine {
namespace {

int exec_module(PyObject* module) noexcept {
  return pymodule::guarded([&]() -> int {
    if (!import_error_classes()) return -1;
    static PyMethodDef functions[] = {compile_model_method,     check_model_method,
                                      passed_over_method,       describe_model_method,
                                      with_batch_totals_method, {nullptr, nullptr, 0, nullptr}};
    if (PyModule_AddFunctions(module, functions) < 0) return -1;
    pymodule::PyRef type(model_type(module));
    if (!type || PyModule_AddObjectRef(module, "Model", type.get()) < 0) return -1;
    pymodule::PyRef session(session_type(module));
    if (!session || PyModule_AddObjectRef(module, "Session", session.get()) < 0) return -1;
    const std::string kernels(sim::kernels().name);
    if (PyModule_AddStringConstant(module, "kernels", kernels.c_str()) < 0) return -1;
    return PyModule_AddStringConstant(module, "__version__", pymodule::module_version);
  });
}

pymodule::ModuleFrame<exec_module> module_frame(
    "_engine",
    "The native half of kovarine's model API (kovarine.load): a loaded artifact simulated with "
    "the interpreter lock released.");

}  // namespace
}  // namespace kovarine::pyengine

PyMODINIT_FUNC PyInit__engine(void) { return kovarine::pyengine::module_frame.init(); }
