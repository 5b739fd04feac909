// The classes of kovarine.errors that the engine raises, each a subclass of the built-in class
// it raised before (so `except ValueError` still catches it) that carries the fault's fields.
#pragma once

#include <Python.h>

#include <string_view>

namespace kovarine::pyengine {

struct ErrorClasses {
  PyObject* diagnostic;  // DiagnosticError(ValueError): a core diagnostic
  PyObject* input;       // InputError(ValueError): an input refused before a run
  PyObject* memory;      // MemoryLimitError(MemoryError): a model or run beyond the memory
  PyObject* session;     // SessionError(RuntimeError): a session call refused for its state
};

// Imports the classes from kovarine.errors when the module is executed, once for the life of the
// process; false with the import's exception set when that fails.
bool import_error_classes() noexcept;

// The imported classes, null (with SystemError set) before they are imported.
const ErrorClasses* error_classes() noexcept;

// Raises `type(reason, fix)`, `fix` null for a fault without one.
void raise_error(PyObject* ErrorClasses::* type, std::string_view reason, const char* fix) noexcept;

// Raises InputError with the reason built as PyUnicode_FromFormat builds it.
void raise_input_error(const char* fix, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Raises InputError whose reason is `format` with its one %s replaced by repr(given).
void raise_input_error_about(const char* fix, const char* format, PyObject* given) noexcept;

}  // namespace kovarine::pyengine
