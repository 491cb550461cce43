#include "brindlax/sqlite/sqlite_checkpoint_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/checkpoint_sql.hpp"

namespace brindlax::graph {
namespace {

using sql::SqlParam;
using sql::SqlRow;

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
)sql";

// How long an operation waits for another connection's write lock before failing.
constexpr int kBusyTimeoutMs = 10000;

struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// A compiled statement and, for each parameter number n of "$n", its bind index (0: unused).
struct PreparedStatement {
    Statement statement;
    std::vector<int> index_of_number;
};

// Statements compiled once per connection: compiling costs more than running them. The store
// runs a fixed set of statement texts, so the cache stays small.
using StatementCache = std::map<std::string, PreparedStatement, std::less<>>;

// Leaves a cached statement reset and without the caller's text bound, however its run ends.
struct ResetOnExit {
    sqlite3_stmt* statement;
    ~ResetOnExit() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

class Session final : public sql::SqlSession {
  public:
    Session(sqlite3* db, StatementCache& statements) : db_(db), statements_(statements) {}

    std::vector<SqlRow> run(std::string_view statement_text,
                            std::initializer_list<SqlParam> params) override {
        PreparedStatement& prepared = prepared_for(statement_text);
        sqlite3_stmt* statement = prepared.statement.get();
        const ResetOnExit reset{statement};
        bind(prepared, params);
        std::vector<SqlRow> rows;
        for (;;) {
            const int status = sqlite3_step(statement);
            if (status == SQLITE_DONE) return rows;
            if (status != SQLITE_ROW) fail("a statement failed");
            rows.push_back(read_row(statement));
        }
    }

    void execute_script(const char* script) {
        if (sqlite3_exec(db_, script, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("a statement failed");
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("SQLite checkpoint store: " + what + ": " + sqlite3_errmsg(db_));
    }

  private:
    PreparedStatement& prepared_for(std::string_view text) {
        if (auto found = statements_.find(text); found != statements_.end()) return found->second;
        PreparedStatement prepared{prepare(text), {}};
        number_parameters(prepared);
        return statements_.emplace(std::string(text), std::move(prepared)).first->second;
    }

    Statement prepare(std::string_view text) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                               SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
            fail("could not prepare a statement");
        }
        return Statement(raw);
    }

    // Parameters are named $1, $2, ..., so a statement may use them in any order.
    static void number_parameters(PreparedStatement& prepared) {
        sqlite3_stmt* statement = prepared.statement.get();
        const int count = sqlite3_bind_parameter_count(statement);
        for (int index = 1; index <= count; ++index) {
            const char* name = sqlite3_bind_parameter_name(statement, index);
            if (name == nullptr || name[0] != '$') continue;
            const auto number = static_cast<std::size_t>(std::strtoul(name + 1, nullptr, 10));
            if (number == 0) continue;
            if (prepared.index_of_number.size() < number) prepared.index_of_number.resize(number);
            prepared.index_of_number[number - 1] = index;
        }
    }

    void bind(const PreparedStatement& prepared, std::initializer_list<SqlParam> params) {
        sqlite3_stmt* statement = prepared.statement.get();
        std::size_t number = 0;
        for (const SqlParam& param : params) {
            if (number >= prepared.index_of_number.size()) break;
            const int index = prepared.index_of_number[number++];
            if (index == 0) continue;  // a statement that does not use this parameter
            int status = SQLITE_OK;
            if (const auto* text = std::get_if<std::string_view>(&param)) {
                status = sqlite3_bind_text64(statement, index, text->data(), text->size(),
                                             SQLITE_STATIC, SQLITE_UTF8);
            } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
                status = sqlite3_bind_int64(statement, index, *integer);
            } else {
                status = sqlite3_bind_null(statement, index);
            }
            if (status != SQLITE_OK) fail("could not bind a parameter");
        }
    }

    static SqlRow read_row(sqlite3_stmt* statement) {
        SqlRow row;
        const int columns = sqlite3_column_count(statement);
        for (int column = 0; column < columns; ++column) {
            if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
                row.emplace_back();
                continue;
            }
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            row.emplace_back(std::string(
                text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
        return row;
    }

    sqlite3* db_;
    StatementCache& statements_;
};

}  // namespace

// The connection, used by one operation at a time.
class SqliteCheckpointStore::Database {
  public:
    explicit Database(std::string path) : path_(std::move(path)) {
        if (path_.find('\0') != std::string::npos) {
            throw std::invalid_argument("SQLite database path contains a NUL character");
        }
        open();
    }

    ~Database() {
        if (inherited()) abandon();
        statements_.clear();  // finalized before the connection closes
        sqlite3_close(db_);
    }

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs work in a write transaction, taking the database's write lock up front.
    template <class Work>
    void write(Work&& work) {
        std::lock_guard lock(mutex_);
        use_own_connection();
        Session session(db_, statements_);
        in_write_transaction(session, std::forward<Work>(work));
    }

    template <class Work>
    auto read(Work&& work) {
        std::lock_guard lock(mutex_);
        use_own_connection();
        Session session(db_, statements_);
        return work(session);
    }

  private:
    void open() {
        const int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error("Could not open the SQLite checkpoint database '" + path_ +
                                     "': " + reason);
        }
        try {
            sqlite3_busy_timeout(db_, kBusyTimeoutMs);
            Session session(db_, statements_);
            use_wal_journal(session);
            in_write_transaction(session, [](Session& schema) { schema.execute_script(kSchema); });
        } catch (...) {
            statements_.clear();
            sqlite3_close(db_);
            db_ = nullptr;
            throw;
        }
        const char* file = sqlite3_db_filename(db_, "main");
        in_file_ = file != nullptr && *file != '\0';
        process_ = ::getpid();
    }

    template <class Work>
    void in_write_transaction(Session& session, Work&& work) {
        session.run("BEGIN IMMEDIATE", {});
        try {
            work(session);
            session.run("COMMIT", {});
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // SQLite's file locks belong to the process that took them, so a process forked from this
    // one must not use the connection it inherited, nor close it: that could release or corrupt
    // what the parent holds. It opens the file anew. An in-memory database is the child's own
    // copy and is kept.
    bool inherited() const { return process_ != ::getpid(); }

    void use_own_connection() {
        if (!inherited()) return;
        if (!in_file_) {
            process_ = ::getpid();
            return;
        }
        abandon();
        open();
    }

    // Forgets the inherited connection and its statements without touching them.
    void abandon() {
        if (!in_file_) return;
        for (auto& [text, prepared] : statements_) static_cast<void>(prepared.statement.release());
        statements_.clear();
        db_ = nullptr;
    }

  private:
    // WAL lets readers in other processes work while one process writes; an in-memory
    // database keeps its own journal mode. Switching a file to WAL needs an exclusive lock,
    // which SQLite does not wait for when another connection holds the write lock (another
    // store opening the new file at the same moment), so this waits for it here.
    void use_wal_journal(Session& session) {
        constexpr int kRetryMs = 10;
        for (int waited = 0;; waited += kRetryMs) {
            const int status =
                sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
            if (status == SQLITE_OK) return;
            if (status != SQLITE_BUSY || waited >= kBusyTimeoutMs)
                session.fail("could not switch the database to WAL journaling");
            sqlite3_sleep(kRetryMs);
        }
    }

    const std::string path_;
    sqlite3* db_ = nullptr;
    bool in_file_ = false;  // not an in-memory database
    pid_t process_ = 0;     // the process that opened db_
    StatementCache statements_;
    ForkSafeMutex mutex_;  // a forked child finds no statement half run
};

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path)
    : database_(std::make_unique<Database>(db_path)) {}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

void SqliteCheckpointStore::save(const Checkpoint& checkpoint) {
    database_->write([&](Session& session) { sql::save(session, checkpoint); });
}

std::optional<Checkpoint> SqliteCheckpointStore::load_latest(const std::string& thread_id) {
    auto latest = list(thread_id, 1);
    if (latest.empty()) return std::nullopt;
    return std::move(latest.front());
}

std::optional<Checkpoint> SqliteCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    return database_->read(
        [&](Session& session) { return sql::load_by_id(session, checkpoint_id); });
}

std::vector<Checkpoint> SqliteCheckpointStore::list(const std::string& thread_id,
                                                    std::int32_t limit) {
    return database_->read([&](Session& session) { return sql::list(session, thread_id, limit); });
}

void SqliteCheckpointStore::delete_thread(const std::string& thread_id) {
    database_->write([&](Session& session) { sql::delete_thread(session, thread_id); });
}

void SqliteCheckpointStore::put_writes(const std::string& thread_id,
                                       const std::string& checkpoint_id,
                                       const PendingWrite& write) {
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

std::size_t SqliteCheckpointStore::blob_count() {
    return database_->read([](Session& session) { return sql::blob_count(session); });
}

}  // namespace brindlax::graph
