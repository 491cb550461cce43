// The module entry: checks the interpreter, creates _brindlax and calls every binding unit in
// the order that lets each one name the classes registered before it.

#include <Python.h>

#include <exception>
#include <system_error>

#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/signature_names.hpp"
#include "brindlax/pybind/startup_checks.hpp"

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

void build_module(py::module_& module) {
    module.attr("__doc__") = kModuleDoc;
    module.attr("__version__") = kModuleVersion;
    py::register_exception_translator(&translate_system_error);
    prepare_python_entries();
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
