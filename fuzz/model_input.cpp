// The model API's input conversion on arrays and nested sequences of any dtype, shape, layout
// and content, made by numpy inside an embedded interpreter: it gives the values numpy's own
// float32 conversion gives, bit for bit, or refuses with TypeError, ValueError or OverflowError
// what numpy's view says it must refuse; never another exception, never a crash.
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "pyengine/errors.hpp"
#include "pyengine/input.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"

namespace kovarine::pymodule {
// The internal fault's class name, which each module using the binding blocks gives.
const char internal_error_name[] = "fuzz.InternalError";
}  // namespace kovarine::pymodule

namespace {

using namespace kovarine;
using namespace kovarine::fuzz;

// The package's error classes, as the engine imports them, stood in for by classes on the same
// built-in bases (the package itself needs the extension modules, which this target lacks).
constexpr const char* kErrorClasses = R"PY(
import sys, types
errors = types.ModuleType("kovarine.errors")
for name, base in (("DiagnosticError", ValueError), ("InputError", ValueError),
                   ("MemoryLimitError", MemoryError), ("SessionError", RuntimeError)):
    setattr(errors, name, type(name, (base,), {}))
sys.modules["kovarine"] = types.ModuleType("kovarine")
sys.modules["kovarine.errors"] = errors
)PY";

// make(data) -> (spikes, time_major, expected): `expected` is the float32 bytes of the batch in
// [batch, steps, features] order, or None where the conversion must refuse.
constexpr const char* kMaker = R"PY(
import numpy as np

DTYPES = [np.float32, np.float64, np.bool_, np.uint8, ">f4", np.float16, np.int32, np.complex64]
ACCEPTED = {np.dtype(t)
            for t in (np.float32, np.float64, np.bool_, np.uint8, np.float16, np.int32)}

def make(data):
    head, body = data[:8].ljust(8, b"\0"), data[8:]
    form, ndim, layout, time_major = head[0], head[1], head[5], bool(head[6] & 1)
    ndim = 3 if ndim < 200 else ndim % 4 + 1
    shape = tuple(b % 5 for b in head[2:2 + ndim].ljust(ndim, b"\1"))
    if 0 in shape and head[6] & 2 and form < 128:
        # No bytes, but up to 2^40 rows: the conversion must not walk them.
        shape = tuple(extent << (head[7] % 19) for extent in shape)
    dtype = np.dtype(DTYPES[form % len(DTYPES)])
    count = int(np.prod(shape))
    raw = (body * (count * dtype.itemsize // max(len(body), 1) + 1))[:count * dtype.itemsize]
    if len(raw) < count * dtype.itemsize:
        raw = bytes(count * dtype.itemsize)
    if dtype == np.bool_:
        raw = bytes(b & 1 for b in raw)
    array = np.frombuffer(raw, dtype=dtype).reshape(shape)
    layout %= 7
    if layout == 1:
        array = np.asfortranarray(array)
    elif layout == 2 and ndim > 0:
        array = array[::-1]
    elif layout == 3:
        array = np.repeat(array, 2, axis=-1)[..., ::2]
    elif layout == 4:
        misaligned = np.frombuffer(b"\0" + array.tobytes(), dtype=np.uint8)[1:]
        array = misaligned.view(dtype).reshape(shape)
    elif layout == 5 and ndim > 1:
        array = np.swapaxes(np.ascontiguousarray(np.swapaxes(array, 0, 1)), 0, 1)
    elif layout == 6 and ndim > 0:
        array = np.broadcast_to(array[:1], shape)
    else:
        array = array.copy()
    if form >= 128:  # nested lists of Python numbers
        spikes = array.tolist() if array.dtype == np.complex64 else array.astype(np.float64).tolist()
        # Three levels of lists, or fewer cut short by an empty one; the batch is what the
        # levels down to the first empty one hold.
        levels = list(shape[:3]) + [0] * (3 - min(ndim, 3))
        cut = levels.index(0) if 0 in levels else 3
        if ndim < 3 and 0 not in shape or ndim > 3 and cut == 3:
            return spikes, time_major, None
        if array.dtype == np.complex64 and cut == 3:
            return spikes, time_major, None
        levels = levels[:cut] + [0] * (3 - cut)
        # An empty time-major list cannot say how many samples it has.
        time_major = time_major and levels[0] > 0
        values = np.zeros(levels, np.float32) if cut < 3 else array.astype(np.float64).astype(
            np.float32)
    else:
        spikes = array
        if ndim != 3 or array.dtype not in ACCEPTED:
            return spikes, time_major, None
        values = array.astype(np.float32)
    if time_major:
        values = values.transpose(1, 0, 2)
    return spikes, time_major, np.ascontiguousarray(values).tobytes() + bytes([1]) + bytes(
        np.array(values.shape, dtype=np.uint64).tobytes())
)PY";

PyObject* maker = nullptr;

bool refused_cleanly() {
  return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
         PyErr_ExceptionMatches(PyExc_OverflowError);
}

std::string current_exception() {
  PyObject* error = PyErr_GetRaisedException();
  pymodule::PyRef text(error != nullptr ? PyObject_Repr(error) : nullptr);
  Py_XDECREF(error);
  PyErr_Clear();
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  return utf8 != nullptr ? utf8 : "(no exception)";
}

void check_batch(const pyengine::BatchInput& input, std::string_view expected) {
  // The expected bytes end with 1 and the three extents as uint64.
  require(expected.size() >= 25, "malformed expectation");
  std::uint64_t shape[3];
  std::memcpy(shape, expected.data() + expected.size() - 24, sizeof shape);
  const std::string_view values = expected.substr(0, expected.size() - 25);
  const sim::SpikeBatch& batch = input.batch;
  require(batch.sample_count() == shape[0], "sample count differs from numpy's");
  if (shape[0] > 0) require(batch.row_count(0) == shape[1], "step count differs from numpy's");
  if (shape[0] > 0 && shape[1] > 0) {
    require(batch.row_width(0, 0) == shape[2], "row width differs from numpy's");
  }
  if (values.empty()) return;  // rows without values, however many: nothing more to compare
  std::size_t at = 0;
  for (std::size_t s = 0; s < shape[0]; ++s) {
    require(batch.row_count(s) == shape[1], "step count differs from numpy's");
    for (std::size_t t = 0; t < shape[1]; ++t) {
      std::vector<float> scratch(batch.row_width(s, t));
      const auto row = batch.row(s, t, scratch.data());
      require(row.size() == shape[2], "row width differs from numpy's");
      const std::size_t bytes = row.size() * sizeof(float);
      require(at + bytes <= values.size() &&
                  (bytes == 0 || std::memcmp(row.data(), values.data() + at, bytes) == 0),
              "values differ from numpy's float32 conversion");
      at += bytes;
    }
  }
  require(at == values.size(), "fewer values than numpy's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Objects in the system allocator, so that the leak check at exit sees what the interpreter
  // still holds as reachable (its own arenas are mappings the check does not scan).
  setenv("PYTHONMALLOC", "malloc", 1);
  Py_Initialize();
  pymodule::PyRef globals(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  pymodule::PyRef classes(PyRun_String(kErrorClasses, Py_file_input, globals.get(), globals.get()));
  require(classes != nullptr && pyengine::import_error_classes(), "the error classes do not load",
          current_exception());
  pymodule::PyRef ran(PyRun_String(kMaker, Py_file_input, globals.get(), globals.get()));
  require(ran != nullptr, "the maker does not run", current_exception());
  maker = Py_NewRef(PyDict_GetItemString(globals.get(), "make"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pymodule::PyRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                  static_cast<Py_ssize_t>(size)));
  pymodule::PyRef made(PyObject_CallOneArg(maker, bytes.get()));
  if (!made) {
    PyErr_Clear();  // numpy cannot build this one (say, a float16 shape it refuses)
    return 0;
  }
  PyObject* spikes = PyTuple_GetItem(made.get(), 0);
  const bool time_major = PyObject_IsTrue(PyTuple_GetItem(made.get(), 1)) == 1;
  PyObject* expected = PyTuple_GetItem(made.get(), 2);
  const auto converted = pyengine::convert_input(spikes, time_major);
  if (!converted) {
    require(PyErr_Occurred() != nullptr, "refused without an exception");
    require(refused_cleanly(), "refused with an unexpected exception", current_exception());
    const bool must_refuse = expected == Py_None;
    PyErr_Clear();
    // Nested sequences that numpy reads may still be refused (time-major ones that are ragged
    // cannot arise here), so only arrays must be accepted whenever numpy's view allows.
    require(must_refuse || !PyObject_CheckBuffer(spikes), "a valid array was refused");
    return 0;
  }
  require(PyErr_Occurred() == nullptr, "accepted with an exception set", current_exception());
  require(expected != Py_None, "an input that must be refused was accepted");
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  require(PyBytes_AsStringAndSize(expected, &buffer, &length) == 0, "expectation not bytes");
  check_batch(*converted, std::string_view(buffer, static_cast<std::size_t>(length)));
  return 0;
}
