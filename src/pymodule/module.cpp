// The module frame of `kovarine._core`: multi-phase initialisation whose exec slot sets the
// version and the three callables, each also listed in __all__.
#include <Python.h>

#include "pymodule/callables.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/version.hpp"

namespace kovarine::pymodule {

const char internal_error_name[] = "kovarine._core.InternalError";

namespace {

// Sets `name` on the module and appends it to __all__, creating an empty __all__ if absent.
bool export_attribute(PyObject* module, PyObject* name, PyObject* value) {
  if (PyObject_SetAttr(module, name, value) < 0) {
    return false;
  }
  PyObject* found = nullptr;
  const int has_all = PyObject_GetOptionalAttrString(module, "__all__", &found);
  if (has_all < 0) {
    return false;
  }
  PyRef all(found);
  if (has_all == 0) {
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
      return false;
    }
  }
  // __all__ set by someone else need not be a list; anything with append() serves.
  PyRef appended(PyObject_CallMethod(all.get(), "append", "O", name));
  return appended != nullptr;
}

// Creates the function object from its method entry, with no self and the module's name as
// __module__, and exports it under its own __name__.
bool export_callable(PyObject* module, PyObject* module_name, PyMethodDef* method) {
  PyRef function(PyCMethod_New(method, nullptr, module_name, nullptr));
  if (!function) {
    return false;
  }
  PyRef name(PyObject_GetAttrString(function.get(), "__name__"));
  return name && export_attribute(module, name.get(), function.get());
}

int exec_module(PyObject* module) noexcept {
  return guarded([&]() -> int {
    PyRef version_name(PyUnicode_FromString("__version__"));
    PyRef version(PyUnicode_FromString(module_version));
    if (!version_name || !version || !export_attribute(module, version_name.get(), version.get())) {
      return -1;
    }
    PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) {
      return -1;
    }
    for (PyMethodDef* method : {&run_sim_method, &check_artifact_method, &compile_to_kvr_method}) {
      if (!export_callable(module, module_name.get(), method)) {
        return -1;
      }
    }
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "The `kovarine._core` Python extension module.\n"
    "\n"
    "Exposed callables:\n"
    "- `run_sim(artifact_path, input_spikes, threads, seed) -> (spikes, stats, transcript)`\n"
    "- `check_artifact(path) -> None  # raises on error`\n"
    "- `compile_to_kvr(ir_json, target) -> (kvr_json, advisory_or_none)`",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kovarine::pymodule

PyMODINIT_FUNC PyInit__core(void) {
  return PyModuleDef_Init(&kovarine::pymodule::module_definition);
}
