/*
 * Tests that the holder from hold_py lets its Python object die when its last copy is released.
 * One test releases it on a fresh thread that starts without the GIL, and the other releases it on
 * the thread that holds the GIL. Each test also checks that the releasing thread's GIL state is
 * the same afterwards.
 */
#include "brindlax/pybind/python_holder.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <thread>

namespace py = pybind11;
using brindlax::pybind::hold_py;

namespace {

// A Python object whose death is observable through a weak reference.
py::object make_watched_object(py::object& weak) {
    py::dict scope;
    py::exec("class Watched:\n    pass\n", scope);
    py::object instance = scope["Watched"]();
    weak = py::module_::import("weakref").attr("ref")(instance);
    return instance;
}

// A weakref returns None once its referent has been collected, so this reports whether the watched
// object is gone.
bool is_dead(const py::object& weak) { return weak().is_none(); }

}  // namespace

TEST(PythonHolder, LastReleaseOnAThreadThatNeverHeldTheGil) {
    py::object weak;
    auto holder = hold_py(make_watched_object(weak));
    bool thread_held_gil_after = true;
    {
        // The GIL is let go before the thread starts, so the new thread can take it while this one
        // waits in join.
        py::gil_scoped_release no_gil;
        std::thread([&holder, &thread_held_gil_after] {
            holder.reset();
            thread_held_gil_after = PyGILState_Check() != 0;
        }).join();
    }
    EXPECT_TRUE(is_dead(weak));
    EXPECT_FALSE(thread_held_gil_after);
}

TEST(PythonHolder, LastReleaseWhileHoldingTheGilKeepsIt) {
    py::object weak;
    auto holder = hold_py(make_watched_object(weak));
    auto copy = holder;
    holder.reset();
    EXPECT_FALSE(is_dead(weak));
    copy.reset();
    EXPECT_TRUE(is_dead(weak));
    EXPECT_TRUE(PyGILState_Check());
}
