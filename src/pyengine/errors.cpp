#include "pyengine/errors.hpp"

#include <cstdarg>

#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"

namespace kovarine::pyengine {
namespace {

using pymodule::PyRef;

// Set while the module executes, under the import lock, before any call can raise; read only
// afterwards. A static initialised on first use would instead block a thread that waits for it
// while holding the interpreter lock, which the importing thread needs.
ErrorClasses imported{};

// Raises `type(reason, fix)`; takes `reason`, which may be null with its exception set.
void raise_with(PyObject* type, PyObject* reason, const char* fix) noexcept {
  PyRef held(reason);
  if (!held) return;
  PyRef fix_text(fix != nullptr ? PyUnicode_FromString(fix) : Py_NewRef(Py_None));
  if (!fix_text) return;
  PyRef arguments(PyTuple_Pack(2, held.get(), fix_text.get()));
  if (arguments) PyErr_SetObject(type, arguments.get());
}

}  // namespace

bool import_error_classes() noexcept {
  if (imported.diagnostic != nullptr) return true;
  const PyRef module(PyImport_ImportModule("kovarine.errors"));
  if (!module) return false;
  // References kept for the life of the process.
  PyObject* const diagnostic = PyObject_GetAttrString(module.get(), "DiagnosticError");
  PyObject* const input = PyObject_GetAttrString(module.get(), "InputError");
  PyObject* const memory = PyObject_GetAttrString(module.get(), "MemoryLimitError");
  PyObject* const session = PyObject_GetAttrString(module.get(), "SessionError");
  if (diagnostic == nullptr || input == nullptr || memory == nullptr || session == nullptr) {
    Py_XDECREF(diagnostic);
    Py_XDECREF(input);
    Py_XDECREF(memory);
    Py_XDECREF(session);
    return false;
  }
  imported = {diagnostic, input, memory, session};
  return true;
}

const ErrorClasses* error_classes() noexcept {
  if (imported.diagnostic != nullptr) return &imported;
  PyErr_SetString(PyExc_SystemError, "kovarine._engine: its error classes are not imported");
  return nullptr;
}

void raise_error(PyObject* ErrorClasses::* type, std::string_view reason,
                 const char* fix) noexcept {
  const ErrorClasses* classes = error_classes();
  if (classes == nullptr) return;
  raise_with(classes->*type, pymodule::text_object(reason), fix);
}

void raise_input_error(const char* fix, const char* format, ...) noexcept {
  const ErrorClasses* classes = error_classes();
  if (classes == nullptr) return;
  std::va_list arguments;
  va_start(arguments, format);
  PyObject* reason = PyUnicode_FromFormatV(format, arguments);
  va_end(arguments);
  raise_with(classes->input, reason, fix);
}

void raise_input_error_about(const char* fix, const char* format, PyObject* given) noexcept {
  pymodule::PyRef text(PyObject_Repr(given));
  const char* const repr = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (repr != nullptr) raise_input_error(fix, format, repr);
}

}  // namespace kovarine::pyengine

namespace kovarine::pymodule {

PyObject* core_error_type() noexcept {
  const pyengine::ErrorClasses* classes = pyengine::error_classes();
  return classes != nullptr ? classes->diagnostic : nullptr;
}

}  // namespace kovarine::pymodule
