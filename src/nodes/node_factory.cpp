// The process-wide node types made in Python: the module dict _python_factories, the internal
// function that makes the engine's entry for a type, and the NodeFactory class.

#include "brindlax/graph/node_factory.hpp"

#include <memory>
#include <string>

#include "brindlax/pybind/named_python_callables.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/python_node.hpp"
#include "node_registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::NodeFactory;

constexpr const char* kNodeFactoryDoc =
    "Registry of node-type factories used by GraphEngine.compile() to instantiate nodes by their "
    "JSON \"type\". Built-in types: \"llm_call\", \"tool_dispatch\", \"intent_classifier\", "
    "\"subgraph\". Register custom Python node types via NodeFactory.register_type().";
constexpr const char* kRegisterTypeDoc =
    "Register a Python callable as the factory for a node type. The callable is invoked as "
    "`factory(name, config_dict, ctx)` during GraphEngine.compile() and must return a "
    "brindlax_engine.GraphNode subclass instance.";
constexpr const char* kInstanceDoc =
    "Return the singleton NodeFactory instance. Provided for API parity with the C++ side; "
    "equivalent to using the static `register_type` directly.";
constexpr const char* kRegisterInternalDoc =
    "Internal: wires the C++ NodeFactory entry for `type` to the Python callable in "
    "`_python_factories[type]`. Called by NodeFactory.register_type after the dict slot is "
    "populated.";

// The engine entry of a type registered from Python: it finds the factory in
// _python_factories each time it makes a node.
std::unique_ptr<graph::GraphNode> create_registered_python_node(const std::string& type,
                                                                const std::string& name,
                                                                const json& config,
                                                                const graph::NodeContext& ctx) {
    // call_python turns a raised Python exception into a failure of this node creation. Because
    // the lookup happens on every call, replacing the callable under a type in _python_factories
    // changes what later compiles build, with no new engine registration.
    return call_python("a Python node factory", [&] {
        return create_python_node(named_python_callable(kPythonFactories, type), name, config, ctx);
    });
}

// The C++ NodeFactory singleton receives a lambda that captures only the type string, by value, so
// the entry holds no Python object itself. The callable stays in the module dict.
void register_python_factory_internal(const std::string& type) {
    NodeFactory::instance().register_type(
        type, [type](const std::string& name, const json& config, const graph::NodeContext& ctx) {
            // Every node made for this type goes through the lookup in
            // create_registered_python_node, whatever name and config the graph gives it.
            return create_registered_python_node(type, name, config, ctx);
        });
}

}  // namespace

void bind_node_factory(py::module_& module) {
    // The dict is created empty when the module is built, before any register_type call can write
    // to it or any node creation can read from it.
    module.attr(kPythonFactories.dict_name) = py::dict();
    module.def(kPythonFactories.internal_function, &register_python_factory_internal,
               py::arg("type"), kRegisterInternalDoc);
    // instance is returned with the reference policy because the singleton belongs to C++. Python
    // then never deletes it, and each call wraps the same object.
    py::class_<NodeFactory>(module, "NodeFactory", kNodeFactoryDoc)
        .def_static(
            "register_type",
            [module](const std::string& type, const py::function& factory) {
                // module is captured by value, and a py::module_ holds a reference to the module.
                // The module therefore stays alive as long as this static method exists.
                register_named_python_callable(kPythonFactories, module, type, factory);
            },
            py::arg("type"), py::arg("factory"), kRegisterTypeDoc)
        .def_static("instance", &NodeFactory::instance, py::return_value_policy::reference,
                    kInstanceDoc);
}

}  // namespace brindlax::pybind
