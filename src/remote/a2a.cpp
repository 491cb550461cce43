// The submodule `a2a`: the A2A client with its records, and A2ARpcError, which carries the
// JSON-RPC error code an agent answered with. A stream cut short after events (its time budget
// spent, its connection broken) raises RuntimeError with the task those events made as its `task`.

#include <exception>

#include "a2a_registrations.hpp"
#include "brindlax/a2a/rpc_error.hpp"
#include "brindlax/a2a/stream_cut_short.hpp"
#include "brindlax/pybind/exception_cause.hpp"
#include "brindlax/pybind/submodule.hpp"

namespace brindlax::pybind {
namespace {

constexpr const char* kA2ADoc = "Native A2A JSON-RPC discovery, tasks and streaming over HTTP.";

// Made once at import and kept for the life of the process, so no reference is ever dropped
// after the interpreter is gone.
PyObject* a2a_rpc_error_class = nullptr;

// Raises an instance of `exception_class` with the engine's message and `attribute` set.
void raise_with(PyObject* exception_class, const char* message, const char* attribute,
                const py::object& value) {
    try {
        py::object exception = py::handle(exception_class)(engine_error_text(message));
        exception.attr(attribute) = value;
        PyErr_SetObject(exception_class, exception.ptr());
    } catch (py::error_already_set& conversion_error) {
        conversion_error.restore();
    }
}

// Consulted before the process-wide translators, so every A2ARpcError leaving this module's
// functions carries its code, and a stream cut short after events the task they made.
void translate_a2a_errors(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const a2a::A2ARpcError& error) {
        raise_with(a2a_rpc_error_class, error.what(), "code", py::int_(error.code()));
    } catch (const a2a::StreamCutShort& cut_short) {
        raise_with(PyExc_RuntimeError, cut_short.what(), "task", py::cast(cut_short.task()));
    }
}

}  // namespace

void init_a2a(py::module_& module) {
    py::module_ submodule = def_registered_submodule(module, "a2a", kA2ADoc);
    auto& rpc_error =
        py::register_exception<a2a::A2ARpcError>(submodule, "A2ARpcError", PyExc_RuntimeError);
    a2a_rpc_error_class = rpc_error.ptr();
    py::register_local_exception_translator(&translate_a2a_errors);
    bind_a2a_enums(submodule);
    bind_a2a_task_records(submodule);
    bind_a2a_send_records(submodule);
    bind_a2a_card_records(submodule);
    bind_a2a_client(submodule);
}

}  // namespace brindlax::pybind
