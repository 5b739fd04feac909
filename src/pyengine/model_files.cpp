// The engine's functions on model files: `compile_model`, a Graph IR text to the artifact run_sim
// reads or, when the IR holds neuron layers, to a model document of kovarine's own format; and
// `check_model`, what kovarine.load verifies, for either format.
#include "pyengine/model_files.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <string_view>

#include "model/compile.hpp"
#include "model/load.hpp"
#include "pyengine/without_lock.hpp"
#include "pymodule/arguments.hpp"
#include "pymodule/convert.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/version.hpp"

namespace kovarine::pyengine {
namespace {

using pymodule::PyRef;

constexpr const char* parameter_names[] = {"ir_json", "target"};
constexpr pymodule::Parameters parameters{"compile_model", parameter_names, 2};

PyObject* compile_model(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(parameter_names)> slots{};
    if (!pymodule::bind(parameters, args, nargsf, kwnames, slots)) return nullptr;
    const std::optional<std::string_view> ir_json = pymodule::convert_text(slots[0], "ir_json");
    if (!ir_json) return nullptr;
    const std::optional<std::string_view> target = pymodule::convert_text(slots[1], "target");
    if (!target) return nullptr;
    const auto output = without_lock(
        [&] { return model::compile_model(*ir_json, *target, pymodule::module_version); });
    if (!output) {
      pymodule::raise_core_error(model::display(output.error()));
      return nullptr;
    }
    const model::ModelCompileOutput& compiled = *output;
    PyRef text(pymodule::large_text(compiled.text));
    PyRef advisory(compiled.advisory ? PyUnicode_FromStringAndSize(
                                           compiled.advisory->data(),
                                           static_cast<Py_ssize_t>(compiled.advisory->size()))
                                     : Py_NewRef(Py_None));
    PyRef version(PyUnicode_FromStringAndSize(
        compiled.format_version.data(), static_cast<Py_ssize_t>(compiled.format_version.size())));
    if (!text || !advisory || !version) return nullptr;
    return PyTuple_Pack(3, text.get(), advisory.get(), version.get());
  });
}

constexpr const char* check_names[] = {"path"};
constexpr pymodule::Parameters check_parameters{"check_model", check_names, 1};

PyObject* check_model(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(check_names)> slots{};
    if (!pymodule::bind(check_parameters, args, nargsf, kwnames, slots)) return nullptr;
    const std::optional<std::string_view> path = pymodule::convert_text(slots[0], "path");
    if (!path) return nullptr;
    const auto checked = without_lock([&] { return model::check_model(*path); });
    if (!checked) {
      pymodule::raise_core_error(checked.error());
      return nullptr;
    }
    return Py_NewRef(Py_None);
  });
}

}  // namespace

PyMethodDef check_model_method = {
    "check_model", _PyCFunction_CAST(check_model), METH_FASTCALL | METH_KEYWORDS,
    "check_model(path)\n--\n\n"
    "Verify a model file as kovarine.load would (either format); None, or ValueError with the "
    "diagnostic."};

PyMethodDef compile_model_method = {
    "compile_model", _PyCFunction_CAST(compile_model), METH_FASTCALL | METH_KEYWORDS,
    "compile_model(ir_json, target)\n--\n\n"
    "Compile a Graph IR text: (text, retiming advisory or None, format version). A model "
    "without neuron layers becomes the \"m2-draft\" artifact compile_to_kvr makes; one with "
    "them a \"kvr-model-1\" model document."};

}  // namespace kovarine::pyengine
