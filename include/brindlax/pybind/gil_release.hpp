#pragma once

// Releasing the GIL around a blocking engine call made on a Python thread.
//
// pybind11's gil_scoped_release takes the GIL back in its destructor. When the call returns
// while the interpreter is finalizing (a daemon thread whose run or provider call ends during
// exit), CPython ends the thread with a forced unwind at that point, which cannot leave a
// noexcept destructor and aborts the whole process. This guard checks first and, when Python
// is going away, leaves the thread waiting for the process to end, as the interpreter itself
// would have it wait:
//
//     RunResult run(GraphEngine& engine, const RunConfig& config) {
//         GilReleasedForEngineCall no_gil;
//         return engine.run(config);
//     }  // the GIL is back here, or this thread never leaves

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

#include "brindlax/pybind/python_holder.hpp"

namespace brindlax::pybind {

class GilReleasedForEngineCall {
  public:
    GilReleasedForEngineCall() : thread_state_(PyEval_SaveThread()) {}
    ~GilReleasedForEngineCall() {
        while (python_is_shutting_down()) std::this_thread::sleep_for(std::chrono::hours(1));
        PyEval_RestoreThread(thread_state_);
    }
    GilReleasedForEngineCall(const GilReleasedForEngineCall&) = delete;
    GilReleasedForEngineCall& operator=(const GilReleasedForEngineCall&) = delete;

  private:
    PyThreadState* thread_state_;
};

}  // namespace brindlax::pybind
