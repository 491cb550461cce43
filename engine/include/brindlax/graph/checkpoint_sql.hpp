#pragma once

// The checkpoint operations both database stores run, written once against SqlSession: the
// SQLite and PostgreSQL stores implement the session with their client library and wrap each
// operation in a transaction. The tables (prefix brindlax_, created by each store in its own
// dialect) are described in docs/checkpoints.md.
//
// Every value reaches the database as a bound parameter; no statement is built from data.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brindlax/graph/checkpoint.hpp"

namespace brindlax::graph::sql {

// A parameter: NULL, text or an integer.
using SqlParam = std::variant<std::nullptr_t, std::string_view, std::int64_t>;
// A result row, each column as text (NULL as nothing).
using SqlRow = std::vector<std::optional<std::string>>;

// One connection to a checkpoint database, inside the transaction its store opened.
class SqlSession {
  public:
    virtual ~SqlSession() = default;
    // Runs one statement whose parameters are written $1, $2, ... (first uses in that order)
    // and returns its rows. Throws std::runtime_error on failure: its own, or that of a
    // statement deferred before it.
    virtual std::vector<SqlRow> run(std::string_view statement,
                                    std::initializer_list<SqlParam> params) = 0;

    // Runs a statement whose rows nobody reads. A session may instead keep a copy of it and
    // send it together with the next run, saving a round trip to a database server; that run
    // then reports its failure. This one runs it at once.
    virtual void defer(std::string_view statement, std::initializer_list<SqlParam> params) {
        run(statement, params);
    }
    // Like defer, for a statement whose rows are read: they are put in `rows` (which must
    // outlive the call that sends the statement) by the next run or flush at the latest.
    virtual void defer_into(std::string_view statement, std::initializer_list<SqlParam> params,
                            std::vector<SqlRow>& rows) {
        rows = run(statement, params);
    }
    // Runs every deferred statement now.
    virtual void flush() {}
};

// Runs work(session) in the transaction the session is in, then COMMIT (the run that sends
// whatever was deferred), and returns what the work returns.
template <class Session, class Work>
auto run_then_commit(Session& session, Work&& work) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&, Session&>>) {
        std::forward<Work>(work)(session);
        session.run("COMMIT", {});
    } else {
        auto result = std::forward<Work>(work)(session);
        session.run("COMMIT", {});
        return result;
    }
}

// The layout of the tables this code reads and writes, kept in brindlax_layout. Layout 1 (the
// first, which had no such table) is read as it is: its values are all whole blobs.
inline constexpr std::int64_t kStorageLayout = 2;

// Records the layout in a database whose tables were just created or found, and refuses one of
// a later layout (std::runtime_error naming `store`, e.g. "SQLite checkpoint store"). Run it in
// the transaction that created the tables.
void open_layout(SqlSession& session, std::string_view store);

// Writes: run them inside one transaction, which ends with a run (COMMIT), so that nothing
// deferred is left unsent.
void save(SqlSession& session, const Checkpoint& checkpoint);

// The same save for a database a round trip away: every statement deferred, none waiting for
// another's answer, so that the COMMIT sends them all at once. The save presumes that the
// checkpoint's id holds no references yet and which segments of its long arrays the database
// lacks (ArraySegments::presumed_new); the database checks both, and where either is wrong the
// transaction fails with SaveGuessFailed: roll it back and save with `save`. A checkpoint whose
// long arrays share a spine or group (never the case for one growing conversation) is saved
// with `save` at once.
void save_in_one_batch(SqlSession& session, const Checkpoint& checkpoint);

// What a session throws when the database refutes what save_in_one_batch presumed.
struct SaveGuessFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void delete_thread(SqlSession& session, const std::string& thread_id);
void put_writes(SqlSession& session, const std::string& thread_id, const std::string& checkpoint_id,
                const PendingWrite& write);
void clear_writes(SqlSession& session, const std::string& thread_id,
                  const std::string& checkpoint_id);

// Reads: run them in a transaction that sees one snapshot throughout (a value kept as segments
// takes a statement per tier of segments).
std::optional<Checkpoint> load_by_id(SqlSession& session, const std::string& checkpoint_id);
std::vector<Checkpoint> list(SqlSession& session, const std::string& thread_id, std::int32_t limit);
std::vector<PendingWrite> get_writes(SqlSession& session, const std::string& thread_id,
                                     const std::string& checkpoint_id);
std::size_t blob_count(SqlSession& session);

}  // namespace brindlax::graph::sql
