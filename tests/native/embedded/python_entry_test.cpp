#include "brindlax/pybind/python_entry.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <exception>
#include <string>
#include <thread>

namespace py = pybind11;
using brindlax::pybind::call_python;
using brindlax::pybind::PythonError;

namespace {

// Runs `work` on a thread that Python has never seen, with the GIL released meanwhile.
template <class Work>
void on_engine_thread(Work work) {
    py::gil_scoped_release no_gil;
    std::thread(work).join();
}

}  // namespace

TEST(PythonEntry, TakesTheGilForTheCallAndLeavesTheThreadWithoutIt) {
    bool held_inside = false;
    bool held_after = true;
    on_engine_thread([&] {
        call_python("a test", [&] { held_inside = PyGILState_Check() != 0; });
        held_after = PyGILState_Check() != 0;
    });
    EXPECT_TRUE(held_inside);
    EXPECT_FALSE(held_after);
}

TEST(PythonEntry, APythonErrorLeavesAsPythonErrorThatOutlivesTheGil) {
    py::dict scope;
    py::exec("def fail():\n    raise KeyError('missing')\n", scope);
    py::object fail = scope["fail"];
    std::exception_ptr failure;
    std::string text;
    on_engine_thread([&] {
        try {
            call_python("a test", [&] { fail(); });
        } catch (const PythonError& error) {
            text = error.what();  // no GIL needed
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(text.rfind("KeyError: 'missing'", 0), 0u) << text;
    try {
        std::rethrow_exception(failure);
    } catch (const PythonError& error) {
        EXPECT_TRUE(error.error().matches(PyExc_KeyError));
    }
    on_engine_thread([&] { failure = nullptr; });  // released on a thread without the GIL
    EXPECT_FALSE(failure);
}
