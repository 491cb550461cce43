/*
 * Checks exception_cause_to_python, which turns a captured std::exception_ptr into a Python
 * exception object. A null pointer gives None. A caught Python error gives back the very object
 * that was raised, with its traceback. A C++ exception gives the exception its translator maps it
 * to, so invalid_argument becomes ValueError.
 */
#include "brindlax/pybind/exception_cause.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>

namespace py = pybind11;
using brindlax::pybind::exception_cause_to_python;

TEST(ExceptionCause, NullCauseIsNone) { EXPECT_TRUE(exception_cause_to_python(nullptr).is_none()); }

TEST(ExceptionCause, PythonErrorComesBackAsTheSameObjectWithItsTraceback) {
    py::dict scope;
    py::exec("def fail():\n    raise KeyError('missing')\n", scope);
    std::exception_ptr cause;
    py::object raised;
    try {
        scope["fail"]();
    } catch (py::error_already_set& error) {
        raised = error.value();
        cause = std::current_exception();
    }
    ASSERT_TRUE(cause);
    py::object result = exception_cause_to_python(cause);
    EXPECT_TRUE(result.is(raised));
    EXPECT_FALSE(result.attr("__traceback__").is_none());
    // Converting must not leave the Python error indicator set once the object is returned.
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(ExceptionCause, EngineErrorBecomesItsTranslatedPythonException) {
    auto cause = std::make_exception_ptr(std::invalid_argument("bad channel"));
    py::object result = exception_cause_to_python(cause);
    EXPECT_TRUE(py::isinstance(result, py::reinterpret_borrow<py::object>(PyExc_ValueError)));
    EXPECT_EQ(py::str(result).cast<std::string>(), "bad channel");
    EXPECT_FALSE(PyErr_Occurred());
}
