#include "sqlite_database.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "brindlax/graph/checkpoint_store.hpp"

namespace brindlax::sqlite {
namespace {

// How long an operation waits for another connection's write lock before failing.
constexpr int kBusyTimeoutMs = 10000;

// PRAGMA synchronous by level: OFF, NORMAL, FULL, EXTRA.
constexpr std::string_view kSetSynchronous[] = {
    "PRAGMA synchronous = OFF", "PRAGMA synchronous = NORMAL", "PRAGMA synchronous = FULL",
    "PRAGMA synchronous = EXTRA"};
constexpr int kSynchronousNormal = 1;
constexpr int kSynchronousExtra = 3;

// Leaves a cached statement reset and without the caller's text bound, however its run ends.
struct ResetOnExit {
    sqlite3_stmt* statement;
    ~ResetOnExit() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

SqlRow read_row(sqlite3_stmt* statement) {
    SqlRow row;
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
            row.emplace_back();
            continue;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        row.emplace_back(
            std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    return row;
}

// Parameters are named $1, $2, ..., so a statement may use them in any order.
void number_parameters(PreparedStatement& prepared) {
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

// Whether a failure says that the database cannot be reached now, rather than that a statement
// or the data is wrong: another connection kept it locked past the wait (BUSY, LOCKED), the file
// system failed a read, write, sync or lock (IOERR), or the file could not be opened (CANTOPEN).
bool unreachable(int code) {
    switch (code & 0xff) {  // the primary code of an extended one
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void throw_failure(int code, const std::string& message) {
    if (unreachable(code)) throw graph::StoreUnavailableError(message);
    throw std::runtime_error(message);
}

}  // namespace

std::vector<SqlRow> Session::run(std::string_view statement_text,
                                 std::initializer_list<SqlParam> params) {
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

void Session::execute_script(const char* script) {
    if (sqlite3_exec(db_, script, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("a statement failed");
    }
}

void Session::fail(const std::string& what) const {
    throw_failure(sqlite3_extended_errcode(db_), store_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

PreparedStatement& Session::prepared_for(std::string_view text) {
    if (auto found = statements_.find(text); found != statements_.end()) return found->second;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        fail("could not prepare a statement");
    }
    PreparedStatement prepared{Statement(raw), {}};
    number_parameters(prepared);
    return statements_.emplace(std::string(text), std::move(prepared)).first->second;
}

void Session::bind(const PreparedStatement& prepared, std::initializer_list<SqlParam> params) {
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

Database::Database(std::string path, std::string_view kind, const char* schema)
    : path_(std::move(path)),
      kind_(kind),
      store_(kind_ + " store"),
      schema_(schema),
      busy_timeout_ms_(kBusyTimeoutMs) {
    if (path_.find('\0') != std::string::npos) {
        throw std::invalid_argument("SQLite database path contains a NUL character");
    }
    open();
}

Database::~Database() {
    if (inherited()) abandon();
    statements_.clear();  // finalized before the connection closes
    sqlite3_close(db_);
}

void Database::open() {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        const int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
        sqlite3_close(db_);
        db_ = nullptr;
        throw_failure(code, "Could not open the " + kind_ + " database '" + path_ + "': " + reason);
    }
    try {
        sqlite3_busy_timeout(db_, busy_timeout_ms_);
        Session session(db_, statements_, store_);
        use_wal_journal(session);
        synchronous_ =
            static_cast<int>(integer_column(session.run("PRAGMA synchronous", {}).at(0), 0));
        in_transaction(session, "BEGIN IMMEDIATE",
                       [this](Session& schema) { schema.execute_script(schema_); });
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

void Database::limit_lock_waits(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    busy_timeout_ms_ = static_cast<int>(wait.count());
    if (!inherited()) sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

void Database::use_own_connection() {
    if (!inherited()) return;
    if (!in_file_) {
        process_ = ::getpid();
        return;
    }
    abandon();
    open();
}

void Database::abandon() {
    if (!in_file_) return;
    for (auto& [text, prepared] : statements_) static_cast<void>(prepared.statement.release());
    statements_.clear();
    db_ = nullptr;
}

// WAL lets readers in other processes work while one process writes; an in-memory database
// keeps its own journal mode. Switching a file to WAL needs an exclusive lock, which SQLite does
// not wait for when another connection holds the write lock (another store opening the new file
// at the same moment), so this waits for it here.
void Database::use_wal_journal(Session& session) {
    constexpr int kRetryMs = 10;
    for (int waited = 0;; waited += kRetryMs) {
        const int status =
            sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (status == SQLITE_OK) return;
        if (status != SQLITE_BUSY || waited >= busy_timeout_ms_) {
            session.fail("could not switch the database to WAL journaling");
        }
        sqlite3_sleep(kRetryMs);
    }
}

Database::UnsyncedCommits::UnsyncedCommits(Session& session, int level)
    : session_(session), level_(std::min(level, kSynchronousExtra)) {
    if (level_ > kSynchronousNormal) session_.run(kSetSynchronous[kSynchronousNormal], {});
}

// The write has ended its transaction, and outside one SQLite does not refuse the setting.
Database::UnsyncedCommits::~UnsyncedCommits() {
    if (level_ <= kSynchronousNormal) return;
    try {
        session_.run(kSetSynchronous[level_], {});
    } catch (const std::exception&) {
    }
}

std::int64_t integer_column(const SqlRow& row, std::size_t column) {
    if (column >= row.size() || !row[column]) {
        throw std::runtime_error("SQLite store: a stored integer is missing");
    }
    return std::stoll(*row[column]);
}

}  // namespace brindlax::sqlite
