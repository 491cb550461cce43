/*
 * Turns an exception stored by the engine into the Python exception object it corresponds to, with
 * its traceback attached. A py::error_already_set, a PythonError or a PythonStop is unwrapped to
 * the Python error it holds. Any other C++ exception is rethrown through a pybind11 function, so
 * the module's registered translators choose its Python type. engine_error_text decodes a C
 * message as UTF-8, replacing invalid bytes instead of failing.
 */
#include "brindlax/pybind/exception_cause.hpp"

#include <cstring>
#include <stdexcept>

#include "brindlax/pybind/python_entry.hpp"

namespace brindlax::pybind {
namespace {

py::object exception_with_traceback(const py::error_already_set& error) {
    py::object exception = error.value();
    // A traceback is set only when the error carried one; if setting it fails, the Python error it
    // raised is thrown instead.
    if (error.trace() && PyException_SetTraceback(exception.ptr(), error.trace().ptr()) != 0) {
        throw py::error_already_set();
    }
    return exception;
}

}  // namespace

py::str engine_error_text(const char* what) {
    PyObject* text =
        PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::object exception_cause_to_python(const std::exception_ptr& cause) {
    // A null exception_ptr stands for no cause and yields None.
    if (!cause) return py::none();
    try {
        std::rethrow_exception(cause);
    } catch (py::error_already_set& python_error) {
        return exception_with_traceback(python_error);
    } catch (const PythonError& python_error) {
        return exception_with_traceback(python_error.error());
    } catch (const PythonStop& stop) {
        return exception_with_traceback(stop.raised().error());
    } catch (...) {
    }
    // Let pybind11's dispatcher translate it, so the exception is exactly what the module raises
    // for it everywhere else (module-local translators first, then the global ones).
    py::cpp_function rethrow([cause] { std::rethrow_exception(cause); });
    try {
        // Calling the cpp_function from C++ passes through pybind11's dispatcher, which translates
        // the C++ exception and raises it, and it comes back here as error_already_set.
        rethrow();
    } catch (py::error_already_set& translated) {
        return exception_with_traceback(translated);
    }
    // Reached only if rethrow returned without throwing.
    throw std::logic_error("Provider cause did not throw");
}

}  // namespace brindlax::pybind
