#pragma once

// One SQLite database file as every store of the sqlite library uses it: one connection, used by
// one operation at a time, WAL journaling so readers in other processes work while one process
// writes, writes in transactions that take the write lock up front, statements compiled once and
// every value bound as a parameter. A process forked from the one that opened the file opens it
// anew.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/checkpoint_sql.hpp"

namespace brindlax::sqlite {

using graph::sql::SqlParam;
using graph::sql::SqlRow;

struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// A compiled statement and, for each parameter number n of "$n", its bind index (0: unused).
struct PreparedStatement {
    Statement statement;
    std::vector<int> index_of_number;
};

// Statements compiled once per connection: compiling costs more than running them. A store runs
// a fixed set of statement texts, so the cache stays small.
using StatementCache = std::map<std::string, PreparedStatement, std::less<>>;

// The connection during one operation. Failures are std::runtime_error naming the store;
// graph::StoreUnavailableError when the database cannot be reached now (stays locked, fails an
// I/O operation or cannot be opened).
class Session final : public graph::sql::SqlSession {
  public:
    Session(sqlite3* db, StatementCache& statements, const std::string& store)
        : db_(db), statements_(statements), store_(store) {}

    // Parameters are written $1, $2, ...; a statement may use them in any order.
    std::vector<SqlRow> run(std::string_view statement_text,
                            std::initializer_list<SqlParam> params) override;
    void execute_script(const char* script);
    [[noreturn]] void fail(const std::string& what) const;

  private:
    PreparedStatement& prepared_for(std::string_view text);
    void bind(const PreparedStatement& prepared, std::initializer_list<SqlParam> params);

    sqlite3* db_;
    StatementCache& statements_;
    const std::string& store_;
};

class Database {
  public:
    // Opens the database (a file path, created if missing; ":memory:" for a private in-memory
    // database; or any name sqlite3_open_v2 accepts with URI names enabled) and runs `schema`,
    // which creates the tables the store lacks. `kind` names the store in error messages
    // ("SQLite checkpoint": "Could not open the SQLite checkpoint database ...", "SQLite
    // checkpoint store: ...").
    // Throws as Session does when either fails, std::invalid_argument for a path holding a NUL
    // character.
    Database(std::string path, std::string_view kind, const char* schema);
    ~Database();

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs work in a write transaction, taking the database's write lock up front, and returns
    // what the work returns. Whatever the work throws rolls the transaction back.
    template <class Work>
    auto write(Work&& work) {
        return with_session([&](Session& session) {
            return in_transaction(session, "BEGIN IMMEDIATE", std::forward<Work>(work));
        });
    }

    // The same, for rows that matter only while their writer's process lives: the commit does
    // not wait for the disk (synchronous = NORMAL, in WAL mode). A power cut may lose it, and
    // leaves the file sound; the next synced commit makes it durable too.
    template <class Work>
    auto write_unsynced(Work&& work) {
        return with_session([&](Session& session) {
            const UnsyncedCommits unsynced(session, synchronous_);
            return in_transaction(session, "BEGIN IMMEDIATE", std::forward<Work>(work));
        });
    }

    // Runs work in a read transaction, so that all its statements see one snapshot.
    template <class Work>
    auto read_snapshot(Work&& work) {
        return with_session([&](Session& session) {
            return in_transaction(session, "BEGIN", std::forward<Work>(work));
        });
    }

    template <class Work>
    auto read(Work&& work) {
        return with_session(std::forward<Work>(work));
    }

    // Whether the database is a file, which other connections may open too.
    bool in_file() const { return in_file_; }
    // Has every later wait for another connection's lock end after `wait`, in place of the
    // default ten seconds.
    void limit_lock_waits(std::chrono::milliseconds wait);

  private:
    // Lowers the connection's synchronous level to NORMAL for its life, from `level` (as
    // PRAGMA synchronous reads it), which it then sets again. Outside any transaction only.
    class UnsyncedCommits {
      public:
        UnsyncedCommits(Session& session, int level);
        ~UnsyncedCommits();
        UnsyncedCommits(const UnsyncedCommits&) = delete;
        UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

      private:
        Session& session_;
        const int level_;
    };

    void open();

    template <class Work>
    auto with_session(Work&& work) {
        std::lock_guard lock(mutex_);
        use_own_connection();
        Session session(db_, statements_, store_);
        return work(session);
    }

    template <class Work>
    auto in_transaction(Session& session, std::string_view begin, Work&& work) {
        session.run(begin, {});
        try {
            return graph::sql::run_then_commit(session, std::forward<Work>(work));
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
    void use_own_connection();
    // Forgets the inherited connection and its statements without touching them.
    void abandon();
    void use_wal_journal(Session& session);

    const std::string path_;
    const std::string kind_;
    const std::string store_;  // kind_ + " store"
    const char* const schema_;
    int busy_timeout_ms_;
    sqlite3* db_ = nullptr;
    bool in_file_ = false;  // not an in-memory database
    int synchronous_ = 0;   // the connection's level, as PRAGMA synchronous reads it
    pid_t process_ = 0;     // the process that opened db_
    StatementCache statements_;
    ForkSafeMutex mutex_;  // a forked child finds no statement half run
};

// An integer column of a row that the store itself wrote.
std::int64_t integer_column(const SqlRow& row, std::size_t column);

}  // namespace brindlax::sqlite
