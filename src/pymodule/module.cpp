// The module frame of `kovarine._core`: multi-phase initialisation whose exec slot sets the
// version and the three callables, each also listed in __all__.
#include <Python.h>

#include "pymodule/callables.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/module_frame.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/version.hpp"

namespace kovarine::pymodule {

const char internal_error_name[] = "kovarine._core.InternalError";

namespace {

// Sets `name` on the module and appends it to `all`.
bool export_attribute(PyObject* module, PyObject* all, PyObject* name, PyObject* value) {
  return PyObject_SetAttr(module, name, value) == 0 && PyList_Append(all, name) == 0;
}

// Creates the function object from its method entry, with no self and the module's name as
// __module__, and exports it under its own __name__.
bool export_callable(PyObject* module, PyObject* all, PyObject* module_name, PyMethodDef* method) {
  PyRef function(PyCMethod_New(method, nullptr, module_name, nullptr));
  if (!function) {
    return false;
  }
  PyRef name(PyObject_GetAttrString(function.get(), "__name__"));
  return name && export_attribute(module, all, name.get(), function.get());
}

int exec_module(PyObject* module) noexcept {
  return guarded([&]() -> int {
    // A fresh module has no __all__: it starts as an empty list that every export extends.
    PyRef all(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
      return -1;
    }
    PyRef version_name(PyUnicode_FromString("__version__"));
    PyRef version(PyUnicode_FromString(module_version));
    if (!version_name || !version ||
        !export_attribute(module, all.get(), version_name.get(), version.get())) {
      return -1;
    }
    PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) {
      return -1;
    }
    for (PyMethodDef* method : {&run_sim_method, &check_artifact_method, &compile_to_kvr_method}) {
      if (!export_callable(module, all.get(), module_name.get(), method)) {
        return -1;
      }
    }
    return 0;
  });
}

constexpr char module_doc[] =
    "The `kovarine._core` Python extension module.\n"
    "\n"
    "Exposed callables:\n"
    "- `run_sim(artifact_path, input_spikes, threads, seed) -> (spikes, stats, transcript)`\n"
    "- `check_artifact(path) -> None  # raises on error`\n"
    "- `compile_to_kvr(ir_json, target) -> (kvr_json, advisory_or_none)`";

}  // namespace
}  // namespace kovarine::pymodule

KOVARINE_MODULE_INIT(_core, kovarine::pymodule::exec_module, kovarine::pymodule::module_doc)
