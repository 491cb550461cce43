// The checkpoint stores. CheckpointStore may be subclassed in Python: the engine then calls
// the subclass's methods through PyCheckpointStore, from whichever thread it checkpoints on.
// The engine stores run their own implementations, also when Python subclasses them.
//
// Every method that reaches the stored checkpoints, the constructors of the database stores and
// their blob_count release the GIL while the store works, so other Python threads run while a
// database answers or a locked file keeps it waiting; a store written in Python takes the GIL
// again for its own methods.

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "brindlax/graph/checkpoint_memory_store.hpp"
#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/postgres/postgres_checkpoint_store.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/python_override.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/sqlite/sqlite_checkpoint_store.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::Checkpoint;
using graph::CheckpointConflictError;
using graph::CheckpointStore;
using graph::InMemoryCheckpointStore;
using graph::PendingWrite;
using graph::PostgresCheckpointStore;
using graph::SqliteCheckpointStore;
using graph::StoreUnavailableError;
using graph::ThreadBusyError;
using std::chrono::milliseconds;

constexpr const char* kCheckpointStoreDoc =
    "Abstract checkpoint persistence interface. Construct a concrete subclass like "
    "InMemoryCheckpointStore and pass it to engine.set_checkpoint_store().";
constexpr const char* kRequiresManagedBudgetDoc =
    "Read persisted managed-bank denial obligations; absent support fails explicitly. This does "
    "not grant spending authority.";
constexpr const char* kSaveIfLatestDoc =
    "Save the checkpoint on condition that its thread's latest checkpoint is "
    "expected_latest_id ('' when the thread must have none); otherwise keep nothing and raise "
    "CheckpointConflictError. The engine saves a run's checkpoints this way. A Python subclass "
    "that defines it must check and save in one step for every writer (docs/checkpoints.md); "
    "without it, the engine's conditional saves call save().";
constexpr const char* kHoldThreadDoc =
    "Hold the thread for one run until release_thread; holder is the run's own random id. Raise "
    "ThreadBusyError while another holder has it. The engine calls it before a run, resume, "
    "resume_from, update_state or fork reads or writes the thread. A Python subclass that "
    "defines it keeps the hold where every process sees it, and lets it lapse unless "
    "renew_thread_hold is called (the engine renews every 10 seconds); without it, a thread is "
    "held on one engine only (docs/checkpoints.md).";
constexpr const char* kLoadLatestOfRequestDoc =
    "The thread's newest checkpoint whose metadata names request_id (as 'request_id' or "
    "'resume_request_id'), or None. A run that names its request (RunConfig.request_id) calls it "
    "when the thread's latest checkpoint is not of that request. The engine stores find it "
    "through an index; a Python subclass that defines it should too. Without it, the thread's "
    "history is read through list(), newest first, until one is found (docs/checkpoints.md).";
constexpr const char* kRenewThreadHoldDoc =
    "Keep holder's hold on the thread from lapsing; a hold another holder took over stays "
    "theirs.";
constexpr const char* kReleaseThreadDoc = "Let the thread go, if holder still holds it.";
constexpr const char* kThreadHoldSecondsDoc =
    "How long a thread hold lasts after its holder's last renewal: a run in a process that died "
    "keeps its thread this long at most (at once on this machine, where the process is plainly "
    "gone).";
constexpr const char* kStoreUnavailableDoc =
    "A store could not be reached: its database refused or dropped the connection, did not "
    "answer in time, or stayed locked by another process. Nothing is wrong with the call: made "
    "again once the store answers, it may succeed. A checkpoint store written in Python raises "
    "it for the same reasons.";
constexpr const char* kInMemoryDoc =
    "Process-lifetime checkpoint store. State survives across runs sharing the same engine + "
    "thread_id, but is lost when the engine is destroyed. Pick PostgresCheckpointStore for "
    "durable, multi-process state.";
constexpr const char* kPostgresDoc =
    "Durable, multi-process checkpoint store backed by PostgreSQL (libpq). Its tables use the "
    "`brindlax_` prefix, so they can share one database with other applications' tables. The "
    "constructor opens a fixed-size connection pool eagerly and runs DDL \u2014 credential or "
    "permission errors surface immediately rather than at first save().";
constexpr const char* kPostgresInitDoc =
    "conn_str is any libpq connection URI (postgresql://user:password@host:5432/dbname).\n"
    "pool_size controls how many libpq backends the store opens; default 8 matches a typical "
    "small worker pool. Set to 1 for embedded / single-thread use to save one PG backend per "
    "store.";
constexpr const char* kPoolSizeDoc = "Number of connections in the pool (set at construction).";
constexpr const char* kReconnectCountDoc =
    "Cumulative number of pool slots replaced after a broken-connection detection (a database "
    "restart, an idle timeout in a connection pooler between client and server, or a brief "
    "network failure). Worth exporting as a monitoring gauge.";
constexpr const char* kSqliteDoc =
    "Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives across "
    "separate processes that open the same DB path \u2014 a CLI tool can resume a thread_id on "
    "the next invocation. Same schema/dedup as PostgresCheckpointStore under a `brindlax_` "
    "prefix; no DB server to provision. The constructor opens the file (created if missing) and "
    "materialises the schema, raising RuntimeError on open or DDL failure rather than at first "
    "save().";
constexpr const char* kSqliteInitDoc =
    "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral per-process "
    "store (tests). Any name that sqlite3_open_v2() accepts, file: URIs included, is accepted.";
constexpr const char* kSqliteBlobCountDoc =
    "Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres "
    "blob_count() so dedup tests can be written uniformly against the abstract interface.";
constexpr const char* kBlobCountDoc = "Number of distinct channel-value blobs currently held.";

constexpr const char* kPythonCheckpointStore = "a Python checkpoint store";
// How often the engine renews a hold a Python store keeps (docs/checkpoints.md).
constexpr milliseconds kPythonStoreRenewalInterval{10000};
constexpr double kLongestThreadHoldSeconds = 86400.0;

double seconds_of(milliseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

milliseconds thread_hold_of(double seconds) {
    if (!std::isfinite(seconds) || seconds < seconds_of(graph::sql::kShortestThreadHold) ||
        seconds > kLongestThreadHoldSeconds)
        throw py::value_error("thread_hold_seconds must be from 1 to 86400 seconds");
    return milliseconds(std::llround(seconds * 1000.0));
}

constexpr const char* kCheckpointOrNone = "a Checkpoint or None";

// Sends the engine's calls to the methods of a Python subclass, under the GIL. The five
// checkpoint operations are required; save_if_latest, load_latest_of_request, the pending-write
// operations, the thread holds and requires_managed_budget fall back to CheckpointStore's own.
//
// Records go to Python as new objects owning a copy: passed by reference, a record that
// Python itself handed in would reach the override as that same, still mutable object.
class PyCheckpointStore : public CheckpointStore {
  public:
    using CheckpointStore::CheckpointStore;

    void save(const Checkpoint& checkpoint) override {
        return call_python(kPythonCheckpointStore, [&] {
            PYBIND11_OVERRIDE_PURE(void, CheckpointStore, save, Checkpoint(checkpoint));
        });
    }
    void save_if_latest(const Checkpoint& checkpoint,
                        const std::string& expected_latest_id) override {
        return call_python(kPythonCheckpointStore, [&] {
            PYBIND11_OVERRIDE(void, CheckpointStore, save_if_latest, Checkpoint(checkpoint),
                              expected_latest_id);
        });
    }
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        return call_python(kPythonCheckpointStore, [&] {
            return pure_override_returned_as<std::optional<Checkpoint>>(
                this_store(), "CheckpointStore", "load_latest", kCheckpointOrNone, thread_id);
        });
    }
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        return call_python(kPythonCheckpointStore, [&] {
            return pure_override_returned_as<std::optional<Checkpoint>>(
                this_store(), "CheckpointStore", "load_by_id", kCheckpointOrNone, checkpoint_id);
        });
    }
    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override {
        return call_python(kPythonCheckpointStore, [&] {
            return pure_override_returned_as<std::vector<Checkpoint>>(
                this_store(), "CheckpointStore", "list", "a list of Checkpoint", thread_id, limit);
        });
    }
    void delete_thread(const std::string& thread_id) override {
        return call_python(kPythonCheckpointStore, [&] {
            PYBIND11_OVERRIDE_PURE(void, CheckpointStore, delete_thread, thread_id);
        });
    }
    std::optional<Checkpoint> load_latest_of_request(const std::string& thread_id,
                                                     const std::string& request_id) override {
        return call_python(kPythonCheckpointStore, [&] {
            return override_returned_as<std::optional<Checkpoint>>(
                this_store(), "load_latest_of_request", kCheckpointOrNone,
                [&] { return CheckpointStore::load_latest_of_request(thread_id, request_id); },
                thread_id, request_id);
        });
    }
    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override {
        return call_python(kPythonCheckpointStore, [&] {
            PYBIND11_OVERRIDE(void, CheckpointStore, put_writes, thread_id, checkpoint_id,
                              PendingWrite(write));
        });
    }
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override {
        return call_python(kPythonCheckpointStore, [&] {
            return override_returned_as<std::vector<PendingWrite>>(
                this_store(), "get_writes", "a list of PendingWrite",
                [&] { return CheckpointStore::get_writes(thread_id, checkpoint_id); }, thread_id,
                checkpoint_id);
        });
    }
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override {
        return call_python(kPythonCheckpointStore, [&] {
            PYBIND11_OVERRIDE(void, CheckpointStore, clear_writes, thread_id, checkpoint_id);
        });
    }
    void hold_thread(const std::string& thread_id, const std::string& holder) override {
        return call_python(kPythonCheckpointStore, [&] {
            PYBIND11_OVERRIDE(void, CheckpointStore, hold_thread, thread_id, holder);
        });
    }
    void renew_thread_hold(const std::string& thread_id, const std::string& holder) override {
        return call_python(kPythonCheckpointStore, [&] {
            PYBIND11_OVERRIDE(void, CheckpointStore, renew_thread_hold, thread_id, holder);
        });
    }
    void release_thread(const std::string& thread_id, const std::string& holder) override {
        return call_python(kPythonCheckpointStore, [&] {
            PYBIND11_OVERRIDE(void, CheckpointStore, release_thread, thread_id, holder);
        });
    }
    // Renewed only where the subclass renews.
    milliseconds thread_hold_renewal_interval() override {
        return call_python(kPythonCheckpointStore, [&] {
            return python_override(this_store(), "renew_thread_hold") ? kPythonStoreRenewalInterval
                                                                      : milliseconds::zero();
        });
    }
    bool requires_managed_budget(const std::string& thread_id) override {
        return call_python(kPythonCheckpointStore, [&] {
            return override_returned_as<bool>(
                this_store(), "requires_managed_budget", "a bool",
                [&] { return CheckpointStore::requires_managed_budget(thread_id); }, thread_id);
        });
    }

  private:
    const CheckpointStore* this_store() const { return this; }
};

void bind_checkpoint_store(py::module_& module) {
    py::class_<CheckpointStore, PyCheckpointStore, std::shared_ptr<CheckpointStore>>(
        module, "CheckpointStore", kCheckpointStoreDoc)
        .def(py::init<>())
        .def("save", without_gil<&CheckpointStore::save>, py::arg("checkpoint"))
        .def("save_if_latest", without_gil<&CheckpointStore::save_if_latest>, py::arg("checkpoint"),
             py::arg("expected_latest_id"), kSaveIfLatestDoc)
        .def("load_latest", without_gil<&CheckpointStore::load_latest>, py::arg("thread_id"))
        .def("load_by_id", without_gil<&CheckpointStore::load_by_id>, py::arg("checkpoint_id"))
        .def("list", without_gil<&CheckpointStore::list>, py::arg("thread_id"),
             py::arg("limit") = 100)
        .def("delete_thread", without_gil<&CheckpointStore::delete_thread>, py::arg("thread_id"))
        .def("load_latest_of_request", without_gil<&CheckpointStore::load_latest_of_request>,
             py::arg("thread_id"), py::arg("request_id"), kLoadLatestOfRequestDoc)
        .def("requires_managed_budget", &CheckpointStore::requires_managed_budget,
             py::arg("thread_id"), kRequiresManagedBudgetDoc)
        .def("hold_thread", without_gil<&CheckpointStore::hold_thread>, py::arg("thread_id"),
             py::arg("holder"), kHoldThreadDoc)
        .def("renew_thread_hold", without_gil<&CheckpointStore::renew_thread_hold>,
             py::arg("thread_id"), py::arg("holder"), kRenewThreadHoldDoc)
        .def("release_thread", without_gil<&CheckpointStore::release_thread>, py::arg("thread_id"),
             py::arg("holder"), kReleaseThreadDoc)
        .def("put_writes", without_gil<&CheckpointStore::put_writes>, py::arg("thread_id"),
             py::arg("parent_checkpoint_id"), py::arg("write"))
        .def("get_writes", without_gil<&CheckpointStore::get_writes>, py::arg("thread_id"),
             py::arg("parent_checkpoint_id"))
        .def("clear_writes", without_gil<&CheckpointStore::clear_writes>, py::arg("thread_id"),
             py::arg("parent_checkpoint_id"));
}

void bind_in_memory_store(py::module_& module) {
    py::class_<InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<InMemoryCheckpointStore>>(
        module, "InMemoryCheckpointStore", kInMemoryDoc)
        .def(py::init<>())
        .def_property_readonly("blob_count", &InMemoryCheckpointStore::blob_count, kBlobCountDoc);
}

void bind_postgres_store(py::module_& module) {
    py::class_<PostgresCheckpointStore, CheckpointStore, std::shared_ptr<PostgresCheckpointStore>>(
        module, "PostgresCheckpointStore", kPostgresDoc)
        .def(py::init([](std::string conn_str, std::size_t pool_size, double hold) {
                 return made_without_gil<PostgresCheckpointStore>(std::move(conn_str), pool_size,
                                                                  thread_hold_of(hold));
             }),
             py::arg("conn_str"), py::arg("pool_size") = 8, py::kw_only(),
             py::arg("thread_hold_seconds") = seconds_of(graph::sql::kDefaultThreadHold),
             kPostgresInitDoc)
        .def_property_readonly("pool_size", &PostgresCheckpointStore::pool_size, kPoolSizeDoc)
        .def_property_readonly("reconnect_count", &PostgresCheckpointStore::reconnect_count,
                               kReconnectCountDoc)
        .def_property_readonly("blob_count", without_gil<&PostgresCheckpointStore::blob_count>,
                               kBlobCountDoc)
        .def_property_readonly(
            "thread_hold_seconds",
            [](const PostgresCheckpointStore& store) { return seconds_of(store.thread_hold()); },
            kThreadHoldSecondsDoc);
}

void bind_sqlite_store(py::module_& module) {
    py::class_<SqliteCheckpointStore, CheckpointStore, std::shared_ptr<SqliteCheckpointStore>>(
        module, "SqliteCheckpointStore", kSqliteDoc)
        .def(py::init([](std::string db_path, double hold) {
                 return made_without_gil<SqliteCheckpointStore>(std::move(db_path),
                                                                thread_hold_of(hold));
             }),
             py::arg("db_path"), py::kw_only(),
             py::arg("thread_hold_seconds") = seconds_of(graph::sql::kDefaultThreadHold),
             kSqliteInitDoc)
        .def_property_readonly("blob_count", without_gil<&SqliteCheckpointStore::blob_count>,
                               kSqliteBlobCountDoc)
        .def_property_readonly(
            "thread_hold_seconds",
            [](const SqliteCheckpointStore& store) { return seconds_of(store.thread_hold()); },
            kThreadHoldSecondsDoc);
}

}  // namespace

void bind_checkpoint_stores(py::module_& module) {
    py::register_exception<CheckpointConflictError>(module, "CheckpointConflictError",
                                                    PyExc_RuntimeError);
    py::register_exception<ThreadBusyError>(module, "ThreadBusyError", PyExc_RuntimeError);
    // Tried before its base's: a later registration comes first.
    const py::object conflict = module.attr("CheckpointConflictError");
    py::register_exception<graph::ThreadHoldLostError>(module, "ThreadHoldLostError", conflict);
    py::register_exception<StoreUnavailableError>(module, "StoreUnavailableError",
                                                  PyExc_RuntimeError)
        .attr("__doc__") = kStoreUnavailableDoc;
    bind_checkpoint_store(module);
    bind_in_memory_store(module);
    bind_postgres_store(module);
    bind_sqlite_store(module);
}

}  // namespace brindlax::pybind
