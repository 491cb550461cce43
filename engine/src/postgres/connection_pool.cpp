#include "connection_pool.hpp"

#include <poll.h>

#include <cerrno>
#include <exception>
#include <future>
#include <stdexcept>

namespace brindlax::postgres {
namespace {

struct OptionsFreer {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// The password conn_str carries, or nothing. Throws std::invalid_argument when libpq cannot
// parse conn_str; libpq's own message is not passed on, since it quotes the string.
std::string password_of(const std::string& conn_str) {
    if (conn_str.find('\0') != std::string::npos) {
        throw std::invalid_argument(
            "Invalid PostgreSQL connection string: it contains a NUL character");
    }
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsFreer> options(
        PQconninfoParse(conn_str.c_str(), &error));
    PQfreemem(error);
    if (!options) {
        throw std::invalid_argument(
            "Invalid PostgreSQL connection string: expected key=value pairs or a postgresql:// "
            "URI");
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) == "password" && option->val != nullptr)
            return option->val;
    }
    return {};
}

void replace_all(std::string& text, const std::string& secret, std::string_view replacement) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), replacement);
        at += replacement.size();
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until the socket is ready for `events` or the deadline passes; false then.
bool ready_by(int socket, short events, Deadline deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waited{socket, events, 0};
        const int ready = ::poll(&waited, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Sends the statement and waits for all its results, by the deadline; returns the last.
Result answer_by(PGconn* handle, const std::string& statement,
                 const std::vector<const char*>& values, Deadline deadline) {
    if (PQsendQueryParams(handle, statement.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 0)
        return nullptr;
    for (int flushed = PQflush(handle); flushed != 0; flushed = PQflush(handle)) {
        if (flushed < 0 || !ready_by(PQsocket(handle), POLLIN | POLLOUT, deadline)) return nullptr;
        if (PQconsumeInput(handle) == 0) return nullptr;
    }
    Result last;
    for (;;) {
        while (PQisBusy(handle) != 0) {
            if (!ready_by(PQsocket(handle), POLLIN, deadline) || PQconsumeInput(handle) == 0)
                return nullptr;
        }
        PGresult* result = PQgetResult(handle);
        if (result == nullptr) return last;
        last.reset(result);
    }
}

}  // namespace

std::string_view error_field(const PGresult* result, int field) {
    const char* value = PQresultErrorField(result, field);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

bool ends_session(const PGresult* result) {
    if (result == nullptr || error_field(result, PG_DIAG_SQLSTATE).empty()) return true;
    const std::string_view severity = error_field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    return severity == "FATAL" || severity == "PANIC";
}

std::vector<graph::sql::SqlRow> rows_of(const PGresult* result) {
    std::vector<graph::sql::SqlRow> rows;
    const int columns = PQnfields(result);
    for (int row = 0; row < PQntuples(result); ++row) {
        graph::sql::SqlRow& values = rows.emplace_back();
        for (int column = 0; column < columns; ++column) {
            if (PQgetisnull(result, row, column)) {
                values.emplace_back();
            } else {
                values.emplace_back(
                    std::string(PQgetvalue(result, row, column),
                                static_cast<std::size_t>(PQgetlength(result, row, column))));
            }
        }
    }
    return rows;
}

ConnectionPool::ConnectionPool(std::string conn_str, std::size_t size)
    : conn_str_(std::move(conn_str)), password_(password_of(conn_str_)) {
    if (size == 0) {
        throw std::invalid_argument(
            "pool_size must be at least 1: an empty pool could never serve an operation");
    }
    while (connections_.size() < size) connections_.push_back(std::make_unique<Connection>());
    try {
        open_side_by_side();
    } catch (...) {
        for (auto& connection : connections_) PQfinish(connection->handle);
        throw;
    }
    for (auto& connection : connections_) idle_.push_back(connection.get());
}

// Each connection on a thread of its own, all at once: a far server then costs the round trips
// of one connection, not those of each in turn. The first failure is the one thrown.
void ConnectionPool::open_side_by_side() {
    std::vector<std::future<void>> opening;
    std::exception_ptr failure;
    for (auto& connection : connections_) {
        try {
            opening.push_back(
                std::async(std::launch::async, [this, &connection] { open(*connection); }));
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    for (auto& opened : opening) {
        try {
            opened.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Closing a connection tells the server the session is over, so one inherited through fork is
// left open: it is the parent's session as much as this process's.
ConnectionPool::~ConnectionPool() {
    for (auto& connection : connections_) {
        if (connection->process == ::getpid()) PQfinish(connection->handle);
    }
    close_bounded();
}

std::uint64_t ConnectionPool::replaced_count() const {
    std::lock_guard lock(mutex_);
    return replaced_;
}

std::string ConnectionPool::redact(std::string message) const {
    replace_all(message, conn_str_, "<connection string>");
    replace_all(message, password_, "********");
    return message;
}

void ConnectionPool::open(Connection& connection) const {
    PGconn* handle = connected(start_connecting(PQconnectdbParams));
    connection.handle = handle;
    connection.process = ::getpid();
    connection.prepared.clear();  // they went with the connection it replaces
    connection.unread_answers = 0;
}

// The store speaks UTF-8 whatever the conn_str or the environment asks for.
PGconn* ConnectionPool::start_connecting(PGconn* (*connect)(const char* const*, const char* const*,
                                                            int)) const {
    const char* keywords[] = {"dbname", "client_encoding", nullptr};
    const char* values[] = {conn_str_.c_str(), "UTF8", nullptr};
    PGconn* handle = connect(keywords, values, /*expand_dbname=*/1);
    if (handle == nullptr)
        throw std::runtime_error("Could not connect to PostgreSQL: out of memory");
    return handle;
}

// The handle once it is connected; else its failure, closed.
PGconn* ConnectionPool::connected(PGconn* handle) const {
    if (PQstatus(handle) != CONNECTION_OK) fail_connecting(handle);
    // Notices ("relation ... already exists, skipping" and the like) are not failures, and
    // libpq would print them to the host program's stderr.
    PQsetNoticeProcessor(
        handle, [](void*, const char*) {}, nullptr);
    return handle;
}

void ConnectionPool::fail_connecting(PGconn* handle) const {
    std::string reason = redact(trimmed(PQerrorMessage(handle)));
    PQfinish(handle);
    throw graph::StoreUnavailableError("Could not connect to PostgreSQL: " + reason);
}

// Connects without blocking, so that the wait ends at the deadline.
PGconn* ConnectionPool::connect_within(Deadline deadline) const {
    PGconn* handle = start_connecting(PQconnectStartParams);
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (PQstatus(handle) != CONNECTION_BAD && status != PGRES_POLLING_OK &&
           status != PGRES_POLLING_FAILED) {
        if (!ready_by(PQsocket(handle), status == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                      deadline)) {
            PQfinish(handle);
            throw graph::StoreUnavailableError(
                "Could not connect to PostgreSQL: no answer in time");
        }
        status = PQconnectPoll(handle);
    }
    handle = connected(handle);
    if (PQsetnonblocking(handle, 1) != 0) fail_connecting(handle);
    return handle;
}

std::vector<graph::sql::SqlRow> ConnectionPool::run_within(
    std::chrono::milliseconds limit, const std::string& statement,
    const std::vector<std::optional<std::string>>& params) {
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    if (bounded_.handle != nullptr && bounded_.process != ::getpid()) {
        bounded_.handle = nullptr;  // the parent's session: left open, see the destructor
    }
    if (bounded_.handle == nullptr || PQstatus(bounded_.handle) != CONNECTION_OK) {
        close_bounded();
        bounded_.handle = connect_within(deadline);
        bounded_.process = ::getpid();
    }
    std::vector<const char*> values;
    for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
    const auto result = answer_by(bounded_.handle, statement, values, deadline);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        std::string reason = result ? PQresultErrorMessage(result.get()) : "no answer in time";
        reason = "PostgreSQL checkpoint store: " + redact(trimmed(reason));
        close_bounded();  // whatever it was doing is of no use now
        if (!result || ends_session(result.get())) throw graph::StoreUnavailableError(reason);
        throw std::runtime_error(reason);
    }
    return rows_of(result.get());
}

void ConnectionPool::close_bounded() {
    if (bounded_.handle != nullptr && bounded_.process == ::getpid()) PQfinish(bounded_.handle);
    bounded_.handle = nullptr;
}

// Discards the answers to a pipeline and leaves pipeline mode after its sync. A connection that
// broke meanwhile stays in pipeline mode, and is replaced for not being idle.
void ConnectionPool::read_unread_answers(Connection& connection) {
    if (connection.unread_answers == 0) return;
    for (; connection.unread_answers > 0; --connection.unread_answers) {
        while (PGresult* result = PQgetResult(connection.handle)) PQclear(result);
    }
    PGresult* sync = PQgetResult(connection.handle);
    if (PQresultStatus(sync) == PGRES_PIPELINE_SYNC) PQexitPipelineMode(connection.handle);
    PQclear(sync);
}

// Called by the connection's lease holder only, so it is not shared meanwhile.
void ConnectionPool::replace(Connection& connection) {
    PGconn* broken = connection.handle;
    open(connection);
    PQfinish(broken);
    std::lock_guard lock(mutex_);
    ++replaced_;
}

Connection* ConnectionPool::acquire() {
    std::unique_lock lock(mutex_);
    connection_freed_->wait(lock, [this] { return !idle_.empty(); });
    Connection* connection = idle_.back();
    idle_.pop_back();
    return connection;
}

void ConnectionPool::release(Connection* connection) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(connection);
    }
    connection_freed_->notify_one();
}

// The parent's threads and their leases did not come along, and every connection is the
// parent's session: the child starts with connections of its own, all free, each opened on
// first use. The inherited ones are left untouched (see the destructor), and so is the wait
// state of the parent's waiters.
void ConnectionPool::start_afresh_in_forked_child() {
    for (auto& connection : connections_) {
        static_cast<void>(connection.release());
        connection = std::make_unique<Connection>();
    }
    idle_.clear();
    for (auto& connection : connections_) idle_.push_back(connection.get());
    static_cast<void>(connection_freed_.release());
    connection_freed_ = std::make_unique<std::condition_variable_any>();
}

}  // namespace brindlax::postgres
