#include "brindlax/pybind/python_entry.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <asio/post.hpp>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "brindlax/pybind/python_thread_pool.hpp"

namespace py = pybind11;
using brindlax::pybind::call_python;
using brindlax::pybind::KeptPythonThreadState;
using brindlax::pybind::PythonError;
using brindlax::pybind::PythonThreadPool;

namespace {

// Runs `work` on a thread that Python has never seen, with the GIL released meanwhile.
template <class Work>
void on_engine_thread(Work work) {
    py::gil_scoped_release no_gil;
    std::thread(work).join();
}

// How many thread states the interpreter has. Call with the GIL held.
std::size_t thread_state_count() {
    std::size_t count = 0;
    for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); state;
         state = PyThreadState_Next(state))
        ++count;
    return count;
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

TEST(KeptPythonThreadState, EveryEntryOfTheThreadUsesOneStateDeletedWhenTheThreadEnds) {
    const std::size_t before = thread_state_count();
    std::vector<PyThreadState*> states;
    std::size_t during = 0;
    on_engine_thread([&] {
        KeptPythonThreadState kept;
        for (int entry = 0; entry < 3; ++entry)
            call_python("a test", [&] { states.push_back(PyThreadState_Get()); });
        call_python("a test", [&] { during = thread_state_count(); });
    });
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0], states[1]);
    EXPECT_EQ(states[1], states[2]);
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(thread_state_count(), before);
}

// What one entry leaves in the thread state (an error indicator, a context variable) must not
// reach the next entry, which may run another graph's node.
TEST(KeptPythonThreadState, EachEntryStartsWithoutWhatThePreviousOneLeft) {
    py::dict scope;
    py::exec("import contextvars\nvariable = contextvars.ContextVar('variable', default='unset')\n",
             scope);
    py::object variable = scope["variable"];
    bool error_seen = true;
    std::string value_seen;
    on_engine_thread([&] {
        KeptPythonThreadState kept;
        call_python("a test", [&] {
            variable.attr("set")("left by the first entry");
            PyErr_SetString(PyExc_RuntimeError, "left set");
        });
        call_python("a test", [&] {
            error_seen = PyErr_Occurred() != nullptr;
            value_seen = variable.attr("get")().cast<std::string>();
        });
    });
    EXPECT_FALSE(error_seen);
    EXPECT_EQ(value_seen, "unset");
}

// Its threads take the GIL once more as they end, so a pool dropped by a thread holding the GIL
// must release it while joining them, or both wait for each other forever.
TEST(PythonThreadPool, IsJoinedWithoutDeadlockByAThreadHoldingTheGil) {
    const std::size_t before = thread_state_count();
    {
        PythonThreadPool threads(2);
        std::vector<std::future<void>> entered;
        for (int task = 0; task < 2; ++task) {
            auto done = std::make_shared<std::promise<void>>();
            entered.push_back(done->get_future());
            asio::post(threads.pool(), [done] {
                call_python("a test", [] {});
                done->set_value();
            });
        }
        py::gil_scoped_release no_gil;
        for (auto& future : entered) future.wait();
    }  // destroyed here with the GIL held
    EXPECT_EQ(thread_state_count(), before);
}
