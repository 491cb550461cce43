#pragma once

// A fixed number of libpq connections to one database, each used by one operation at a time.
// A connection found broken is replaced by a new one and the operation runs once more, so a
// server restart between two operations goes unnoticed by the caller.
//
// Behind a pooler in transaction mode that does not keep prepared statements per client, a
// connection's transactions run on whichever server connection is free, which may lack the
// statements it prepared, or have them from another client. The pool then stops preparing
// statements: its users send each one with its text.

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/checkpoint_sql.hpp"
#include "brindlax/graph/checkpoint_store.hpp"

namespace brindlax::postgres {

// One open connection and the statements prepared on it, which live as long as it does.
struct Connection {
    PGconn* handle = nullptr;
    pid_t process = 0;                                         // the process that opened it
    std::map<std::string, std::string, std::less<>> prepared;  // statement text -> name
    // Statements of the pipeline the last user sent without reading their answers.
    std::size_t unread_answers = 0;
};

// Thrown by a user of a connection whose server connection lacks a statement the connection
// prepared, or has its name already: the pooler in between moves the connection from one server
// connection to another. What the user ran was rolled back.
class StatementsNotKept : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thrown by a user of a connection whose server session ended under it: the server, or a pooler
// in between, sent a FATAL error (an administrator's termination, a shutdown) and closes the
// connection, though libpq may not have seen the close yet. What the user ran was rolled back.
// One that the pool's new connection meets again leaves the pool: the server cannot be reached.
class SessionEnded : public graph::StoreUnavailableError {
  public:
    using graph::StoreUnavailableError::StoreUnavailableError;
};

// A field of an error result (PQresultErrorField), empty when it has none.
std::string_view error_field(const PGresult* result, int field);

// Whether the failure ends the session: a FATAL or PANIC error, after which the server closes the
// connection, or a failure libpq made up itself (a broken connection, or a FATAL error that came
// between two statements and reached the next one as text alone, with no fields).
bool ends_session(const PGresult* result);

struct ResultFreer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFreer>;

// The rows of a result, each value as its text; nothing for NULL.
std::vector<graph::sql::SqlRow> rows_of(const PGresult* result);

class ConnectionPool {
  public:
    // Checks conn_str, then opens every connection, all at once. Throws std::invalid_argument for a
    // malformed conn_str or a size of 0, graph::StoreUnavailableError when a connection fails.
    ConnectionPool(std::string conn_str, std::size_t size);
    ~ConnectionPool();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Runs work(Connection&) on a free connection, waiting for one while all are busy. When
    // work fails and its connection is broken, or throws SessionEnded, the connection is
    // replaced and work runs again; when it throws StatementsNotKept, the pool stops preparing
    // statements and work runs again. Work must therefore be safe to repeat (it runs in a
    // transaction that was rolled back); it runs at most three times. A connection that an earlier
    // failure left inside a transaction or in pipeline mode is replaced before work gets it, and so
    // is one that a process forked from this pool's inherited: its socket is the parent's session
    // too. Answers the last user left unread are read first. A new connection that cannot be made
    // throws graph::StoreUnavailableError, and so does a session that ends again on the new one.
    template <class Work>
    auto run(Work&& work) {
        Lease lease(*this);
        Connection& connection = lease.connection();
        if (connection.process != ::getpid()) {
            open(connection);  // the inherited one stays open: see the destructor
        } else if (read_unread_answers(connection); !is_idle(connection.handle)) {
            replace(connection);
        }
        bool replaced_broken = false;
        bool stopped_preparing = false;
        for (;;) {
            try {
                return work(connection);
            } catch (const StatementsNotKept&) {
                if (stopped_preparing) throw;
                stopped_preparing = true;
                prepares_statements_ = false;
                if (!is_idle(connection.handle)) replace(connection);
            } catch (const SessionEnded&) {
                if (replaced_broken) throw;
                replaced_broken = true;
                replace(connection);
            } catch (...) {
                if (replaced_broken || PQstatus(connection.handle) == CONNECTION_OK) throw;
                replaced_broken = true;
                replace(connection);
            }
        }
    }

    // Runs one statement (its parameters as texts, NULL for none) on a connection of its own, apart
    // from the pool's, and returns its rows; gives up, closing that connection, when the server
    // has not answered within `limit`, connecting included: the next call connects anew. Throws
    // graph::StoreUnavailableError when the server cannot be reached or did not answer in time,
    // std::runtime_error when it refused the statement. For work that must wait neither for the
    // pool's users nor for a server that stopped answering. One call at a time.
    std::vector<graph::sql::SqlRow> run_within(
        std::chrono::milliseconds limit, const std::string& statement,
        const std::vector<std::optional<std::string>>& params);

    // Whether users prepare their statements on the connections, which keep them; false once a
    // pooler in between was seen not to keep them.
    bool prepares_statements() const { return prepares_statements_; }

    std::size_t size() const { return connections_.size(); }
    std::uint64_t replaced_count() const;

    // The message with the connection string and its password removed.
    std::string redact(std::string message) const;

  private:
    class Lease {
      public:
        explicit Lease(ConnectionPool& pool) : pool_(pool), connection_(pool.acquire()) {}
        ~Lease() { pool_.release(connection_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& connection() { return *connection_; }

      private:
        ConnectionPool& pool_;
        Connection* connection_;
    };

    static bool is_idle(const PGconn* connection) {
        return PQstatus(connection) == CONNECTION_OK &&
               PQtransactionStatus(connection) == PQTRANS_IDLE &&
               PQpipelineStatus(connection) == PQ_PIPELINE_OFF;
    }
    static void read_unread_answers(Connection& connection);
    void open(Connection& connection) const;
    void open_side_by_side();
    PGconn* connect_within(std::chrono::steady_clock::time_point deadline) const;
    PGconn* start_connecting(PGconn* (*connect)(const char* const*, const char* const*, int)) const;
    PGconn* connected(PGconn* handle) const;
    [[noreturn]] void fail_connecting(PGconn* handle) const;  // closes it
    void close_bounded();
    void replace(Connection& connection);
    Connection* acquire();
    void release(Connection* connection);
    void start_afresh_in_forked_child();

    std::string conn_str_;
    std::string password_;
    std::vector<std::unique_ptr<Connection>> connections_;
    mutable ForkSafeMutex mutex_;
    std::unique_ptr<std::condition_variable_any> connection_freed_ =
        std::make_unique<std::condition_variable_any>();
    std::vector<Connection*> idle_;
    std::uint64_t replaced_ = 0;
    Connection bounded_;  // run_within's, opened on its first call
    std::atomic<bool> prepares_statements_ = true;
    ResetInForkedChild reset_in_child_{[this] { start_afresh_in_forked_child(); }};
};

}  // namespace brindlax::postgres
