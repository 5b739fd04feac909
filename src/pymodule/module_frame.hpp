// The frame both extension modules share: multi-phase initialisation through one exec function,
// with no need of the interpreter lock.
#pragma once

#include <Python.h>

namespace kovarine::pymodule {

using ExecFunction = int (*)(PyObject*) noexcept;

template <ExecFunction Exec>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The definition of the module `name`, documented by `doc` and set up by `Exec`.
template <ExecFunction Exec>
PyModuleDef define_module(const char* name, const char* doc) {
  return {PyModuleDef_HEAD_INIT, name,    doc,     0,      nullptr,
          module_slots<Exec>,    nullptr, nullptr, nullptr};
}

}  // namespace kovarine::pymodule

// PyInit_<name>, the entry point of the extension module `name`.
#define KOVARINE_MODULE_INIT(name, exec, doc)                                            \
  PyMODINIT_FUNC PyInit_##name(void) {                                                   \
    static PyModuleDef definition = kovarine::pymodule::define_module<exec>(#name, doc); \
    return PyModuleDef_Init(&definition);                                                \
  }
