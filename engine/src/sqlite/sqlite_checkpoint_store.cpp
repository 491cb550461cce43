/*
 * Keeps graph checkpoints, pending task writes and per-thread holds in one SQLite database, each
 * public method running sql:: helpers inside a read or write on database_. The constructor creates
 * the schema, adds the request columns to a database of an older layout, and removes lapsed holds
 * of deleted threads before any other call can run. Hold calls go through holds_, which gets the
 * clock expression and JSON value query defined here, and their writes skip syncing. For a file
 * database a second connection, hold_renewals_, carries batch hold renewals with lock waits
 * limited to holds_.renewal_wait(); otherwise renewals share database_.
 */
#include "brindlax/sqlite/sqlite_checkpoint_store.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/graph/checkpoint_sql.hpp"
#include "sqlite_database.hpp"

namespace brindlax::graph {
namespace {

using sqlite::Session;

// Run on every open, so IF NOT EXISTS keeps it repeatable. Per thread, checkpoints are ordered by
// the autoincrement seq, which the by-thread index covers. Each pending write row is unique per
// thread, checkpoint and task. Each thread has at most one hold row. brindlax_layout holds at most
// one row, as its CHECK forces id to 1.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS brindlax_checkpoints (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    thread_id TEXT NOT NULL,
    parent_id TEXT NOT NULL,
    current_node TEXT NOT NULL,
    next_nodes TEXT NOT NULL,
    interrupt_phase INTEGER NOT NULL,
    barrier_state TEXT NOT NULL,
    channel_versions TEXT NOT NULL,
    metadata TEXT NOT NULL,
    channel_values TEXT,
    step INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    schema_version INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS brindlax_checkpoints_by_thread ON brindlax_checkpoints (thread_id, seq);
CREATE TABLE IF NOT EXISTS brindlax_blobs (
    hash TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    refs INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS brindlax_checkpoint_blobs (
    checkpoint_id TEXT NOT NULL,
    channel TEXT NOT NULL,
    blob_hash TEXT NOT NULL,
    PRIMARY KEY (checkpoint_id, channel)
);
CREATE TABLE IF NOT EXISTS brindlax_segments (
    hash TEXT PRIMARY KEY,
    tier INTEGER NOT NULL,
    value TEXT NOT NULL,
    refs INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS brindlax_layout (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS brindlax_writes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id TEXT NOT NULL,
    checkpoint_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    task_path TEXT NOT NULL,
    node_name TEXT NOT NULL,
    writes TEXT NOT NULL,
    command TEXT NOT NULL,
    sends TEXT NOT NULL,
    step INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    UNIQUE (thread_id, checkpoint_id, task_id)
);
CREATE TABLE IF NOT EXISTS brindlax_thread_holds (
    thread_id TEXT PRIMARY KEY,
    holder TEXT NOT NULL,
    machine TEXT NOT NULL,
    pid INTEGER NOT NULL,
    process_started INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
)sql";

// Layout 5: the requests a checkpoint belongs to, as its metadata names them, in columns the
// database derives from it (a database of an earlier layout gains them for every checkpoint it
// holds), each indexed by thread for the checkpoints that name one. A member that is no string
// gives its JSON text, which the lookup finds belongs to no request.
constexpr const char* kRequestColumns = R"sql(
ALTER TABLE brindlax_checkpoints ADD COLUMN request_id TEXT
    GENERATED ALWAYS AS (json_extract(metadata, '$.request_id')) VIRTUAL;
ALTER TABLE brindlax_checkpoints ADD COLUMN resume_request_id TEXT
    GENERATED ALWAYS AS (json_extract(metadata, '$.resume_request_id')) VIRTUAL;
CREATE INDEX IF NOT EXISTS brindlax_checkpoints_by_request
    ON brindlax_checkpoints (thread_id, request_id, seq) WHERE request_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS brindlax_checkpoints_by_resume_request
    ON brindlax_checkpoints (thread_id, resume_request_id, seq)
    WHERE resume_request_id IS NOT NULL;
)sql";

// Milliseconds since the epoch by this machine's clock.
constexpr std::string_view kNowMs = "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)";

// Query text handed to holds_; json_each yields one row per element of its argument, with the
// element in value.
constexpr std::string_view kTextsOf = "SELECT value FROM json_each(JSON)";

}  // namespace

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path,
                                             std::chrono::milliseconds thread_hold)
    : holds_(kNowMs, kTextsOf, thread_hold),
      database_(std::make_unique<sqlite::Database>(db_path, "SQLite checkpoint", kSchema)) {
    database_->write([this](Session& session) {
        // open_layout reports the layout found; below kStorageLayoutWithRequests the request
        // columns and indexes are added in this same write, so no lookup by request runs against
        // an older layout.
        if (sql::open_layout(session, "SQLite checkpoint store", sql::kStorageLayoutWithRequests) <
            sql::kStorageLayoutWithRequests)
            session.execute_script(kRequestColumns);
        // Runs in the same opening write, after the layout step.
        holds_.remove_lapsed_of_deleted_threads(session);
    });
    // Only a file can be opened a second time to reach the same data; otherwise hold_renewals_
    // stays null and keep_thread_holds uses database_.
    if (database_->in_file()) {
        hold_renewals_ = std::make_unique<sqlite::Database>(db_path, "SQLite checkpoint", kSchema);
        // Renewals on this connection give up waiting for a lock after holds_.renewal_wait().
        hold_renewals_->limit_lock_waits(holds_.renewal_wait());
    }
}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

void SqliteCheckpointStore::save(const Checkpoint& checkpoint) {
    // No check of the thread's latest checkpoint; save_if_latest adds that.
    database_->write([&](Session& session) { sql::save(session, checkpoint); });
}

// BEGIN IMMEDIATE takes the write lock before the check reads: no other process saves between.
void SqliteCheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                           const std::string& expected_latest_id) {
    database_->write([&](Session& session) {
        // If require_latest throws, save is never reached and the exception leaves the write.
        sql::require_latest(session, checkpoint, expected_latest_id);
        sql::save(session, checkpoint);
    });
}

std::optional<Checkpoint> SqliteCheckpointStore::load_latest(const std::string& thread_id) {
    // The single entry list returns with limit 1 is taken as the latest; a thread with no
    // checkpoints gives nullopt.
    auto latest = list(thread_id, 1);
    if (latest.empty()) return std::nullopt;
    return std::move(latest.front());
}

std::optional<Checkpoint> SqliteCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    return database_->read_snapshot(
        [&](Session& session) { return sql::load_by_id(session, checkpoint_id); });
}

std::vector<Checkpoint> SqliteCheckpointStore::list(const std::string& thread_id,
                                                    std::int32_t limit) {
    return database_->read_snapshot(
        [&](Session& session) { return sql::list(session, thread_id, limit); });
}

void SqliteCheckpointStore::delete_thread(const std::string& thread_id) {
    database_->write([&](Session& session) {
        // The hold row is read before the thread's data goes and, inside the same write, removed
        // only if it is not live, so a thread still held by a live holder keeps its hold.
        std::vector<sql::SqlRow> hold;
        holds_.read_for_deletion(session, thread_id, hold);
        sql::delete_thread(session, thread_id);
        holds_.remove_unless_live(session, thread_id, hold);
    });
}

std::optional<Checkpoint> SqliteCheckpointStore::load_latest_of_request(
    const std::string& thread_id, const std::string& request_id) {
    return database_->read_snapshot([&](Session& session) {
        return sql::load_latest_of_request(session, thread_id, request_id);
    });
}

RequestLookup SqliteCheckpointStore::hold_thread_and_find_request(const std::string& thread_id,
                                                                  const std::string& holder,
                                                                  const std::string& request_id) {
    // The hold is taken in its own write before the lookup's snapshot read.
    hold_thread(thread_id, holder);
    try {
        return database_->read_snapshot(
            [&](Session& session) { return sql::find_request(session, thread_id, request_id); });
    } catch (...) {
        // On any exception, release_after_failure is called for the same thread and holder, then
        // the exception is rethrown unchanged.
        release_after_failure(thread_id, holder);
        throw;
    }
}

void SqliteCheckpointStore::put_writes(const std::string& thread_id,
                                       const std::string& checkpoint_id,
                                       const PendingWrite& write) {
    // Stored per thread and checkpoint; the table's UNIQUE key allows one row per task of a
    // checkpoint.
    database_->write(
        [&](Session& session) { sql::put_writes(session, thread_id, checkpoint_id, write); });
}

std::vector<PendingWrite> SqliteCheckpointStore::get_writes(const std::string& thread_id,
                                                            const std::string& checkpoint_id) {
    return database_->read(
        [&](Session& session) { return sql::get_writes(session, thread_id, checkpoint_id); });
}

void SqliteCheckpointStore::clear_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) {
    database_->write(
        [&](Session& session) { sql::clear_writes(session, thread_id, checkpoint_id); });
}

// A hold matters only while its holder lives: its writes wait for no disk.
void SqliteCheckpointStore::hold_thread(const std::string& thread_id, const std::string& holder) {
    database_->write_unsynced([&](Session& session) { holds_.hold(session, thread_id, holder); });
}

void SqliteCheckpointStore::renew_thread_hold(const std::string& thread_id,
                                              const std::string& holder) {
    database_->write_unsynced([&](Session& session) { holds_.renew(session, thread_id, holder); });
}

void SqliteCheckpointStore::release_thread(const std::string& thread_id,
                                           const std::string& holder) {
    // forget runs before the database write, so it happens even if the write throws.
    sql::ThreadHolds::forget(holder);
    database_->write_unsynced(
        [&](Session& session) { holds_.release(session, thread_id, holder); });
}

void SqliteCheckpointStore::save_and_release_thread(const Checkpoint& checkpoint,
                                                    const std::string* expected_latest_id,
                                                    const std::string& holder) {
    // Check, save and release share one write: the hold is released only if the checkpoint is
    // saved, and a null expected_latest_id skips the latest check.
    database_->write([&](Session& session) {
        if (expected_latest_id != nullptr)
            sql::require_latest(session, checkpoint, *expected_latest_id);
        sql::save(session, checkpoint);
        holds_.release(session, checkpoint.thread_id, holder);
    });
    // Unlike release_thread, forget runs only once the write has returned without throwing.
    sql::ThreadHolds::forget(holder);
}

std::chrono::milliseconds SqliteCheckpointStore::thread_hold_renewal_interval() {
    return holds_.renewal_interval();
}

std::vector<std::string> SqliteCheckpointStore::keep_thread_holds(
    const std::vector<HeldThread>& renewed, const std::vector<HeldThread>& released) {
    // No renewal connection is opened unless the database is a file.
    sqlite::Database& database = hold_renewals_ ? *hold_renewals_ : *database_;
    return database.write_unsynced([&](Session& session) {
        // Released holds are dropped before the renewals, all in one unsynced write; the returned
        // strings come from renew_all.
        holds_.release_all(session, released);
        return holds_.renew_all(session, renewed);
    });
}

std::size_t SqliteCheckpointStore::blob_count() {
    return database_->read([](Session& session) { return sql::blob_count(session); });
}

}  // namespace brindlax::graph
