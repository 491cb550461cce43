// The module entry: checks the interpreter, creates _brindlax and calls every binding unit in
// the order that lets each one name the classes registered before it.

#include <Python.h>

#include <exception>
#include <string>
#include <system_error>

#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/signature_names.hpp"
#include "brindlax/pybind/startup_checks.hpp"
#include "brindlax/pybind/tool_pool.hpp"

namespace brindlax::pybind {
namespace {

constexpr const char* kModuleDoc =
    "Brindlax C++ engine \u2014 Python bindings.\n"
    "\n"
    "This module is the C extension; the public Python surface is\n"
    "the `brindlax_engine` package, which re-exports the symbols below.\n";

constexpr const char* kModuleVersion = "0.13.1";

void translate_system_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& system_error) {
        py::set_error(PyExc_RuntimeError, describe_system_error(system_error).c_str());
    }
}

// The names `import *` gives, of the module and of its submodules, listed once every unit has
// registered: brindlax_engine extends its own list with them, in a form type checkers read from
// the module's stubs.
void list_public_names(py::module_& module) {
    py::list names;
    for (auto [name, member] : module.attr("__dict__").cast<py::dict>()) {
        if (name.cast<std::string>().rfind('_', 0) == 0) continue;
        names.append(name);
        if (PyModule_Check(member.ptr())) {
            auto submodule = py::reinterpret_borrow<py::module_>(member);
            list_public_names(submodule);
        }
    }
    names.attr("sort")();
    // A tuple: the package adds its own names to a new one, never to the module's.
    module.attr("__all__") = py::tuple(names);
}

// What engine threads use from Python modules, imported now: a fork while another thread is
// inside an import leaves the child that module's import lock held by a thread it lacks.
void import_what_engine_threads_use() {
    prepare_shared_elements();
    py::module_::import("json");     // SDK JSON values (sdk_json.cpp)
    py::module_::import("logging");  // tracing failures (openinference.cpp)
}

void build_module(py::module_& module) {
    module.attr("__doc__") = kModuleDoc;
    module.attr("__version__") = kModuleVersion;
    py::register_exception_translator(&translate_system_error);
    prepare_python_entries();
    prepare_tool_pool();  // after: torn down before the entry gate shuts
    import_what_engine_threads_use();
    init_lists(module);
    init_types(module);
    init_openinference(module);
    init_node_types(module);
    init_graph(module);
    init_node(module);
    init_artifacts(module);
    init_store(module);
    init_hooks(module);
    init_context(module);
    init_program(module);
    init_a2a(module);
    init_mcp(module);
    name_python_classes_in_signatures(module);
    list_public_names(module);
}

PyModuleDef module_definition{};

}  // namespace
}  // namespace brindlax::pybind

extern "C" PYBIND11_EXPORT PyObject* PyInit__brindlax() {
    namespace bp = brindlax::pybind;
    if (auto mismatch = bp::python_version_mismatch(Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, mismatch->c_str());
        return nullptr;
    }
    pybind11::detail::get_internals();
    try {
        auto module = pybind11::module_::create_extension_module("_brindlax", nullptr,
                                                                 &bp::module_definition);
        bp::build_module(module);
        return module.release().ptr();
    } catch (pybind11::error_already_set& python_error) {
        pybind11::raise_from(python_error, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return nullptr;
}
