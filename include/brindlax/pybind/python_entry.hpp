#pragma once

// Entering Python from engine threads, and leaving it around engine calls.
//
// Every call the engine makes into Python (a node, tool, store, reducer, condition, gate,
// factory, observer or callback written in Python) enters through call_python, which takes the
// GIL or refuses with PythonUnavailable once Python has begun to exit, in one step:
//
//     std::string execute(const json& arguments) override {
//         return call_python("a Python tool", [&] {
//             return tool_->attr("execute")(json_to_python(arguments)).cast<std::string>();
//         });
//     }
//
// How exit stays safe: at import the module registers a closing step with Python's atexit,
// which runs before the interpreter finalizes. It shuts the gate and waits, without the GIL,
// for every entry already admitted to leave; entries asked for later are refused. So no engine
// thread is inside Python, or waiting for its GIL, when finalization begins (a thread that
// takes the GIL then is ended by the interpreter, through the engine's own frames). A Python
// error leaves call_python as a PythonError (a PythonStop when it is not an Exception), whose
// Python objects are released the same way.
//
// Engine threads are not stopped: outside Python they go on working in C++ (a run settles, saves
// and records) through the whole exit. The closing step therefore also registers the first of
// the C library's exit handlers: while another thread lives, it ends the process there, after
// the interpreter has finalized, with the exit status and the C streams flushed, so no static
// destructor or library clean-up frees what those threads use.
//
// An entry on a thread that already holds the GIL (a Python thread calling in, or an entry
// inside another) only takes the GIL re-entrantly.
//
// A thread without a Python thread state of its own gets one for each entry, deleted when the
// entry ends, unless it keeps one (KeptPythonThreadState): the engine's pool threads and the
// async runtime's thread, which enter Python many times, make their state once and reuse it.

#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brindlax/caller_context.hpp"
#include "brindlax/cancel_token.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// Thrown instead of entering Python once it has begun to exit.
class PythonUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Holds the GIL for an engine thread while it calls into Python (see above). Prefer
// call_python, which also carries Python errors out safely.
class PythonEntry {
  public:
    // Takes the GIL, or throws PythonUnavailable naming `implementation` (what is called, e.g.
    // "a Python checkpoint store") once Python is exiting.
    explicit PythonEntry(const char* implementation);
    // Takes the GIL unless Python is exiting; entered() tells which.
    explicit PythonEntry(std::nothrow_t) noexcept;
    ~PythonEntry();
    PythonEntry(const PythonEntry&) = delete;
    PythonEntry& operator=(const PythonEntry&) = delete;

    bool entered() const noexcept { return entered_; }

  private:
    bool admit();
    void take_gil();
    bool enter_own_context();
    void leave_own_context() noexcept;

    bool entered_ = false;
    bool counted_ = false;          // admitted through the gate, which waits for it at exit
    PyThreadState* own_ = nullptr;  // the thread's own state, restored
    std::optional<py::gil_scoped_acquire> gil_;  // or a state for this entry alone
    PyThreadState* kept_ = nullptr;              // or the thread's kept one, restored
    PyObject* context_ = nullptr;  // the entry's own contextvars context, on an engine thread
};

// Keeps one Python thread state for the calling thread, from its first entry to the end of
// this object's scope, which is the body of a thread the engine owns:
//
//     std::thread([this] {
//         KeptPythonThreadState kept;
//         pool_.attach();
//     });
//
// Each entry of the thread starts as if on a fresh thread state: it gets a contextvars context
// of its own, dropped when it leaves (a copy of the caller context current on the thread, see
// PythonCallerContext, else an empty one), and an error it leaves set is cleared. What
// Python keeps per thread otherwise (threading.local values) lives as long as the thread, as on
// any Python thread. At the end of the scope the state is deleted under the GIL, taken through
// the gate; once Python is exiting it is left to the interpreter, which deletes every thread
// state when it finalizes. So a thread that holds the GIL must not wait for such a thread to
// end (join it with the GIL released: PythonThreadPool does).
class KeptPythonThreadState {
  public:
    KeptPythonThreadState() noexcept;
    ~KeptPythonThreadState();
    KeptPythonThreadState(const KeptPythonThreadState&) = delete;
    KeptPythonThreadState& operator=(const KeptPythonThreadState&) = delete;

  private:
    friend class PythonEntry;
    PyThreadState* state_ = nullptr;  // made by the thread's first entry
};

// Makes the calling Python code's contextvars the caller context (brindlax/caller_context.hpp)
// of the engine work started in this scope: a run, a program run. An entry for that work on an
// engine thread then runs in a copy of them, so that an OpenTelemetry span started there (a
// traced model call's) nests under the span current where the work was started. Call with the
// GIL held.
class PythonCallerContext {
  public:
    PythonCallerContext();

  private:
    CallerContextScope scope_;
};

// Whether Python has begun to exit: the gate is shut, or the interpreter is finalizing. For
// owners whose teardown would wait on work that needs Python.
bool python_is_exiting() noexcept;

// Called once, at import, with the GIL held: registers the closing step with atexit and the
// translator that raises a PythonError or a PythonStop as the exception it carries.
void prepare_python_entries();

// A Python exception on its way through the engine, raised again as itself when it reaches
// Python. Its text is copied, so what() takes no GIL, and the exception is released under a
// PythonEntry, or left alone once Python is exiting.
class PythonError : public std::runtime_error {
  public:
    // Call with the GIL held.
    explicit PythonError(py::error_already_set error);

    // Makes the exception Python's current error again. Call with the GIL held.
    void restore() const { error_->restore(); }
    // The Python error itself. Call with the GIL held, and drop any copy with it held.
    const py::error_already_set& error() const { return *error_; }

  private:
    std::shared_ptr<py::error_already_set> error_;
};

// A Python exception that is not an Exception (KeyboardInterrupt, SystemExit, what a signal
// handler raised) on its way out of Python code the engine ran. It is no fault of that code: it
// asks the work to stop. The engine takes it for a cancellation, which it never retries nor
// makes a tool's answer or a node's failure, and it is raised again as itself when it reaches
// Python.
class PythonStop : public graph::CancelledException {
  public:
    explicit PythonStop(PythonError raised)
        : graph::CancelledException(raised.what()), raised_(std::move(raised)) {}

    const PythonError& raised() const noexcept { return raised_; }

  private:
    PythonError raised_;
};

// Throws the Python error `error` for the engine: a PythonStop when it is not an Exception,
// after handing it to the blocking call that waits on this thread, if one does
// (interruptible_wait.hpp); a PythonError otherwise. Call with the GIL held.
[[noreturn]] void throw_python_error(py::error_already_set error);

// Runs work() under a PythonEntry naming `implementation`, and returns what it returns. A Python
// error leaves as throw_python_error throws it; every other exception leaves as it is.
template <class Work>
decltype(auto) call_python(const char* implementation, Work&& work) {
    PythonEntry entry(implementation);
    try {
        return std::forward<Work>(work)();
    } catch (py::error_already_set& error) {
        throw_python_error(std::move(error));
    }
}

// Releases the GIL around a blocking engine call made on a Python thread:
//
//     RunResult run(GraphEngine& engine, const RunConfig& config) {
//         GilReleasedForEngineCall no_gil;
//         return engine.run(config);
//     }  // the GIL is back here, or this thread never leaves
//
// pybind11's gil_scoped_release takes the GIL back in its destructor. When the call returns
// after Python has begun to exit (a daemon thread whose run ends during exit), CPython would
// end the thread with a forced unwind there, which cannot leave a noexcept destructor and
// aborts the process. This one takes the GIL back through the gate instead, and when Python is
// exiting, leaves the thread waiting for the process to end, as the interpreter would have it.
class GilReleasedForEngineCall {
  public:
    GilReleasedForEngineCall();
    ~GilReleasedForEngineCall();
    GilReleasedForEngineCall(const GilReleasedForEngineCall&) = delete;
    GilReleasedForEngineCall& operator=(const GilReleasedForEngineCall&) = delete;

  private:
    PyThreadState* thread_state_;
};

namespace python_entry_detail {

// What an argument is copied into: a value of its type, and a text of its own for a view, which
// would point into the Python object (a bytearray another thread may change).
template <class Parameter>
struct OwnCopy {
    using type = std::decay_t<Parameter>;
};
template <>
struct OwnCopy<std::string_view> {
    using type = std::string;
};

template <auto Operation, class Member = decltype(Operation)>
struct WithoutGil;

template <auto Operation, class Object, class Result, class... Args>
struct WithoutGil<Operation, Result (Object::*)(Args...)> {
    static Result call(Object& object, typename OwnCopy<Args>::type... args) {
        GilReleasedForEngineCall no_gil;
        return (object.*Operation)(std::move(args)...);
    }
};

}  // namespace python_entry_detail

// An engine operation that may wait (on a database, a connection pool, a file lock) as a function
// that releases the GIL for the operation alone, so other Python threads run while it waits:
//
//     cls.def("load_latest", without_gil<&CheckpointStore::load_latest>, py::arg("thread_id"));
//
// pybind11 converts the arguments with the GIL held, and each is copied into a parameter of its
// own before the GIL goes, so the engine never reads a Python object's record (a Checkpoint that
// another thread may change meanwhile); the result is converted once the GIL is back.
template <auto Operation>
constexpr auto without_gil = &python_entry_detail::WithoutGil<Operation>::call;

// An engine object whose making may wait (opening a database file, connecting to a server), made
// with the GIL released, for a bound constructor:
//
//     cls.def(py::init(&made_without_gil<SqliteCheckpointStore, std::string>), py::arg("db_path"));
template <class Object, class... Args>
std::shared_ptr<Object> made_without_gil(Args... args) {
    GilReleasedForEngineCall no_gil;
    return std::make_shared<Object>(std::move(args)...);
}

}  // namespace brindlax::pybind
