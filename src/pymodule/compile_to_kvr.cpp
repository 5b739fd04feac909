#include <array>
#include <iterator>
#include <optional>
#include <string>

#include "compiler/compile.hpp"
#include "pymodule/arguments.hpp"
#include "pymodule/callables.hpp"
#include "pymodule/convert.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"

namespace kovarine::pymodule {
namespace {

constexpr const char* parameter_names[] = {"ir_json", "target"};
constexpr Parameters parameters{"compile_to_kvr", parameter_names, 2};

PyObject* compile_to_kvr(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, std::size(parameter_names)> slots{};
    if (!bind(parameters, args, nargsf, kwnames, slots)) {
      return nullptr;
    }
    const std::optional<std::string_view> ir_json = convert_text(slots[0], "ir_json");
    if (!ir_json) {
      return nullptr;
    }
    const std::optional<std::string_view> target = convert_text(slots[1], "target");
    if (!target) {
      return nullptr;
    }
    const auto output = compiler::compile(*ir_json, *target);
    if (!output) {
      raise_core_error(compiler::display(output.error()));
      return nullptr;
    }
    PyRef artifact(large_text(output->artifact));
    if (!artifact) return nullptr;
    PyRef advisory(output->advisory ? PyUnicode_FromStringAndSize(
                                          output->advisory->data(),
                                          static_cast<Py_ssize_t>(output->advisory->size()))
                                    : Py_NewRef(Py_None));
    if (!advisory) return nullptr;
    return PyTuple_Pack(2, artifact.get(), advisory.get());
  });
}

}  // namespace

PyMethodDef compile_to_kvr_method = {
    "compile_to_kvr",
    _PyCFunction_CAST(compile_to_kvr),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "compile_to_kvr(ir_json, target)\n"
    "--\n"
    "\n"
    "Compile a Graph IR JSON string to a `.kvr` artifact JSON string.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "ir_json : str\n"
    "    Graph IR JSON produced by `kovarine.compile._build_ir_json()`.\n"
    "    Must contain `dt_ms` (continuous) and layer descriptors with `tau_mem`\n"
    "    (no `alpha`) for LIF layers (ADR-0008 two-level rule).\n"
    "target : str\n"
    "    Target identifier. `\"sim\"` is the only valid value for M3.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "`(kvr_json, advisory)`\n"
    "kvr_json : str\n"
    "    The sealed `.kvr` artifact JSON.\n"
    "advisory : str | None\n"
    "    The retiming advisory when the target dt differs from the authored dt.\n"
    "\n"
    "Raises\n"
    "------\n"
    "`ValueError` with a §30-format `E####` message on any compile error.",
};

}  // namespace kovarine::pymodule
