// Where graphs find their node types, reducers and conditions: scoped GraphRegistry objects,
// whose entries hold the Python callables themselves, and the process-wide ReducerRegistry and
// ConditionRegistry, whose entries hold only a name and find the callable in the module dicts
// _python_reducers and _python_conditions at every call. Also export_schema.
//
// Registration keeps the GIL. The engine calls reducers and conditions from any of its threads;
// each call takes the GIL itself.

#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "brindlax/graph/condition_registry.hpp"
#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/graph/node_factory.hpp"
#include "brindlax/graph/reducer_registry.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/named_python_callables.hpp"
#include "brindlax/pybind/node_views.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/python_node.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::ConditionRegistry;
using graph::GraphRegistry;
using graph::GraphState;
using graph::ReducerRegistry;

// Docstring of the module-level export_schema. The "legacy global palette" is NodeFactory's
// schema, which export_schema returns when registry is None.
constexpr const char* kExportSchemaDoc =
    "Return the topology schema for the selected registry (or the legacy global palette).";
// Docstring only: the name this function is bound under comes from
// kPythonReducers.internal_function, and the dict it names is kPythonReducers.dict_name on the
// same module.
constexpr const char* kRegisterReducerInternalDoc =
    "Internal: wires the C++ ReducerRegistry slot for `name` to the Python callable in "
    "`_python_reducers[name]`. Called by ReducerRegistry.register_reducer.";
constexpr const char* kRegisterConditionInternalDoc =
    "Internal: wires the C++ ConditionRegistry slot for `name` to the Python callable in "
    "`_python_conditions[name]`. Called by ConditionRegistry.register_condition.";
// The built-in names this text lists are not registered in this file. The class binding adds only
// the static register_reducer and instance.
constexpr const char* kReducerRegistryDoc =
    "Singleton registry mapping reducer names to merge functions. Built-in reducers: "
    "\"overwrite\", \"append\". Use register_reducer() to add custom Python reducers; the "
    "callable is invoked as `fn(current, incoming) -> merged` where current/incoming are Python "
    "objects (dict / list / scalar) decoded from the channel JSON.";
constexpr const char* kConditionRegistryDoc =
    "Singleton registry mapping conditional-edge condition names to predicate functions. "
    "Built-in conditions: \"has_tool_calls\", \"route_channel\". Use register_condition() to add "
    "custom Python conditions; the callable is invoked as `fn(state) -> str` and must return one "
    "of the keys in the conditional edge's `routes` map.";
constexpr const char* kRegisterReducerDoc =
    "Register a Python callable as a reducer. The callable is invoked as "
    "`reducer(current, incoming)` \u2014 both are decoded from JSON into Python objects \u2014 and "
    "must return a JSON-serialisable result. Re-registering an existing name replaces the "
    "previous reducer.\n"
    "\n"
    "Example::\n"
    "\n"
    "    def sum_reducer(current, incoming):\n"
    "        return (current or 0) + incoming\n"
    "\n"
    "    bx.ReducerRegistry.register_reducer(\"sum\", sum_reducer)\n"
    "\n"
    "    # Now `\"reducer\": \"sum\"` works in your channels.";
constexpr const char* kReducerInstanceDoc = "Return the singleton ReducerRegistry instance.";
constexpr const char* kRegisterConditionDoc =
    "Register a Python callable as a condition. The callable is invoked as `condition(state)` "
    "where state is a GraphState wrapper (use state.get(channel) / state.get_messages() to "
    "inspect). Must return a string key matching one of the routes in the conditional edge.\n"
    "\n"
    "Example::\n"
    "\n"
    "    def is_long(state):\n"
    "        msgs = state.get(\"messages\") or []\n"
    "        return \"long\" if len(msgs) > 10 else \"short\"\n"
    "\n"
    "    bx.ConditionRegistry.register_condition(\"is_long\", is_long)";
constexpr const char* kConditionRegistryInstanceDoc =
    "Return the singleton ConditionRegistry instance.";

// Labels handed to call_python with every reducer and condition call below, one label per kind of
// callable.
constexpr const char* kReducer = "a Python reducer";
constexpr const char* kCondition = "a Python condition";

// The calls themselves, with the GIL held. A Python error leaves as error_already_set.
json reduce(const py::function& reducer, const json& current, const json& incoming) {
    // Each JSON value becomes a new Python object for the call, and the reducer's return value
    // goes back through python_to_json. The reducer must therefore return something python_to_json
    // accepts.
    return python_to_json(reducer(json_to_python(current), json_to_python(incoming)));
}

// The condition sees the state through a view that is detached when it returns; its answer
// must be a str (or bytes), else pybind11's cast error.
std::string choose_route(const py::function& condition, const GraphState& state) {
    // Declared before the call so that it outlives the view handed to the condition. Its
    // destructor also runs when the condition raises, so the view is detached on that path too.
    ViewScope views;
    return returned_as<std::string>(condition(views.graph_state(state)), "the condition",
                                    "str, bytes or bytearray");
}

// Entries of a GraphRegistry: the callable is held by the entry, dropped under the GIL.
graph::ReducerFunction scoped_reducer(py::function reducer) {
    // The capture moves the callable into the holder, so the returned ReducerFunction keeps it
    // alive for as long as the registry entry lives, with no module dict involved.
    return [held = hold_py(std::move(reducer))](const json& current, const json& incoming) {
        // reduce expects the GIL held; running it inside call_python is what provides it, since
        // the engine may invoke this entry from any of its threads.
        return call_python(kReducer, [&] { return reduce(*held, current, incoming); });
    };
}

// Same shape as scoped_reducer: the routing function owns its condition and runs choose_route
// through call_python under the kCondition label.
graph::ConditionFunction scoped_condition(py::function condition) {
    return [held = hold_py(std::move(condition))](const GraphState& state) {
        return call_python(kCondition, [&] { return choose_route(*held, state); });
    };
}

// Entries of the process-wide registries: only the name, looked up at every call.
void register_python_reducer_internal(const std::string& name) {
    // The lambda captures only the name, by value. If Python later replaces
    // _python_reducers[name], the next call runs the new callable without registering the name
    // again.
    ReducerRegistry::instance().register_reducer(
        name, [name](const json& current, const json& incoming) {
            return call_python(kReducer, [&] {
                // The dict lookup happens inside call_python on every call, so it runs under the
                // same GIL acquisition as the reducer itself.
                return reduce(named_python_callable(kPythonReducers, name), current, incoming);
            });
        });
}

void register_python_condition_internal(const std::string& name) {
    // Mirrors register_python_reducer_internal: only the name is captured, and the callable comes
    // from _python_conditions on each call.
    ConditionRegistry::instance().register_condition(name, [name](const GraphState& state) {
        return call_python(kCondition, [&] {
            return choose_route(named_python_callable(kPythonConditions, name), state);
        });
    });
}

// Python None arrives here as an empty shared_ptr, which selects NodeFactory's process-wide
// schema. A given registry exports its own effective schema instead.
py::object export_schema(const std::shared_ptr<GraphRegistry>& registry) {
    return json_to_python(registry ? registry->export_effective_schema()
                                   : graph::NodeFactory::instance().export_schema());
}

void bind_graph_registry(py::module_& module) {
    // The shared_ptr holder lets a registry created in Python be passed wherever a
    // std::shared_ptr<GraphRegistry> is taken, as export_schema does.
    py::class_<GraphRegistry, std::shared_ptr<GraphRegistry>>(module, "GraphRegistry")
        .def(py::init([](bool global_fallback) {
                 // The default, global_fallback=False, gives Fallback::Isolated; True gives
                 // Fallback::Global.
                 return std::make_shared<GraphRegistry>(global_fallback
                                                            ? GraphRegistry::Fallback::Global
                                                            : GraphRegistry::Fallback::Isolated);
             }),
             py::arg("global_fallback") = false)
        .def("register_type", &register_scoped_python_node, py::arg("type"), py::arg("factory"))
        .def(
            "register_reducer",
            [](GraphRegistry& registry, const std::string& name, py::function reducer) {
                // Unlike the process-wide registries, this entry keeps this exact function object.
                // Rebinding the Python name afterwards does not change what the entry calls.
                registry.register_reducer(name, scoped_reducer(std::move(reducer)));
            },
            py::arg("name"), py::arg("reducer"))
        .def(
            "register_condition",
            [](GraphRegistry& registry, const std::string& name, py::function condition) {
                registry.register_condition(name, scoped_condition(std::move(condition)));
            },
            py::arg("name"), py::arg("condition"))
        .def("export_schema", [](const GraphRegistry& registry) {
            // Same JSON that the module function export_schema(registry) returns for this
            // registry.
            return json_to_python(registry.export_effective_schema());
        });
}

void bind_process_wide_registries(py::module_& module) {
    // Both dicts start empty on the module. The process-wide entries look their callables up in
    // them at every call, so the dicts are created before either internal function is bound.
    module.attr(kPythonReducers.dict_name) = py::dict();
    module.attr(kPythonConditions.dict_name) = py::dict();
    // Bound under the name kPythonReducers carries, the same struct that names the dict; this
    // keeps the function and its dict paired.
    module.def(kPythonReducers.internal_function, &register_python_reducer_internal,
               py::arg("name"), kRegisterReducerInternalDoc);
    module.def(kPythonConditions.internal_function, &register_python_condition_internal,
               py::arg("name"), kRegisterConditionInternalDoc);
    // No py::init is bound, so Python reaches the registry only through instance(). That method's
    // reference policy gives a non-owning wrapper, so Python never deletes the singleton.
    py::class_<ReducerRegistry>(module, "ReducerRegistry", kReducerRegistryDoc)
        .def_static(
            "register_reducer",
            [module](const std::string& name, const py::function& reducer) {
                // The lambda holds its own reference to the module, so each call can still reach
                // the module and its dicts.
                register_named_python_callable(kPythonReducers, module, name, reducer);
            },
            py::arg("name"), py::arg("reducer"), kRegisterReducerDoc)
        .def_static("instance", &ReducerRegistry::instance, py::return_value_policy::reference,
                    kReducerInstanceDoc);
    // Bound the same way as ReducerRegistry: no constructor, and a non-owning instance() over the
    // singleton.
    py::class_<ConditionRegistry>(module, "ConditionRegistry", kConditionRegistryDoc)
        .def_static(
            "register_condition",
            [module](const std::string& name, const py::function& condition) {
                register_named_python_callable(kPythonConditions, module, name, condition);
            },
            py::arg("name"), py::arg("condition"), kRegisterConditionDoc)
        .def_static("instance", &ConditionRegistry::instance, py::return_value_policy::reference,
                    kConditionRegistryInstanceDoc);
}

}  // namespace

void bind_export_schema(py::module_& module) {
    // Because registry defaults to None, export_schema() with no argument returns the NodeFactory
    // schema.
    module.def("export_schema", &export_schema, py::arg("registry") = py::none(), kExportSchemaDoc);
}

void bind_registries(py::module_& module) {
    // Binds the scoped GraphRegistry first, then creates the module dicts and the two singleton
    // classes.
    bind_graph_registry(module);
    bind_process_wide_registries(module);
}

}  // namespace brindlax::pybind
