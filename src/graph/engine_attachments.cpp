// GraphEngine's attachments: the shared objects a host hands a compiled engine after compile,
// which every later run and resume of that engine uses. Each setter hands the engine a shared
// pointer (None: an empty one) and keeps the GIL; attach before runs start.

#include <pybind11/stl.h>

#include <memory>

#include "brindlax/governance/runtime_interposition_controller.hpp"
#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/graph/store.hpp"
#include "brindlax/hooks/hook_runtime.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/tool_execution_controller.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::GraphEngine;
using graph::Store;

constexpr const char* kSetStoreDoc =
    "Install the long-term memory the graph's nodes will see at ``input.ctx.store``.\n"
    "\n"
    "A checkpoint remembers one conversation; a Store remembers the user across all of them.";
constexpr const char* kGetStoreDoc = "The Store installed with set_store(), or None.";
constexpr const char* kSetHookRuntimeDoc =
    "Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.";
constexpr const char* kSetRuntimeInterpositionDoc =
    "Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. Pass "
    "None to retain direct provider behavior.";
constexpr const char* kSetToolExecutionControllerDoc =
    "Install the host-owned tool execution controller. Its policies survive run() and resume(); "
    "configure before concurrent use. Pass None to restore the conservative process-default "
    "policy.";

// The engine keeps the store together with its Python object, so a run still using a store
// that was replaced keeps reaching a Python store's methods; `_pystore` is what get_store
// hands back.
void set_store(const py::object& self, const py::object& store) {
    std::shared_ptr<Store> native =
        store.is_none() ? nullptr : engine_part_of<Store>(store, "store", "a Store or None");
    given_as<GraphEngine&>(self, "self", "a GraphEngine").set_store(std::move(native));
    self.attr("_pystore") = store;
}

}  // namespace

void def_engine_attachments(GraphEngineClass& cls) {
    cls.def("set_store", &set_store, py::arg("store"), kSetStoreDoc)
        .def("get_store", &GraphEngine::store, kGetStoreDoc);
    def_set_tool_gate(cls);
    // No keep-alive: the engine's shared reference holds the controller.
    cls.def("set_tool_execution_controller", &GraphEngine::set_tool_execution_controller,
            py::arg("controller"), kSetToolExecutionControllerDoc);
    // The engine object also keeps every runtime it was given, as long as it lives.
    cls.def("set_hook_runtime", &GraphEngine::set_hook_runtime, py::arg("runtime"),
            py::keep_alive<1, 2>(), kSetHookRuntimeDoc);
    // The controller's class is registered by the context unit, later: the argument is matched
    // against it at call time.
    cls.def(
        "set_runtime_interposition",
        [](GraphEngine& engine, std::shared_ptr<RuntimeInterpositionController> controller) {
            engine.set_runtime_interposition(std::move(controller));
        },
        py::arg("controller"), py::keep_alive<1, 2>(), kSetRuntimeInterpositionDoc);
}

}  // namespace brindlax::pybind
