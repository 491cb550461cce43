#include "brindlax/pybind/python_entry.hpp"

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "brindlax/fork_safety.hpp"
#include "brindlax/pybind/interruptible_wait.hpp"
#include "brindlax/pybind/python_holder.hpp"

namespace brindlax::pybind {
namespace {

// The gate every entry from a thread without the GIL passes. Shut by the closing step at exit.
struct EntryGate {
    ForkSafeMutex mutex;
    std::condition_variable_any all_left;
    bool closed = false;
    std::size_t inside = 0;          // entries admitted and not yet left
    std::thread::id closing_thread;  // the thread that runs Python's exit
    // In a forked child only the forking thread's entries are left.
    ResetInForkedChild reset_in_child{[this] { inside = entries_of_this_thread(); }};

    static std::size_t& entries_of_this_thread() {
        thread_local std::size_t entries = 0;  // admitted through the gate, not yet left
        return entries;
    }
};

EntryGate& gate() {
    static auto* entry_gate = new EntryGate;  // never destroyed: threads pass it during exit
    return *entry_gate;
}
[[maybe_unused]] const bool gate_made = (gate(), true);  // at load: see fork_safety.hpp

bool interpreter_is_finalizing() noexcept { return !Py_IsInitialized() || _Py_IsFinalizing(); }

// Passes the gate, or tells that it is shut.
bool pass_gate() {
    EntryGate& entry_gate = gate();
    std::lock_guard lock(entry_gate.mutex);
    if (entry_gate.closed || interpreter_is_finalizing()) return false;
    ++entry_gate.inside;
    ++EntryGate::entries_of_this_thread();
    return true;
}

void leave_gate() noexcept {
    EntryGate& entry_gate = gate();
    --EntryGate::entries_of_this_thread();
    std::lock_guard lock(entry_gate.mutex);
    if (--entry_gate.inside == 0 && entry_gate.closed) entry_gate.all_left.notify_all();
}

// Whether a thread besides the calling one is alive in the process (when that cannot be read:
// yes).
bool other_threads_are_alive() {
    DIR* threads = ::opendir("/proc/self/task");
    if (!threads) return true;
    int count = 0;
    while (const dirent* entry = ::readdir(threads)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(threads);
    return count > 1;
}

// The first of the C library's exit handlers, registered after every other. Engine threads may
// still be working in C++ (a run settles, saves and records without Python, a reply arrives);
// the exit handlers and static destructors after this one would free what they use (the crypto
// library's state, the event loop's categories and keys, other libraries' singletons). So while
// any other thread lives, the process ends here with the status it exits with, its C streams
// flushed, as os._exit ends it: what those threads were doing is cut short as by a kill.
void end_process_before_static_destructors(int status, void*) {
    if (!other_threads_are_alive()) return;
    std::fflush(nullptr);
    std::_Exit(status);
}

// Python's atexit runs before the interpreter finalizes, with the interpreter whole: entries
// admitted before may finish their work meanwhile, and none is admitted after. The process's
// end is made safe for engine threads here too, late enough to come before every exit handler
// registered so far.
void close_gate_and_wait() {
    EntryGate& entry_gate = gate();
    {
        std::lock_guard lock(entry_gate.mutex);
        entry_gate.closed = true;
        entry_gate.closing_thread = std::this_thread::get_id();
    }
    ::on_exit(&end_process_before_static_destructors, nullptr);
    py::gil_scoped_release no_gil;
    std::unique_lock lock(entry_gate.mutex);
    entry_gate.all_left.wait(lock, [&] { return entry_gate.inside == 0; });
}

// Whether the calling thread may take the GIL back after an engine call without passing the
// gate: it is inside an entry the gate waits for, or it is the thread that runs Python's exit.
bool may_return_without_gate() {
    if (EntryGate::entries_of_this_thread() > 0) return true;
    EntryGate& entry_gate = gate();
    std::lock_guard lock(entry_gate.mutex);
    return entry_gate.closed && entry_gate.closing_thread == std::this_thread::get_id();
}

void translate_python_error(std::exception_ptr pending) {
    try {
        std::rethrow_exception(pending);
    } catch (const PythonError& error) {
        error.restore();
    } catch (const PythonStop& stop) {
        stop.raised().restore();
    }
}

// The keeper of the calling thread's Python thread state, while the thread keeps one.
thread_local KeptPythonThreadState* kept_by_this_thread = nullptr;

[[noreturn]] void wait_for_process_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

bool python_is_exiting() noexcept {
    if (interpreter_is_finalizing()) return true;
    EntryGate& entry_gate = gate();
    std::lock_guard lock(entry_gate.mutex);
    return entry_gate.closed;
}

PythonEntry::PythonEntry(const char* implementation) {
    if (!admit()) {
        throw PythonUnavailable(std::string("Python is shutting down: ") + implementation +
                                " can no longer be called");
    }
}

PythonEntry::PythonEntry(std::nothrow_t) noexcept {
    try {
        admit();
    } catch (...) {
        // Taking the GIL failed: not entered.
    }
}

PythonEntry::~PythonEntry() {
    if (!entered_) return;
    // What an entry of a kept state leaves behind there must not reach the next one.
    if (kept_) PyErr_Clear();
    if (context_) leave_own_context();
    if (kept_) PyEval_SaveThread();
    if (own_) PyEval_SaveThread();
    gil_.reset();
    if (counted_) leave_gate();
}

// A thread that holds the GIL already is inside Python: the gate has nothing to keep from it,
// unless it is the thread finalizing the interpreter.
bool PythonEntry::admit() {
    expect_no_fork_safe_lock("a Python entry");
    if (interpreter_is_finalizing()) return false;
    if (PyGILState_Check()) {
        entered_ = true;
        return true;
    }
    if (!pass_gate()) return false;
    counted_ = true;
    try {
        take_gil();
    } catch (...) {
        counted_ = false;
        leave_gate();
        throw;
    }
    entered_ = true;
    return true;
}

// A thread with a state of its own (a Python thread in an engine call) takes the GIL with it;
// one without gets a state for this entry alone, unless it keeps one.
void PythonEntry::take_gil() {
    KeptPythonThreadState* keeper = kept_by_this_thread;
    if (!keeper) {
        own_ = PyGILState_GetThisThreadState();
        if (own_) {
            PyEval_RestoreThread(own_);  // a Python thread: its own context is the caller's
            return;
        }
        gil_.emplace();
        if (current_caller_context() && !enter_own_context()) {
            gil_.reset();
            throw std::bad_alloc();
        }
        return;
    }
    if (!keeper->state_) {
        keeper->state_ = PyThreadState_New(PyInterpreterState_Main());
        if (!keeper->state_) throw std::bad_alloc();
    }
    PyEval_RestoreThread(keeper->state_);
    if (!enter_own_context()) {
        PyEval_SaveThread();
        throw std::bad_alloc();
    }
    kept_ = keeper->state_;
}

// A copy of the caller context current on the thread, else an empty context. A copy, since one
// context can be entered by one thread at a time, and changes an entry makes stay its own.
bool PythonEntry::enter_own_context() {
    const CallerContext& caller = current_caller_context();
    context_ = caller ? PyContext_Copy(static_cast<const py::object*>(caller.get())->ptr())
                      : PyContext_New();
    if (context_ && PyContext_Enter(context_) == 0) return true;
    PyErr_Clear();
    Py_XDECREF(context_);
    context_ = nullptr;
    return false;
}

void PythonEntry::leave_own_context() noexcept {
    if (PyContext_Exit(context_) < 0) PyErr_Clear();
    Py_DECREF(context_);
    context_ = nullptr;
}

PythonCallerContext::PythonCallerContext()
    : scope_([] {
          PyObject* context = PyContext_CopyCurrent();
          if (!context) throw py::error_already_set();
          return CallerContext(hold_py(py::reinterpret_steal<py::object>(context)));
      }()) {}

KeptPythonThreadState::KeptPythonThreadState() noexcept { kept_by_this_thread = this; }

// The state is not current here: every entry of the thread has left.
KeptPythonThreadState::~KeptPythonThreadState() {
    kept_by_this_thread = nullptr;
    if (!state_) return;
    expect_no_fork_safe_lock("a kept Python thread state deleted");
    if (!pass_gate()) return;  // Python is exiting: finalizing deletes the state
    PyEval_RestoreThread(state_);
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();  // and releases the GIL
    leave_gate();
}

void prepare_python_entries() {
    py::register_exception_translator(&translate_python_error);
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate_and_wait));
}

PythonError::PythonError(py::error_already_set error)
    : std::runtime_error(error.what()), error_(own_python(std::move(error))) {}

void throw_python_error(py::error_already_set error) {
    if (error.matches(PyExc_Exception)) throw PythonError(std::move(error));
    InterruptWatch::stop_from_python(error);
    throw PythonStop(PythonError(std::move(error)));
}

GilReleasedForEngineCall::GilReleasedForEngineCall() : thread_state_(PyEval_SaveThread()) {}

GilReleasedForEngineCall::~GilReleasedForEngineCall() {
    expect_no_fork_safe_lock("the GIL taken back after an engine call");
    if (may_return_without_gate()) {
        PyEval_RestoreThread(thread_state_);
        return;
    }
    if (!pass_gate()) wait_for_process_end();
    PyEval_RestoreThread(thread_state_);
    leave_gate();
}

}  // namespace brindlax::pybind
