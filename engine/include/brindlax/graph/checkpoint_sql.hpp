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
#include "brindlax/graph/checkpoint_store.hpp"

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

// The layouts of the tables, kept in brindlax_layout. Layout 1 (the first, which had no such
// table) is read as it is: its values are all whole blobs. Layout 2 adds the segments of long
// arrays; layout 3 (written by save_in_one_batch) keeps short values in the checkpoint's row;
// layout 4 (PostgreSQL's) adds the threads' heads, which its saves move and check; layout 5 adds
// the checkpoints' request ids (the columns request_id and resume_request_id, which the database
// derives from the metadata, so that a database of an earlier layout gains them for the
// checkpoints it holds) and an index of each by thread. Every layout is read by the same code.
inline constexpr std::int64_t kStorageLayout = 2;
inline constexpr std::int64_t kStorageLayoutWithValuesInRows = 3;
inline constexpr std::int64_t kStorageLayoutWithHeads = 4;
inline constexpr std::int64_t kStorageLayoutWithRequests = 5;

// Records layout_written in a database whose tables were just created or found (raising an
// earlier record to it), and refuses one of a later layout (std::runtime_error naming `store`,
// e.g. "SQLite checkpoint store"). Returns the layout recorded before (0: none). Run it in the
// transaction that created the tables.
std::int64_t open_layout(SqlSession& session, std::string_view store,
                         std::int64_t layout_written = kStorageLayout);

// Writes: run them inside one transaction, which ends with a run (COMMIT), so that nothing
// deferred is left unsent.
void save(SqlSession& session, const Checkpoint& checkpoint);

// The same save for a PostgreSQL database a round trip away, deferred as one statement (the
// thread's head, the checkpoint, its references and its whole values), plus one per root and
// listed segment of its long arrays: sent together outside any BEGIN, they run as one implicit
// transaction. Values of at most 1 KiB kept whole go into the checkpoint's row (layout 3). The
// save presumes that the checkpoint's id is new and which segments of its long arrays the
// database lacks (ArraySegments::presumed_new); the database checks both, and where either is
// wrong the statements fail with SaveGuessFailed: save with save_moving_head in a transaction
// instead. Returns false, deferring nothing, for a checkpoint whose long arrays share a spine or
// group (never the case for one growing conversation): save it with save_moving_head.
//
// The statement first moves the thread's head (its row in brindlax_heads, layout 4: the id of
// its latest checkpoint) to the checkpoint, and inserts the checkpoint only if the head moved.
// Without an expected latest checkpoint (nullptr) the head always moves. With one, it moves on
// condition that it holds the expected id (empty: the thread has none, and has no head either)
// or the checkpoint's own (a repeat of this save, which then fails as an id taken and goes step
// by step); otherwise nothing is written, and the statement fails with LatestMoved. The row's lock
// orders the writers of one thread, and under READ COMMITTED a writer that waited for it sees
// the head its predecessor committed: the check costs the save no statement of its own, no
// function and no further read.
bool save_in_one_batch(SqlSession& session, const Checkpoint& checkpoint,
                       const std::string* expected_latest_id);

// What a session throws when the database refutes what save_in_one_batch presumed.
struct SaveGuessFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text that the failure of save_in_one_batch's check carries in its message (the check fails
// its statement with a text that is no integer).
inline constexpr std::string_view kLatestMovedText = "brindlax: the thread moved on";

// What a session throws when save_in_one_batch's check failed.
struct LatestMoved : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws CheckpointConflictError unless the thread's latest checkpoint is `expected_latest_id`
// (empty: the thread has none) or the checkpoint itself, with one read of the thread's index.
// Run it first in a save's transaction that already holds every other writer off (SQLite's BEGIN
// IMMEDIATE).
void require_latest(SqlSession& session, const Checkpoint& checkpoint,
                    const std::string& expected_latest_id);

// PostgreSQL's save made step by step, in a transaction: takes the thread's head first (so it
// waits for the thread's other writers, as save_in_one_batch does), checks it as require_latest
// does when there is an expected latest checkpoint, saves as `save` does and sets the head to the
// thread's newest checkpoint.
void save_moving_head(SqlSession& session, const Checkpoint& checkpoint,
                      const std::string* expected_latest_id);
// PostgreSQL's delete_thread, which removes the thread's head first.
void delete_thread_and_head(SqlSession& session, const std::string& thread_id);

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
// CheckpointStore::load_latest_of_request, by the indexes of layout 5.
std::optional<Checkpoint> load_latest_of_request(SqlSession& session, const std::string& thread_id,
                                                 const std::string& request_id);
// The thread's latest checkpoint and, when that does not belong to the request, the request's
// newest, in one statement (CheckpointStore::hold_thread_and_find_request).
RequestLookup find_request(SqlSession& session, const std::string& thread_id,
                           const std::string& request_id);
std::size_t blob_count(SqlSession& session);
// The same for a PostgreSQL database of layout 3, counting the values kept in checkpoint rows too
// (it reads every checkpoint that keeps some).
std::size_t blob_count_with_values_in_rows(SqlSession& session);

}  // namespace brindlax::graph::sql
