// The Session type of `kovarine._engine`: a batch of a loaded model stepped a block of steps at a
// time, every layer's state kept from one call to the next. Its Python face is
// kovarine/session.py.
#pragma once

#include <Python.h>

namespace kovarine::pyengine {

// The type object, made for `module` after its Model type (a new reference; null with an
// exception set).
PyObject* session_type(PyObject* module);

}  // namespace kovarine::pyengine
