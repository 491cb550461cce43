#include "connection_pool.hpp"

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

}  // namespace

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

// The store speaks UTF-8 whatever the conn_str or the environment asks for.
void ConnectionPool::open(Connection& connection) const {
    const char* keywords[] = {"dbname", "client_encoding", nullptr};
    const char* values[] = {conn_str_.c_str(), "UTF8", nullptr};
    PGconn* handle = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
    if (handle == nullptr)
        throw std::runtime_error("Could not connect to PostgreSQL: out of memory");
    if (PQstatus(handle) != CONNECTION_OK) {
        std::string reason = redact(trimmed(PQerrorMessage(handle)));
        PQfinish(handle);
        throw std::runtime_error("Could not connect to PostgreSQL: " + reason);
    }
    // Notices ("relation ... already exists, skipping" and the like) are not failures, and
    // libpq would print them to the host program's stderr.
    PQsetNoticeProcessor(
        handle, [](void*, const char*) {}, nullptr);
    connection.handle = handle;
    connection.process = ::getpid();
    connection.prepared.clear();  // they went with the connection it replaces
    connection.unread_answers = 0;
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
