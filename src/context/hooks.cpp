// The hooks unit: the hook definition model, the opaque HookRuntime, the HookBoundaryBlocked
// exception and create_hook_runtime, whose hook targets are Python callables (docs/hooks.md).

#include <pybind11/stl.h>

#include "brindlax/hooks/hook_runtime.hpp"
#include "hook_registrations.hpp"

namespace brindlax::pybind {
namespace {

constexpr const char* kCreateHookRuntimeDoc =
    "Create a mandatory lifecycle Hook runtime backed by Python callbacks.";

}  // namespace

void init_hooks(py::module_& module) {
    bind_hook_definitions(module);
    // Opaque: Python only hands it on, to GraphEngine.set_hook_runtime and the context classes.
    py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(module, "HookRuntime");
    // A process-wide translator: the engine's text is the exception's only argument.
    py::register_exception<HookBoundaryBlocked>(module, "HookBoundaryBlocked", PyExc_Exception);
    module.def("create_hook_runtime", &make_python_hook_runtime, py::arg("definitions"),
               py::arg("callbacks"), py::arg("timeout_ms") = 30000, kCreateHookRuntimeDoc);
}

}  // namespace brindlax::pybind
