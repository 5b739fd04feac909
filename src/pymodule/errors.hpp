// How faults leave a module: core errors as its core-error class, broken invariants and stray
// C++ exceptions as the internal-fault exception, std::bad_alloc as MemoryError.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

namespace kovarine::pymodule {

// Raises the module's core-error class with the core error's display text as its only
// argument.
void raise_core_error(std::string_view display_text) noexcept;

// The class core errors are raised as: ValueError in `_core`; in `_engine`, a ValueError
// subclass that reads the diagnostic's fields from the text. Null with an exception set when
// it is unavailable. Each module that links these helpers defines it.
PyObject* core_error_type() noexcept;

// A core text as a str: UTF-8, a stray invalid byte replaced, so that the intended exception is
// still raised rather than a decoding error. Null with an exception set when it fails.
PyObject* text_object(std::string_view text) noexcept;

// Raises the internal-fault exception with `message`.
void raise_internal_error(std::string_view message) noexcept;

// The internal-fault exception class, created on first use and kept for the life of the
// process; null with an exception set when it cannot be created.
PyObject* internal_error_type() noexcept;

// The qualified name of that class, "kovarine._core.InternalError" in `_core`: each module that
// links these helpers defines it.
extern const char internal_error_name[];

// Runs `body` (returning a PyObject* or an int status) and turns any C++ exception that
// escapes it into a Python exception, so that none crosses into the interpreter.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    raise_internal_error(fault.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
  if constexpr (std::is_pointer_v<decltype(body())>) {
    return nullptr;
  } else {
    return -1;
  }
}

}  // namespace kovarine::pymodule
