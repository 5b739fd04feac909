/*
 * Turns the arguments of a vectorcall into one slot per parameter. Positional values go in by
 * index, then each keyword is matched by name, and last the required slots are checked for gaps. A
 * null slot means "not given yet" throughout, which is how duplicates and missing arguments are
 * both found. The two raise helpers only build the longer messages; the remaining errors are
 * raised on the spot.
 */
#include "pymodule/arguments.hpp"

#include <cassert>

#include "pymodule/py_ref.hpp"

namespace kovarine::pymodule {
namespace {

// The wording depends on whether there are defaults: with one required name out of two and three
// values given, the text reads "takes from 1 to 2 positional arguments but 3 were given".
void raise_too_many_positional(const Parameters& parameters, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  const std::size_t count = parameters.names.size();
  if (parameters.required == parameters.names.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given",
                 parameters.function, count, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes from %zu to %zu positional arguments but %zd %s given",
                 parameters.function, parameters.required, count, given, verb);
  }
}

// "{}() missing {} required positional argument(s): " and the quoted names, the last two
// joined by " and ", any earlier ones followed by ", ".
void raise_missing(const Parameters& parameters, std::span<PyObject* const> slots) {
  // Counted in a pass of its own, because the noun's plural and the place of " and " must be known
  // before the first name is written.
  std::size_t missing = 0;
  for (std::size_t i = 0; i < parameters.required; ++i) {
    missing += slots[i] == nullptr ? 1 : 0;
  }
  PyUnicodeWriter* writer = PyUnicodeWriter_Create(0);
  if (writer == nullptr) {
    return;
  }
  bool ok = PyUnicodeWriter_Format(writer,
                                   "%s() missing %zu required positional %s: ", parameters.function,
                                   missing, missing == 1 ? "argument" : "arguments") == 0;
  std::size_t written = 0;
  for (std::size_t i = 0; ok && i < parameters.required; ++i) {
    if (slots[i] != nullptr) {
      continue;
    }
    // With a, b and c missing, `written` runs 0, 1, 2 and the separators are "", ", " and " and ",
    // giving 'a', 'b' and 'c'.
    const char* separator = written == 0 ? "" : written + 1 == missing ? " and " : ", ";
    ok = PyUnicodeWriter_Format(writer, "%s'%s'", separator, parameters.names[i]) == 0;
    ++written;
  }
  // The writer has to end in exactly one of Discard or Finish, and the failed write has already
  // set the exception to report.
  if (!ok) {
    PyUnicodeWriter_Discard(writer);
    return;
  }
  PyRef message(PyUnicodeWriter_Finish(writer));
  if (message) {
    PyErr_SetObject(PyExc_TypeError, message.get());
  }
}

}  // namespace

bool bind(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          std::span<PyObject*> slots) noexcept {
  assert(slots.size() == parameters.names.size());
  // Masks off the offset flag that a vectorcall caller may set in the count; a plain count passes
  // through unchanged.
  const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
  if (static_cast<std::size_t>(positional) > parameters.names.size()) {
    raise_too_many_positional(parameters, positional);
    return false;
  }
  // Every slot is overwritten, so stale contents cannot pass for a given argument. The check above
  // ensures no positional value is dropped here.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i] = static_cast<Py_ssize_t>(i) < positional ? args[i] : nullptr;
  }

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    // The interpreter only passes str names, but a C caller of the vectorcall might not.
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", parameters.function);
      return false;
    }
    std::size_t index = 0;
    while (index < parameters.names.size() &&
           PyUnicode_EqualToUTF8(keyword, parameters.names[index]) == 0) {
      ++index;
    }
    if (index == parameters.names.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                   parameters.function, keyword);
      return false;
    }
    // The slot may have been filled by a positional value or by an earlier keyword of the same
    // name.
    if (slots[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                   parameters.function, parameters.names[index]);
      return false;
    }
    // Keyword values follow the positional ones in `args`: for f(1, b=2), `positional` is 1 and
    // b's value is args[1].
    slots[index] = args[positional + k];
  }

  // Runs after the keywords, since any of them may fill a required slot. Slots past `required` may
  // stay null, and the caller has to handle them.
  for (std::size_t i = 0; i < parameters.required; ++i) {
    if (slots[i] == nullptr) {
      raise_missing(parameters, slots);
      return false;
    }
  }
  return true;
}

}  // namespace kovarine::pymodule
