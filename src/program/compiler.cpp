// ProgramCompiler: compiles a ProgramSource into a ProgramBundle outside a host. The compile
// runs with the GIL released: it may take up to its wall-time limit, and node factories
// implemented in Python, which the compiler asks to check node configs, take the GIL themselves.

#include <pybind11/stl.h>

#include "brindlax/program/program_compiler.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "compiler_config.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using program::ProgramBundle;
using program::ProgramCompiler;
using program::ProgramSource;
using program::RunBudget;

ProgramBundle compile(const ProgramCompiler& compiler, const ProgramSource& source,
                      const py::object& budget) {
    // No budget: the compiler's own limits (a budget of zeros sets none of its own).
    const RunBudget limits =
        budget.is_none() ? RunBudget{}
                         : given_as<RunBudget>(budget, "budget", "a ProgramRunBudget or None");
    GilReleasedForEngineCall released;
    return compile_or_raise(
        [&] { return compiler.compile(source, limits, &raise_pending_python_signal); });
}

}  // namespace

void bind_program_compiler(py::module_& module) {
    py::class_<ProgramCompiler>(module, "ProgramCompiler")
        .def(py::init([](const program::RegistrySnapshot& registry, std::string build_id) {
                 return ProgramCompiler(registry,
                                        default_program_compiler_config(std::move(build_id)));
             }),
             py::arg("registry"), py::arg("compiler_build_id") = kDefaultCompilerBuildId)
        .def("compile", &compile, py::arg("source"), py::arg("budget") = py::none());
}

}  // namespace brindlax::pybind
