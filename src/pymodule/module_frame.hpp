// The definition of each of the package's extension modules: multi-phase initialisation whose
// exec slot fills the module in, with no module state, safe without the interpreter lock.
#pragma once

#include <Python.h>

namespace kovarine::pymodule {

template <int (*exec)(PyObject*) noexcept>
class ModuleFrame {
 public:
  ModuleFrame(const char* name, const char* doc)
      : definition_{
            PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots_, nullptr, nullptr, nullptr} {}
  ModuleFrame(const ModuleFrame&) = delete;
  ModuleFrame& operator=(const ModuleFrame&) = delete;

  // What the module's PyInit function returns.
  PyObject* init() noexcept { return PyModuleDef_Init(&definition_); }

 private:
  PyModuleDef_Slot slots_[3] = {
      {Py_mod_exec, reinterpret_cast<void*>(exec)},
      {Py_mod_gil, Py_MOD_GIL_NOT_USED},
      {0, nullptr},
  };
  PyModuleDef definition_;
};

}  // namespace kovarine::pymodule
