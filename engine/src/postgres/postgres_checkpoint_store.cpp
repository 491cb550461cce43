#include "brindlax/postgres/postgres_checkpoint_store.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlax/graph/checkpoint_sql.hpp"
#include "connection_pool.hpp"
#include "qarn/digest.hpp"

namespace brindlax::graph {
namespace {

using postgres::ConnectionPool;
using sql::SqlParam;
using sql::SqlRow;

// Created one statement at a time, under an advisory lock, so that stores starting together
// in several processes do not race to create the same table.
constexpr std::string_view kSchema[] = {
    "SELECT pg_advisory_xact_lock(7093848285914095992)",  // "brindlax" as a number
    R"sql(CREATE TABLE IF NOT EXISTS brindlax_checkpoints (
        seq BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
        id TEXT PRIMARY KEY,
        thread_id TEXT NOT NULL,
        parent_id TEXT NOT NULL,
        current_node TEXT NOT NULL,
        next_nodes TEXT NOT NULL,
        interrupt_phase INTEGER NOT NULL,
        barrier_state TEXT NOT NULL,
        channel_versions TEXT NOT NULL,
        metadata TEXT NOT NULL,
        channel_values TEXT,
        step BIGINT NOT NULL,
        timestamp BIGINT NOT NULL,
        schema_version BIGINT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS brindlax_checkpoints_by_thread ON brindlax_checkpoints "
    "(thread_id, seq)",
    R"sql(CREATE TABLE IF NOT EXISTS brindlax_blobs (
        hash TEXT PRIMARY KEY,
        value TEXT NOT NULL,
        refs BIGINT NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS brindlax_checkpoint_blobs (
        checkpoint_id TEXT NOT NULL,
        channel TEXT NOT NULL,
        blob_hash TEXT NOT NULL,
        PRIMARY KEY (checkpoint_id, channel)))sql",
    R"sql(CREATE TABLE IF NOT EXISTS brindlax_segments (
        hash TEXT PRIMARY KEY,
        tier INTEGER NOT NULL,
        value TEXT NOT NULL,
        refs BIGINT NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS brindlax_layout (
        id INTEGER PRIMARY KEY CHECK (id = 1),
        version BIGINT NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS brindlax_writes (
        seq BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
        thread_id TEXT NOT NULL,
        checkpoint_id TEXT NOT NULL,
        task_id TEXT NOT NULL,
        task_path TEXT NOT NULL,
        node_name TEXT NOT NULL,
        writes TEXT NOT NULL,
        command TEXT NOT NULL,
        sends TEXT NOT NULL,
        step BIGINT NOT NULL,
        timestamp BIGINT NOT NULL,
        UNIQUE (thread_id, checkpoint_id, task_id)))sql",
    R"sql(CREATE TABLE IF NOT EXISTS brindlax_heads (
        thread_id TEXT PRIMARY KEY,
        latest_id TEXT NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS brindlax_thread_holds (
        thread_id TEXT PRIMARY KEY,
        holder TEXT NOT NULL,
        machine TEXT NOT NULL,
        pid BIGINT NOT NULL,
        process_started BIGINT NOT NULL,
        expires_at BIGINT NOT NULL))sql",
    // The check of the releases before the heads.
    "DROP FUNCTION IF EXISTS brindlax_require_latest(text, text)",
};

// Sets every thread's head to its newest checkpoint, in a database whose earlier layout had no
// heads: run with the tables' creation, under their lock, so it runs once.
constexpr std::string_view kFillHeads = R"sql(
    INSERT INTO brindlax_heads (thread_id, latest_id)
    SELECT DISTINCT ON (thread_id) thread_id, id FROM brindlax_checkpoints
    ORDER BY thread_id, seq DESC
    ON CONFLICT (thread_id) DO UPDATE SET latest_id = excluded.latest_id)sql";

// Milliseconds since the epoch by the server's clock: every client's holds lapse by one clock.
constexpr std::string_view kNowMs = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";

constexpr std::string_view kTextsOf = "SELECT jsonb_array_elements_text(JSON::jsonb)";

// Statements on the pool's connection of bounded waits (ConnectionPool::run_within), each
// given up after `wait`.
class BoundedSession final : public sql::SqlSession {
  public:
    BoundedSession(ConnectionPool& pool, std::chrono::milliseconds wait)
        : pool_(pool), wait_(wait) {}

    std::vector<SqlRow> run(std::string_view statement,
                            std::initializer_list<SqlParam> params) override {
        std::vector<std::optional<std::string>> texts;
        for (const SqlParam& param : params) {
            if (const auto* text = std::get_if<std::string_view>(&param)) {
                texts.emplace_back(std::string(*text));
            } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
                texts.emplace_back(std::to_string(*integer));
            } else {
                texts.emplace_back();
            }
        }
        return pool_.run_within(wait_, std::string(statement), texts);
    }

  private:
    ConnectionPool& pool_;
    std::chrono::milliseconds wait_;
};

struct ResultFreer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFreer>;

// A statement waiting to be sent: its prepared name (or its text, when it goes unprepared),
// copies of its parameters as text (the server infers their types) and where its rows go, if
// anywhere. The texts lie one after another in one buffer, each ended by a NUL as libpq wants
// them: a save's dozen parameters cost two allocations, not one each.
struct QueuedStatement {
    static constexpr std::size_t kLongestInteger = 20;  // "-9223372036854775808"
    static constexpr std::size_t kNull = std::string::npos;

    const std::string* name;
    std::string unprepared;
    std::string texts;
    std::vector<std::size_t> starts;  // of each parameter in texts; kNull for NULL
    std::vector<SqlRow>* rows;
};

// What a session throws for a statement refused under REPEATABLE READ or SERIALIZABLE because
// another transaction changed a row it writes after its snapshot was taken.
class SerializationFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Deferred statements wait in a queue; a run sends them and its own statement together in
// pipeline mode, so the server sees them in order and answers them in one round trip.
class Session final : public sql::SqlSession {
  public:
    Session(postgres::Connection& connection, const ConnectionPool& pool)
        : connection_(connection), pool_(pool), prepare_(pool.prepares_statements()) {}

    void defer(std::string_view statement, std::initializer_list<SqlParam> params) override {
        queue_.push_back(queued(statement, params, nullptr));
    }

    void defer_into(std::string_view statement, std::initializer_list<SqlParam> params,
                    std::vector<SqlRow>& rows) override {
        queue_.push_back(queued(statement, params, &rows));
    }

    std::vector<SqlRow> run(std::string_view statement,
                            std::initializer_list<SqlParam> params) override {
        std::vector<SqlRow> rows;
        defer_into(statement, params, rows);
        flush();
        return rows;
    }

    void flush() override {
        if (queue_.empty()) return;
        const std::vector<QueuedStatement> batch = std::exchange(queue_, {});
        send(batch);
        receive(batch);
    }

    // Has the server plan the statements of this transaction once for any parameters: they find
    // their rows by key, and left to choose, it planned the read of a thread's newest
    // checkpoint anew on every run, which cost it several times the read. Set for the
    // transaction only, so a pooler's server connection keeps its own settings for its other
    // clients. Servers before PostgreSQL 12 lack the setting and plan as they choose.
    void plan_once() {
        if (PQserverVersion(connection_.handle) >= 120000)
            defer("SET LOCAL plan_cache_mode = force_generic_plan", {});
    }

    // Sends what is queued and the statement, and returns without waiting for the answers,
    // which the connection's next user reads. The statement goes unprepared: nobody would see
    // it fail on a pooler's server connection that lacks it.
    void send_without_waiting(std::string_view statement) {
        queue_.push_back(QueuedStatement{nullptr, std::string(statement), {}, {}, nullptr});
        const std::vector<QueuedStatement> batch = std::exchange(queue_, {});
        send(batch);
        connection_.unread_answers = batch.size();
    }

  private:
    QueuedStatement queued(std::string_view statement, std::initializer_list<SqlParam> params,
                           std::vector<SqlRow>* rows) {
        QueuedStatement queued{nullptr, {}, {}, {}, rows};
        if (prepare_) {
            queued.name = &prepared(statement);
        } else {
            queued.unprepared = statement;
        }
        std::size_t length = 0;
        for (const SqlParam& param : params) {
            const auto* text = std::get_if<std::string_view>(&param);
            length += (text ? text->size() : QueuedStatement::kLongestInteger) + 1;  // and its NUL
        }
        queued.texts.reserve(length);
        queued.starts.reserve(params.size());
        for (const SqlParam& param : params) {
            if (std::holds_alternative<std::nullptr_t>(param)) {
                queued.starts.push_back(QueuedStatement::kNull);
                continue;
            }
            queued.starts.push_back(queued.texts.size());
            if (const auto* text = std::get_if<std::string_view>(&param)) {
                queued.texts += *text;
            } else {
                queued.texts += std::to_string(std::get<std::int64_t>(param));
            }
            queued.texts += '\0';
        }
        return queued;
    }

    // The statement's name on this connection, prepared on first use: for the server,
    // parsing and planning the store's statements costs as much as running them. The store
    // has a fixed set of statement texts, so the connection keeps few. The name is made from
    // the text, so that behind a pooler, which hands a server connection from client to client,
    // a name means one statement whoever prepared it: a server connection that has the name
    // already has the statement.
    const std::string& prepared(std::string_view statement) {
        auto& names = connection_.prepared;
        if (auto found = names.find(statement); found != names.end()) return found->second;
        const std::string text(statement);
        std::string name = "brindlax_" + qarn::sha256_hex(text).substr(0, 32);
        const Result result(PQprepare(connection_.handle, name.c_str(), text.c_str(), 0, nullptr));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && !prepared_already(result.get()))
            fail(result.get());
        return names.emplace(text, std::move(name)).first->second;
    }

    // Refused for a name the server connection has, outside a transaction block, where the
    // refusal voids nothing else.
    bool prepared_already(const PGresult* result) const {
        return error_field(result, PG_DIAG_SQLSTATE) == "42P05" &&
               PQtransactionStatus(connection_.handle) == PQTRANS_IDLE;
    }

    void send(const std::vector<QueuedStatement>& batch) {
        if (PQenterPipelineMode(connection_.handle) == 0) fail(nullptr);
        std::vector<const char*> values;
        for (const QueuedStatement& statement : batch) {
            values.clear();
            for (const std::size_t start : statement.starts) {
                values.push_back(start == QueuedStatement::kNull ? nullptr
                                                                 : statement.texts.data() + start);
            }
            const int count = static_cast<int>(values.size());
            const int sent =
                statement.name != nullptr
                    ? PQsendQueryPrepared(connection_.handle, statement.name->c_str(), count,
                                          values.data(), nullptr, nullptr, 0)
                    : PQsendQueryParams(connection_.handle, statement.unprepared.c_str(), count,
                                        nullptr, values.data(), nullptr, nullptr, 0);
            if (sent == 0) fail(nullptr);
        }
        if (PQpipelineSync(connection_.handle) == 0) fail(nullptr);
    }

    // Reads the results of a batch and leaves pipeline mode, putting each statement's rows
    // where it asked, or throws the first failure: the server skipped every statement after
    // it. Each statement's results end with a null result.
    void receive(const std::vector<QueuedStatement>& batch) {
        Result failure;
        bool answered = true;
        for (const QueuedStatement& statement : batch) {
            Result last;
            while (Result result{PQgetResult(connection_.handle)}) {
                if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR && !failure) {
                    failure = std::move(result);
                } else {
                    last = std::move(result);
                }
            }
            if (failure) continue;
            const ExecStatusType status = last ? PQresultStatus(last.get()) : PGRES_FATAL_ERROR;
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                if (statement.rows) *statement.rows = postgres::rows_of(last.get());
            } else if (last) {
                failure = std::move(last);
            } else {
                answered = false;
            }
        }
        const Result sync(PQgetResult(connection_.handle));
        const bool synced = PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC &&
                            PQexitPipelineMode(connection_.handle) == 1;
        if (failure) fail(failure.get());
        if (!synced || !answered) fail(nullptr);  // the connection broke
    }

    [[noreturn]] void fail(const PGresult* result) const {
        if (says_latest_moved(result))
            throw sql::LatestMoved("PostgreSQL checkpoint store: the thread moved on");
        if (refutes_guess(result))
            throw sql::SaveGuessFailed(
                "PostgreSQL checkpoint store: a save's presumptions did not hold");
        std::string reason =
            result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(connection_.handle);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        reason = "PostgreSQL checkpoint store: " + pool_.redact(reason);
        if (statements_not_kept(result)) throw postgres::StatementsNotKept(reason);
        if (ends_session(result)) throw postgres::SessionEnded(reason);
        if (result != nullptr && error_field(result, PG_DIAG_SQLSTATE) == "40001")
            throw SerializationFailure(reason);
        throw std::runtime_error(reason);
    }

    // A FATAL or PANIC error, after which the server ends the session, or a failure libpq made
    // up itself: a broken connection, or a FATAL error that came between two statements and
    // reached the next one as text alone, with no fields.
    static bool ends_session(const PGresult* result) {
        if (result == nullptr || error_field(result, PG_DIAG_SQLSTATE).empty()) return true;
        const std::string_view severity = error_field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
        return severity == "FATAL" || severity == "PANIC";
    }

    // A prepared statement the server connection lacks, or a name it has already (refused
    // inside a transaction block): the store's statements never name one otherwise.
    static bool statements_not_kept(const PGresult* result) {
        if (result == nullptr) return false;
        const std::string_view state = error_field(result, PG_DIAG_SQLSTATE);
        return state == "26000" || state == "42P05";
    }

    // A save in one batch refutes its guesses with a text of its own that is no integer, or by
    // inserting a checkpoint whose id is taken.
    static bool refutes_guess(const PGresult* result) {
        if (result == nullptr) return false;
        const std::string_view state = error_field(result, PG_DIAG_SQLSTATE);
        return (state == "22P02" &&
                error_field(result, PG_DIAG_MESSAGE_PRIMARY).find("brindlax: ") !=
                    std::string_view::npos) ||
               (state == "23505" &&
                error_field(result, PG_DIAG_CONSTRAINT_NAME) == "brindlax_checkpoints_pkey");
    }

    // A failed check of a save in one batch: a text of its own that is no integer.
    static bool says_latest_moved(const PGresult* result) {
        return result != nullptr && error_field(result, PG_DIAG_SQLSTATE) == "22P02" &&
               error_field(result, PG_DIAG_MESSAGE_PRIMARY).find(sql::kLatestMovedText) !=
                   std::string_view::npos;
    }

    static std::string_view error_field(const PGresult* result, int field) {
        const char* value = PQresultErrorField(result, field);
        return value != nullptr ? std::string_view(value) : std::string_view();
    }

    postgres::Connection& connection_;
    const ConnectionPool& pool_;
    const bool prepare_;
    std::vector<QueuedStatement> queue_;
};

// Runs work in a transaction that `begin` opens and work ends, on one pooled connection (again
// on a fresh connection when the first turns out broken or its session ended, or with unprepared
// statements when a pooler did not keep the prepared ones: the failed attempt was rolled back),
// and returns what work returns. BEGIN waits for work's first run, so it costs no round trip of
// its own.
template <class Work>
auto in_transaction(ConnectionPool& pool, std::string_view begin, Work&& work) {
    return pool.run([&](postgres::Connection& connection) {
        Session session(connection, pool);
        session.defer(begin, {});
        try {
            return work(session);  // maybe again, on a new connection
        } catch (...) {
            // Nothing to roll back when the failure came before BEGIN reached the server.
            if (PQstatus(connection.handle) == CONNECTION_OK &&
                PQtransactionStatus(connection.handle) != PQTRANS_IDLE) {
                Result(PQexec(connection.handle, "ROLLBACK"));
            }
            throw;
        }
    });
}

// Sends what work deferred outside any BEGIN, in one pipeline that ends with its sync: the
// server runs it as one implicit transaction, committed at the sync or rolled back by the first
// failure. Returns what work returns.
template <class Work>
auto write_in_one_batch(ConnectionPool& pool, Work&& work) {
    return pool.run([&](postgres::Connection& connection) {
        Session session(connection, pool);
        auto result = work(session);
        session.flush();
        return result;
    });
}

// Whether a save in one batch could be made and held; when not, it wrote nothing. With an
// expected latest checkpoint, the batch's first statement checks it, holding the thread's head.
bool saved_in_one_batch(ConnectionPool& pool, const Checkpoint& checkpoint,
                        const std::string* expected_latest_id) {
    try {
        return write_in_one_batch(pool, [&](Session& session) {
            return sql::save_in_one_batch(session, checkpoint, expected_latest_id);
        });
    } catch (const sql::SaveGuessFailed&) {
        return false;
    }
}

template <class Work>
void write(ConnectionPool& pool, Work&& work) {
    in_transaction(pool, "BEGIN", [&](Session& session) { sql::run_then_commit(session, work); });
}

// How often a save refused for a serialization failure is tried in all.
constexpr int kSaveAttempts = 5;

// One round trip for a save whose guesses hold (a step of a run, as a rule); when the database
// refutes them, nothing was written and the save goes step by step. Under REPEATABLE READ or
// SERIALIZABLE the server refuses a save whose thread head another writer moved after the save's
// snapshot, rather than let it check an old head: the save runs again in a new transaction,
// which sees the head as it is and saves or is refused by the check.
void save_moving_head(ConnectionPool& pool, const Checkpoint& checkpoint,
                      const std::string* expected_latest_id) {
    for (int attempt = 1;; ++attempt) {
        try {
            if (saved_in_one_batch(pool, checkpoint, expected_latest_id)) return;
            write(pool, [&](Session& session) {
                sql::save_moving_head(session, checkpoint, expected_latest_id);
            });
            return;
        } catch (const SerializationFailure&) {
            if (attempt == kSaveAttempts) throw;
        }
    }
}

// A read whose statements all see one snapshot. Nothing the COMMIT of a read-only transaction
// answers can change what was read, so the read returns without waiting for the answer.
template <class Work>
auto read_snapshot(ConnectionPool& pool, Work&& work) {
    return in_transaction(pool, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY",
                          [&](Session& session) {
                              session.plan_once();
                              auto result = work(session);
                              session.send_without_waiting("COMMIT");
                              return result;
                          });
}

template <class Work>
auto read(ConnectionPool& pool, Work&& work) {
    return pool.run([&](postgres::Connection& connection) {
        Session session(connection, pool);
        return work(session);
    });
}

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size,
                                                 std::chrono::milliseconds thread_hold)
    : holds_(kNowMs, kTextsOf, thread_hold),
      pool_(std::make_unique<ConnectionPool>(conn_str, pool_size)) {
    write(*pool_, [](Session& session) {
        for (std::string_view statement : kSchema) session.run(statement, {});
        if (sql::open_layout(session, "PostgreSQL checkpoint store", sql::kStorageLayoutWithHeads) <
            sql::kStorageLayoutWithHeads)
            session.run(kFillHeads, {});
    });
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) {
    save_moving_head(*pool_, checkpoint, nullptr);
}

void PostgresCheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                             const std::string& expected_latest_id) {
    try {
        save_moving_head(*pool_, checkpoint, &expected_latest_id);
    } catch (const sql::LatestMoved&) {
        throw CheckpointConflictError(checkpoint.thread_id, expected_latest_id);
    }
}

std::optional<Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
    auto latest = list(thread_id, 1);
    if (latest.empty()) return std::nullopt;
    return std::move(latest.front());
}

std::optional<Checkpoint> PostgresCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    return read_snapshot(*pool_,
                         [&](Session& session) { return sql::load_by_id(session, checkpoint_id); });
}

std::vector<Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id,
                                                      std::int32_t limit) {
    return read_snapshot(*pool_,
                         [&](Session& session) { return sql::list(session, thread_id, limit); });
}

void PostgresCheckpointStore::delete_thread(const std::string& thread_id) {
    write(*pool_, [&](Session& session) { sql::delete_thread_and_head(session, thread_id); });
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id,
                                         const PendingWrite& write_record) {
    write(*pool_, [&](Session& session) {
        sql::put_writes(session, thread_id, checkpoint_id, write_record);
    });
}

std::vector<PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& checkpoint_id) {
    return read(*pool_, [&](Session& session) {
        return sql::get_writes(session, thread_id, checkpoint_id);
    });
}

void PostgresCheckpointStore::clear_writes(const std::string& thread_id,
                                           const std::string& checkpoint_id) {
    write(*pool_, [&](Session& session) { sql::clear_writes(session, thread_id, checkpoint_id); });
}

// Each statement of a hold commits on its own: no transaction keeps a row locked meanwhile.
void PostgresCheckpointStore::hold_thread(const std::string& thread_id, const std::string& holder) {
    read(*pool_, [&](Session& session) { holds_.hold(session, thread_id, holder); });
}

void PostgresCheckpointStore::renew_thread_hold(const std::string& thread_id,
                                                const std::string& holder) {
    read(*pool_, [&](Session& session) { holds_.renew(session, thread_id, holder); });
}

void PostgresCheckpointStore::release_thread(const std::string& thread_id,
                                             const std::string& holder) {
    sql::ThreadHolds::forget(holder);
    read(*pool_, [&](Session& session) { holds_.release(session, thread_id, holder); });
}

std::chrono::milliseconds PostgresCheckpointStore::thread_hold_renewal_interval() {
    return holds_.renewal_interval();
}

// Apart from the pool, whose connections a run may keep waiting, and given up when the server
// stops answering: the next call connects anew.
std::vector<std::string> PostgresCheckpointStore::keep_thread_holds(
    const std::vector<HeldThread>& renewed, const std::vector<HeldThread>& released) {
    BoundedSession session(*pool_, holds_.renewal_wait());
    holds_.release_all(session, released);
    return holds_.renew_all(session, renewed);
}

std::size_t PostgresCheckpointStore::pool_size() const { return pool_->size(); }

std::uint64_t PostgresCheckpointStore::reconnect_count() const { return pool_->replaced_count(); }

std::size_t PostgresCheckpointStore::blob_count() {
    return read(*pool_,
                [](Session& session) { return sql::blob_count_with_values_in_rows(session); });
}

}  // namespace brindlax::graph
