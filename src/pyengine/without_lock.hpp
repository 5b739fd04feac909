// Work done with the interpreter lock released. Py_BEGIN/END_ALLOW_THREADS around a call that
// throws (std::bad_alloc from a model too large to read) leave the lock released, and the
// exception handler then calls the interpreter without a thread state: a crash instead of a
// MemoryError.
#pragma once

#include <Python.h>

namespace kovarine::pyengine {

// Runs `body` without the interpreter lock and takes the lock back however `body` ends.
template <class Body>
decltype(auto) without_lock(Body&& body) {
  const struct Relock {
    PyThreadState* state;
    ~Relock() { PyEval_RestoreThread(state); }
  } relock{PyEval_SaveThread()};
  return body();
}

}  // namespace kovarine::pyengine
