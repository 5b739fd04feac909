#include "pymodule/errors.hpp"

#include "pymodule/py_ref.hpp"

namespace kovarine::pymodule {
namespace {

constexpr char internal_error_doc[] =
    "A broken internal invariant of the native core.\n\n"
    "Derived from BaseException, not Exception, so that `except Exception` handlers do not "
    "swallow it.";

struct CreationFailed {};

}  // namespace

PyObject* text_object(std::string_view text) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise_core_error(std::string_view display_text) noexcept {
  PyObject* type = core_error_type();
  if (type == nullptr) {
    return;
  }
  PyRef text(text_object(display_text));
  if (text) {
    // A class other than ValueError is called with the text, so its fields are set.
    PyErr_SetObject(type, text.get());
  }
}

PyObject* internal_error_type() noexcept {
  try {
    // A function-local static is initialised exactly once even when free-threaded callers
    // race; a failed creation throws, which leaves it uninitialised for a later retry.
    static PyObject* const type = [] {
      PyObject* created = PyErr_NewExceptionWithDoc(internal_error_name, internal_error_doc,
                                                    PyExc_BaseException, nullptr);
      if (created == nullptr) {
        throw CreationFailed{};
      }
      return created;
    }();
    return type;
  } catch (const CreationFailed&) {
    return nullptr;
  } catch (...) {
    // Re-entered during its own creation: no class to raise, so say so plainly.
    PyErr_Format(PyExc_SystemError, "%s: internal-fault class unavailable", internal_error_name);
    return nullptr;
  }
}

void raise_internal_error(std::string_view message) noexcept {
  PyObject* type = internal_error_type();
  if (type == nullptr) {
    return;
  }
  PyRef text(text_object(message));
  if (text) {
    PyErr_SetObject(type, text.get());
  }
}

}  // namespace kovarine::pymodule
