// A checkpoint store written in Python, called the way the graph engine calls it: from engine
// threads that do not hold the GIL, through a shared pointer to the engine interface.

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/pybind/exception_cause.hpp"
#include "graph/registrations.hpp"

namespace py = pybind11;
using brindlax::graph::Checkpoint;
using brindlax::graph::CheckpointStore;

PYBIND11_EMBEDDED_MODULE(checkpoint_bindings, module) {
    brindlax::pybind::bind_checkpoint_records(module);
    brindlax::pybind::bind_checkpoint_stores(module);
}

namespace {

constexpr const char* kPythonStore = R"py(
import threading
from checkpoint_bindings import CheckpointStore

class ListStore(CheckpointStore):
    def __init__(self):
        super().__init__()
        self.saved = []
        self.callers = set()

    def save(self, checkpoint):
        self.callers.add(threading.get_ident())
        self.saved.append(checkpoint)

    def load_latest(self, thread_id):
        mine = [c for c in self.saved if c.thread_id == thread_id]
        return mine[-1] if mine else None

class FullStore(CheckpointStore):
    def save(self, checkpoint):
        raise ValueError("store is full")
)py";

py::object python_store(const char* class_name) {
    py::dict scope;
    py::exec(kPythonStore, scope);
    return scope[class_name]();
}

Checkpoint checkpoint(const std::string& thread_id, std::int64_t step) {
    Checkpoint record;
    record.id = thread_id + "-" + std::to_string(step);
    record.thread_id = thread_id;
    record.step = step;
    return record;
}

// Runs work on `count` threads at once, with the GIL released meanwhile.
template <class Work>
void on_engine_threads(int count, Work work) {
    py::gil_scoped_release no_gil;
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index) threads.emplace_back(work, index);
    for (auto& thread : threads) thread.join();
}

}  // namespace

TEST(PythonCheckpointStore, EngineThreadsCallTheOverridesOneAtATime) {
    py::object store = python_store("ListStore");
    auto engine_side = store.cast<std::shared_ptr<CheckpointStore>>();
    std::vector<std::int64_t> latest_steps(4, -1);
    on_engine_threads(4, [&](int worker) {
        const std::string thread_id = "thread-" + std::to_string(worker);
        for (std::int64_t step = 0; step < 25; ++step)
            engine_side->save(checkpoint(thread_id, step));
        latest_steps[worker] = engine_side->load_latest(thread_id)->step;
    });
    EXPECT_EQ(py::len(store.attr("saved")), 100u);
    EXPECT_EQ(py::len(store.attr("callers")), 4u);
    const auto main_thread = py::module_::import("threading").attr("get_ident")();
    EXPECT_FALSE(store.attr("callers").contains(main_thread));
    EXPECT_EQ(latest_steps, std::vector<std::int64_t>(4, 24));
}

TEST(PythonCheckpointStore, AnOverrideErrorReachesTheEngineAsThePythonException) {
    py::object store = python_store("FullStore");
    auto engine_side = store.cast<std::shared_ptr<CheckpointStore>>();
    std::exception_ptr failure;
    on_engine_threads(1, [&](int) {
        try {
            engine_side->save(checkpoint("t", 0));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(failure);
    py::object raised = brindlax::pybind::exception_cause_to_python(failure);
    EXPECT_TRUE(py::isinstance(raised, py::reinterpret_borrow<py::object>(PyExc_ValueError)));
    EXPECT_EQ(py::str(raised).cast<std::string>(), "store is full");
    failure = nullptr;  // drops the Python error while the GIL is held
}

// What GraphEngine's keep-alive attribute prevents: once the Python object is gone, the engine
// still holds the store, but its methods are gone with the object.
TEST(PythonCheckpointStore, TheOverridesLastAsLongAsThePythonObject) {
    py::object store = python_store("ListStore");
    auto engine_side = store.cast<std::shared_ptr<CheckpointStore>>();
    store = py::object();
    py::module_::import("gc").attr("collect")();
    std::string error;
    on_engine_threads(1, [&](int) {
        try {
            engine_side->save(checkpoint("t", 0));
        } catch (const std::runtime_error& failure) {
            error = failure.what();
        }
        engine_side.reset();  // the last owner lets go on an engine thread
    });
    EXPECT_EQ(error, "Tried to call pure virtual function \"CheckpointStore::save\"");
}
