// The engine's functions on model files: `compile_model`, a Graph IR text to the artifact run_sim
// reads or, when the IR holds neuron layers, to a model document of kovarine's own format; and
// `check_model`, what kovarine.load verifies, for either format, and `passed_over`, which also
// names the layers the simulator does not run as written.
#include "pyengine/model_files.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/layer_schema.hpp"
#include "model/compile.hpp"
#include "model/load.hpp"
#include "pyengine/model.hpp"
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
constexpr pymodule::Parameters passed_over_parameters{"passed_over", check_names, 1};

// Binds the call's one text argument (a path or a model text) and runs `read` on it without the
// interpreter lock; nothing, with the exception set, when any of it fails.
template <class Read>
auto read_argument(const pymodule::Parameters& parameters, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames, Read read)
    -> std::optional<typename std::invoke_result_t<Read, std::string_view>::value_type> {
  std::array<PyObject*, 1> slots{};
  if (!pymodule::bind(parameters, args, nargsf, kwnames, slots)) return std::nullopt;
  const std::optional<std::string_view> text =
      pymodule::convert_text(slots[0], parameters.names[0]);
  if (!text) return std::nullopt;
  auto outcome = without_lock([&] { return read(*text); });
  if (!outcome) {
    pymodule::raise_core_error(outcome.error());
    return std::nullopt;
  }
  return std::move(*outcome);
}

// Checks the model file named by the one argument.
std::optional<std::vector<sim::PassedOver>> checked_model(const pymodule::Parameters& parameters,
                                                          PyObject* const* args, Py_ssize_t nargsf,
                                                          PyObject* kwnames) {
  return read_argument(parameters, args, nargsf, kwnames,
                       [](std::string_view path) { return model::check_model(path); });
}

PyObject* check_model(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    if (!checked_model(check_parameters, args, nargsf, kwnames)) return nullptr;
    return Py_NewRef(Py_None);
  });
}

PyObject* passed_over(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    const auto layers = checked_model(passed_over_parameters, args, nargsf, kwnames);
    return layers ? passed_over_list(*layers) : nullptr;
  });
}

constexpr const char* describe_names[] = {"text"};
constexpr pymodule::Parameters describe_parameters{"describe_model", describe_names, 1};

PyObject* describe_model(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
  return pymodule::guarded([&]() -> PyObject* {
    const auto written =
        read_argument(describe_parameters, args, nargsf, kwnames,
                      [](std::string_view text) { return model::read_written_model(text); });
    if (!written) return nullptr;
    if (!*written) return Py_NewRef(Py_None);
    const sim::Network& network = (*written)->network;
    PyRef version(
        PyUnicode_FromStringAndSize((*written)->format_version.data(),
                                    static_cast<Py_ssize_t>((*written)->format_version.size())));
    PyRef layers(layer_list(network));
    PyRef passed(passed_over_list(network.passed_over()));
    if (!version || !layers || !passed) return nullptr;
    return PyTuple_Pack(3, version.get(), layers.get(), passed.get());
  });
}

}  // namespace

PyObject* passed_over_list(std::span<const sim::PassedOver> layers) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(layers.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string_view kind = layer_schema(layers[i].kind).type;
    PyObject* entry = Py_BuildValue("(ns#)", static_cast<Py_ssize_t>(layers[i].position),
                                    kind.data(), static_cast<Py_ssize_t>(kind.size()));
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list.release();
}

PyMethodDef check_model_method = {
    "check_model", _PyCFunction_CAST(check_model), METH_FASTCALL | METH_KEYWORDS,
    "check_model(path)\n--\n\n"
    "Verify a model file as kovarine.load would (either format); None, or ValueError with the "
    "diagnostic."};

PyMethodDef passed_over_method = {
    "passed_over", _PyCFunction_CAST(passed_over), METH_FASTCALL | METH_KEYWORDS,
    "passed_over(path)\n--\n\n"
    "Verify a model file as check_model does; the (position, kind) of each layer the simulator "
    "does not run as written: a \"m2-draft\" artifact's convolutions and dense layers with "
    "delays."};

PyMethodDef describe_model_method = {
    "describe_model", _PyCFunction_CAST(describe_model), METH_FASTCALL | METH_KEYWORDS,
    "describe_model(text)\n--\n\n"
    "A model text's layers as written: (format version, one dict per layer as Model.layers "
    "gives them, what the simulator passes over as passed_over gives it), or None for a text "
    "that is no model (a Graph IR). An artifact's consecutive widths are not compared."};

PyMethodDef compile_model_method = {
    "compile_model", _PyCFunction_CAST(compile_model), METH_FASTCALL | METH_KEYWORDS,
    "compile_model(ir_json, target)\n--\n\n"
    "Compile a Graph IR text: (text, retiming advisory or None, format version). A model "
    "without neuron layers becomes the \"m2-draft\" artifact compile_to_kvr makes; one with "
    "them a \"kvr-model-1\" model document."};

}  // namespace kovarine::pyengine
