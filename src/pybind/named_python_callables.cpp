// Python callables registered process-wide by name (named_python_callables.hpp).

#include "brindlax/pybind/named_python_callables.hpp"

#include <stdexcept>

namespace brindlax::pybind {

// Each of the three kinds gives the module dict attribute, the internal registering function and
// the wording that its error messages use.
const NamedPythonCallables kPythonFactories{"_python_factories",
                                            "_register_python_factory_internal",
                                            "NodeFactory.register_type",
                                            "node type",
                                            "NodeFactory",
                                            "factory",
                                            "register_type"};
const NamedPythonCallables kPythonReducers{"_python_reducers",
                                           "_register_python_reducer_internal",
                                           "ReducerRegistry.register_reducer",
                                           "reducer",
                                           "ReducerRegistry",
                                           "reducer",
                                           "register_reducer"};
const NamedPythonCallables kPythonConditions{"_python_conditions",
                                             "_register_python_condition_internal",
                                             "ConditionRegistry.register_condition",
                                             "condition",
                                             "ConditionRegistry",
                                             "condition",
                                             "register_condition"};

// Stores `callable` under `name` in the module's registry dict, replacing any earlier entry of
// that name, then calls the module's internal function with the name.
void register_named_python_callable(const NamedPythonCallables& kind, const py::object& module,
                                    const std::string& name, const py::function& callable) {
    py::object entries = module.attr(kind.dict_name);
    // A registry that is not a real dict is refused before anything is stored.
    if (!PyDict_Check(entries.ptr())) {
        throw py::type_error(std::string(kind.registering_method) + ": the module attribute " +
                             kind.dict_name + " must be a dict, not " +
                             py::str(py::type::of(entries)).cast<std::string>() +
                             "; the registration would be lost");
    }
    // The dict entry comes first, so the engine never finds an entry whose callable is missing.
    entries[py::str(name)] = callable;
    // The internal registering function is only reached after the dict entry is in place.
    module.attr(kind.internal_function)(name);
}

// Looks the registry dict up on the imported module each time and fails with the registration
// message when `name` is absent.
py::function named_python_callable(const NamedPythonCallables& kind, const std::string& name) {
    py::object entries = py::module_::import("brindlax_engine._brindlax").attr(kind.dict_name);
    const py::dict callables(entries);  // dict(value) for anything but a dict
    const py::str key(name);
    // The name was registered on the engine side but has no Python callable in the registry looked
    // up here.
    if (!callables.contains(key)) {
        throw std::runtime_error(std::string("brindlax: ") + kind.entry_kind + " '" + name +
                                 "' is registered with the C++ " + kind.engine_registry +
                                 " but missing from the Python " + kind.python_registry +
                                 " registry \u2014 did you call " + kind.register_function +
                                 " from a different interpreter?");
    }
    // An entry that is not callable: TypeError "Object of type '...' is not an instance of
    // 'function'".
    return py::function(callables[key]);
}

}  // namespace brindlax::pybind
