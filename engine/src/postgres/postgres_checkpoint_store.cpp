#include "brindlax/postgres/postgres_checkpoint_store.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brindlax/graph/checkpoint_sql.hpp"
#include "connection_pool.hpp"
#include "qarn/digest.hpp"

namespace brindlax::graph {
namespace {

using postgres::ConnectionPool;
using postgres::ends_session;
using postgres::error_field;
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

// Layout 5: the requests a checkpoint belongs to, as its metadata names them, in columns the
// database derives from it (a database of an earlier layout gains them for every checkpoint it
// holds), each indexed by thread for the checkpoints that name one. A member that is no string
// gives its JSON text, which the lookup finds belongs to no request. PostgreSQL cannot turn a
// \u0000 escape into text, even in a member not asked for, so each is read as \u0001 (request
// ids hold no NUL). Run with the tables' creation, under their lock, so it runs once.
constexpr std::string_view kRequestColumns[] = {
    R"sql(ALTER TABLE brindlax_checkpoints
        ADD COLUMN IF NOT EXISTS request_id TEXT GENERATED ALWAYS AS (
            replace(metadata, E'\\u0000', E'\\u0001')::json ->> 'request_id') STORED,
        ADD COLUMN IF NOT EXISTS resume_request_id TEXT GENERATED ALWAYS AS (
            replace(metadata, E'\\u0000', E'\\u0001')::json ->> 'resume_request_id') STORED)sql",
    "CREATE INDEX IF NOT EXISTS brindlax_checkpoints_by_request ON brindlax_checkpoints "
    "(thread_id, request_id, seq) WHERE request_id IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS brindlax_checkpoints_by_resume_request ON brindlax_checkpoints "
    "(thread_id, resume_request_id, seq) WHERE resume_request_id IS NOT NULL",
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

// Every transaction the store writes in names its isolation, whatever a server, database or role
// makes the default: a save checks the thread's head its predecessor committed, a hold taken
// meanwhile is found held, and a value's reference count that another thread's save changed is
// counted on from there, where under REPEATABLE READ or SERIALIZABLE the server would refuse the
// statement for a row changed after its snapshot.
constexpr std::string_view kBeginReadCommitted = "BEGIN ISOLATION LEVEL READ COMMITTED";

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

using postgres::Result;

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

// Ends the transaction a failure left open, so that the connection goes back to the pool idle.
// Nothing to roll back when the failure came before BEGIN reached the server.
void roll_back_if_open(postgres::Connection& connection) {
    if (PQstatus(connection.handle) == CONNECTION_OK &&
        PQtransactionStatus(connection.handle) != PQTRANS_IDLE) {
        Result(PQexec(connection.handle, "ROLLBACK"));
    }
}

// Deferred statements wait in a queue; a run sends them and its own statement together in
// pipeline mode, so the server sees them in order and answers them in one round trip.
class Session final : public sql::SqlSession {
  public:
    // `prepare`: false sends every statement with its text, for statements run once.
    Session(postgres::Connection& connection, const ConnectionPool& pool, bool prepare = true)
        : connection_(connection), pool_(pool), prepare_(prepare && pool.prepares_statements()) {}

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
        if (commits_each_batch_) {
            queue_.insert(queue_.begin(), queued(kBeginReadCommitted, {}, nullptr));
            queue_.push_back(queued("COMMIT", {}, nullptr));
        }
        const std::vector<QueuedStatement> batch = std::exchange(queue_, {});
        send(batch);
        try {
            receive(batch);
        } catch (...) {
            if (commits_each_batch_) roll_back_if_open(connection_);
            throw;
        }
    }

    // Makes each batch sent from now on a transaction of its own, with its BEGIN and COMMIT in
    // the batch: no round trip of their own.
    void commit_each_batch() { commits_each_batch_ = true; }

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
        throw std::runtime_error(reason);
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

    postgres::Connection& connection_;
    const ConnectionPool& pool_;
    const bool prepare_;
    bool commits_each_batch_ = false;
    std::vector<QueuedStatement> queue_;
};

// A session whose statements each run in a transaction of their own, committed without waiting
// for the server's disk (synchronous_commit off): for a thread's hold, which matters only while
// its holder lives. A crash of the server may lose the last such commits, never half of one.
// Each transaction reads as READ COMMITTED, whatever the server's default: a hold's statements
// act on the rows as they are now.
class UnsyncedStatements final : public sql::SqlSession {
  public:
    explicit UnsyncedStatements(Session& session) : session_(session) {}

    std::vector<SqlRow> run(std::string_view statement,
                            std::initializer_list<SqlParam> params) override {
        std::vector<SqlRow> rows;
        defer_into(statement, params, rows);
        session_.flush();
        return rows;
    }

    void defer(std::string_view statement, std::initializer_list<SqlParam> params) override {
        begin();
        session_.defer(statement, params);
        session_.defer("COMMIT", {});
    }

    void defer_into(std::string_view statement, std::initializer_list<SqlParam> params,
                    std::vector<SqlRow>& rows) override {
        begin();
        session_.defer_into(statement, params, rows);
        session_.defer("COMMIT", {});
    }

    void flush() override { session_.flush(); }

  private:
    void begin() {
        session_.defer(kBeginReadCommitted, {});
        session_.defer("SET LOCAL synchronous_commit = off", {});
    }

    Session& session_;
};

constexpr auto kNothingMore = [](Session&) {};

// Runs work in a transaction that `begin` opens and work ends, on one pooled connection (again
// on a fresh connection when the first turns out broken or its session ended, or with unprepared
// statements when a pooler did not keep the prepared ones: the failed attempt was rolled back),
// and returns what work returns. BEGIN waits for work's first run, so it costs no round trip of
// its own; what `before` defers goes ahead of it.
template <class Work, class Before = decltype(kNothingMore)>
auto in_transaction(ConnectionPool& pool, std::string_view begin, Work&& work,
                    const Before& before = kNothingMore) {
    return pool.run([&](postgres::Connection& connection) {
        Session session(connection, pool);
        try {
            before(session);
            session.defer(begin, {});
            return work(session);  // maybe again, on a new connection
        } catch (...) {
            roll_back_if_open(connection);
            throw;
        }
    });
}

// Runs work on a session whose every batch is a transaction of its own (see kBeginReadCommitted),
// and returns what work returns: reads by key, each statement of a hold, a write in one batch.
template <class Work>
auto read(ConnectionPool& pool, Work&& work) {
    return pool.run([&](postgres::Connection& connection) {
        Session session(connection, pool);
        session.commit_each_batch();
        return work(session);
    });
}

// Sends what work deferred in one batch, one transaction committed with it or rolled back by its
// first failure. Returns what work returns.
template <class Work>
auto write_in_one_batch(ConnectionPool& pool, Work&& work) {
    return read(pool, [&](Session& session) {
        auto result = work(session);
        session.flush();
        return result;
    });
}

// Whether a save in one batch could be made and held; when not, it wrote nothing. With an
// expected latest checkpoint, the batch's first statement checks it, holding the thread's head.
// What `also` defers joins the batch.
template <class Also>
bool saved_in_one_batch(ConnectionPool& pool, const Checkpoint& checkpoint,
                        const std::string* expected_latest_id, const Also& also) {
    try {
        return write_in_one_batch(pool, [&](Session& session) {
            const bool batched = sql::save_in_one_batch(session, checkpoint, expected_latest_id);
            if (batched) also(session);
            return batched;
        });
    } catch (const sql::SaveGuessFailed&) {
        return false;
    }
}

template <class Work>
void write(ConnectionPool& pool, Work&& work) {
    in_transaction(pool, kBeginReadCommitted,
                   [&](Session& session) { sql::run_then_commit(session, work); });
}

// One round trip for a save whose guesses hold (a step of a run, as a rule); when the database
// refutes them, nothing was written and the save goes step by step. What `also` defers is
// written with the save, in its transaction.
template <class Also = decltype(kNothingMore)>
void save_moving_head(ConnectionPool& pool, const Checkpoint& checkpoint,
                      const std::string* expected_latest_id, const Also& also = kNothingMore) {
    if (saved_in_one_batch(pool, checkpoint, expected_latest_id, also)) return;
    write(pool, [&](Session& session) {
        sql::save_moving_head(session, checkpoint, expected_latest_id);
        also(session);
    });
}

// A read whose statements all see one snapshot. Nothing the COMMIT of a read-only transaction
// answers can change what was read, so the read returns without waiting for the answer. What
// `before` defers goes with the read's first statement, ahead of its transaction.
template <class Work, class Before = decltype(kNothingMore)>
auto read_snapshot(ConnectionPool& pool, Work&& work, const Before& before = kNothingMore) {
    return in_transaction(
        pool, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY",
        [&](Session& session) {
            session.plan_once();
            auto result = work(session);
            session.send_without_waiting("COMMIT");
            return result;
        },
        before);
}

template <class Work>
void write_unsynced(ConnectionPool& pool, Work&& work) {
    pool.run([&](postgres::Connection& connection) {
        Session session(connection, pool);
        UnsyncedStatements unsynced(session);
        try {
            work(unsynced);
        } catch (...) {
            roll_back_if_open(connection);
            throw;
        }
    });
}

// Creates the tables a database lacks, records the layout and sweeps the lapsed holds of deleted
// threads in two round trips: the schema's statements go with the read of the layout, the rest
// with the COMMIT. Each statement runs once here, so it goes with its text rather than prepared
// first.
void create_tables(ConnectionPool& pool, const sql::ThreadHolds& holds) {
    pool.run([&](postgres::Connection& connection) {
        Session session(connection, pool, /*prepare=*/false);
        try {
            session.defer(kBeginReadCommitted, {});
            for (std::string_view statement : kSchema) session.defer(statement, {});
            const std::int64_t layout = sql::open_layout(session, "PostgreSQL checkpoint store",
                                                         sql::kStorageLayoutWithRequests);
            if (layout < sql::kStorageLayoutWithHeads) session.defer(kFillHeads, {});
            if (layout < sql::kStorageLayoutWithRequests) {
                for (std::string_view statement : kRequestColumns) session.defer(statement, {});
            }
            holds.remove_lapsed_of_deleted_threads(session);
            session.run("COMMIT", {});
        } catch (...) {
            roll_back_if_open(connection);
            throw;
        }
    });
}

// What `read` returns, read in a snapshot whose round trip carries the take of the thread's
// hold, committed ahead of the read's transaction; nothing when the take found the thread held.
// A take that finds it held costs more: the caller takes the hold again the long way, which says
// who holds it, or takes it from a holder gone meanwhile and then reads the thread again. When
// the read fails, `release` lets go of the hold, whose take may have been committed.
template <class Read, class Release>
auto read_with_take(ConnectionPool& pool, const sql::ThreadHolds& holds,
                    const std::string& thread_id, const std::string& holder, const Read& read,
                    const Release& release) -> std::optional<std::invoke_result_t<Read, Session&>> {
    std::vector<SqlRow> taken;
    std::invoke_result_t<Read, Session&> result;
    try {
        result = read_snapshot(pool, read, [&](Session& session) {
            UnsyncedStatements unsynced(session);
            holds.defer_take(unsynced, thread_id, holder, taken);
        });
    } catch (...) {
        release();
        throw;
    }
    if (taken.empty()) return std::nullopt;
    return result;
}

// A save on condition, whose refusal is CheckpointConflictError.
template <class Also = decltype(kNothingMore)>
void save_checked(ConnectionPool& pool, const Checkpoint& checkpoint,
                  const std::string& expected_latest_id, const Also& also = kNothingMore) {
    try {
        save_moving_head(pool, checkpoint, &expected_latest_id, also);
    } catch (const sql::LatestMoved&) {
        throw CheckpointConflictError(checkpoint.thread_id, expected_latest_id);
    }
}

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size,
                                                 std::chrono::milliseconds thread_hold)
    : holds_(kNowMs, kTextsOf, thread_hold),
      pool_(std::make_unique<ConnectionPool>(conn_str, pool_size)) {
    create_tables(*pool_, holds_);
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) {
    save_moving_head(*pool_, checkpoint, nullptr);
}

void PostgresCheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                             const std::string& expected_latest_id) {
    save_checked(*pool_, checkpoint, expected_latest_id);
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
    write(*pool_, [&](Session& session) {
        std::vector<SqlRow> hold;  // read with the deletion's first statements
        holds_.read_for_deletion(session, thread_id, hold);
        sql::delete_thread_and_head(session, thread_id);
        holds_.remove_unless_live(session, thread_id, hold);
    });
}

std::optional<Checkpoint> PostgresCheckpointStore::load_latest_of_request(
    const std::string& thread_id, const std::string& request_id) {
    return read_snapshot(*pool_, [&](Session& session) {
        return sql::load_latest_of_request(session, thread_id, request_id);
    });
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
    write_unsynced(*pool_,
                   [&](sql::SqlSession& session) { holds_.hold(session, thread_id, holder); });
}

void PostgresCheckpointStore::renew_thread_hold(const std::string& thread_id,
                                                const std::string& holder) {
    write_unsynced(*pool_,
                   [&](sql::SqlSession& session) { holds_.renew(session, thread_id, holder); });
}

void PostgresCheckpointStore::release_thread(const std::string& thread_id,
                                             const std::string& holder) {
    sql::ThreadHolds::forget(holder);
    write_unsynced(*pool_,
                   [&](sql::SqlSession& session) { holds_.release(session, thread_id, holder); });
}

std::optional<Checkpoint> PostgresCheckpointStore::hold_thread_and_load_latest(
    const std::string& thread_id, const std::string& holder) {
    auto latest = read_with_take(
        *pool_, holds_, thread_id, holder,
        [&](Session& session) { return sql::list(session, thread_id, 1); },
        [&] { release_after_failure(thread_id, holder); });
    if (!latest) return CheckpointStore::hold_thread_and_load_latest(thread_id, holder);
    if (latest->empty()) return std::nullopt;
    return std::move(latest->front());
}

// The lookup rides in the read's statement: a request costs the run no round trip.
RequestLookup PostgresCheckpointStore::hold_thread_and_find_request(const std::string& thread_id,
                                                                    const std::string& holder,
                                                                    const std::string& request_id) {
    auto found = read_with_take(
        *pool_, holds_, thread_id, holder,
        [&](Session& session) { return sql::find_request(session, thread_id, request_id); },
        [&] { release_after_failure(thread_id, holder); });
    if (!found) return CheckpointStore::hold_thread_and_find_request(thread_id, holder, request_id);
    return std::move(*found);
}

// The release goes in the save's transaction.
void PostgresCheckpointStore::save_and_release_thread(const Checkpoint& checkpoint,
                                                      const std::string* expected_latest_id,
                                                      const std::string& holder) {
    const auto release = [&](Session& session) {
        holds_.defer_release(session, checkpoint.thread_id, holder);
    };
    if (expected_latest_id != nullptr) {
        save_checked(*pool_, checkpoint, *expected_latest_id, release);
    } else {
        save_moving_head(*pool_, checkpoint, nullptr, release);
    }
    sql::ThreadHolds::forget(holder);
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
