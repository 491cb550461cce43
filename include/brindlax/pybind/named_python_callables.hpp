#pragma once

// Python callables registered process-wide by name: node factories, reducers and conditions.
//
// Each kind has a module dict (`_python_factories`, `_python_reducers`, `_python_conditions`)
// that keeps the callables alive, and an engine registry whose entry holds only the name: the
// entry looks the callable up in the dict at every call, so replacing a dict entry takes effect
// at once, and removing it makes the entry fail with a message that says so.

#include <pybind11/pybind11.h>

#include <string>

namespace brindlax::pybind {

namespace py = pybind11;

// One kind of process-wide Python registration, with the names its messages use.
struct NamedPythonCallables {
    const char* dict_name;           // the module dict, e.g. "_python_reducers"
    const char* internal_function;   // the module function that makes the engine entry
    const char* registering_method;  // e.g. "ReducerRegistry.register_reducer"
    const char* entry_kind;          // e.g. "reducer"
    const char* engine_registry;     // e.g. "ReducerRegistry"
    const char* python_registry;     // e.g. "reducer"
    const char* register_function;   // e.g. "register_reducer"
};

extern const NamedPythonCallables kPythonFactories;
extern const NamedPythonCallables kPythonReducers;
extern const NamedPythonCallables kPythonConditions;

// Stores `callable` under `name` in the kind's dict of `module`, then calls the module's
// internal function (looked up now, so a package may wrap it) to make the engine entry. A dict
// attribute that is not a dict raises TypeError: the entry would go to a copy and be lost.
// Call with the GIL held.
void register_named_python_callable(const NamedPythonCallables& kind, const py::object& module,
                                    const std::string& name, const py::function& callable);

// The callable registered under `name`, read from the dict of the imported module (a dict
// attribute that is not a dict is read through dict(value)). A missing name is a runtime
// error naming the kind; an entry that is not callable is pybind11's TypeError. Call with the
// GIL held.
py::function named_python_callable(const NamedPythonCallables& kind, const std::string& name);

}  // namespace brindlax::pybind
