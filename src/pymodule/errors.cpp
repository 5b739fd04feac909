#include "pymodule/errors.hpp"

#include "pymodule/py_ref.hpp"

namespace kovarine::pymodule {
namespace {

constexpr char internal_error_doc[] =
    "A broken internal invariant of the native core.\n\n"
    "Derived from BaseException, not Exception, so that `except Exception` handlers do not "
    "swallow it.";

struct CreationFailed {};

// Raises `type` with `text` as its only argument; `type` null leaves its exception set.
void raise_text(PyObject* type, std::string_view text) noexcept {
  if (type == nullptr) {
    return;
  }
  PyRef object(text_object(text));
  if (object) {
    PyErr_SetObject(type, object.get());
  }
}

}  // namespace

PyObject* text_object(std::string_view text) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise_core_error(std::string_view display_text) noexcept {
  // A class other than ValueError is called with the text, so its fields are set.
  raise_text(core_error_type(), display_text);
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
  raise_text(internal_error_type(), message);
}

}  // namespace kovarine::pymodule
