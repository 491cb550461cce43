#include "brindlax/sqlite/sqlite_context_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "brindlax/context/history_rules.hpp"
#include "qarn/native_archive.hpp"
#include "sqlite_database.hpp"
#include "verified_history.hpp"

namespace brindlax {
namespace {

using sqlite::ReadRecord;
using sqlite::Session;
using sqlite::SqlRow;
using sqlite::VerifiedRun;

// The sequence is a record's position within its feed, a message id occurs at most once per feed,
// and the record_id index serves holds().
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS brindlax_context_history (
    owner_id TEXT NOT NULL,
    feed_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    record_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    record TEXT NOT NULL,
    PRIMARY KEY (owner_id, feed_id, sequence),
    UNIQUE (owner_id, feed_id, message_id)
);
CREATE INDEX IF NOT EXISTS brindlax_context_history_by_record
    ON brindlax_context_history (owner_id, feed_id, record_id);
CREATE TABLE IF NOT EXISTS brindlax_context_artifacts (
    owner_id TEXT NOT NULL,
    artifact_id TEXT NOT NULL,
    artifact TEXT NOT NULL,
    PRIMARY KEY (owner_id, artifact_id)
);
)sql";

// The highest sequence is the head; a feed with no rows returns no row.
constexpr std::string_view kHead = R"sql(
    SELECT sequence, record_id FROM brindlax_context_history
    WHERE owner_id = $1 AND feed_id = $2 ORDER BY sequence DESC LIMIT 1)sql";
constexpr std::string_view kAt = R"sql(
    SELECT record FROM brindlax_context_history
    WHERE owner_id = $1 AND feed_id = $2 AND sequence = $3)sql";
constexpr std::string_view kByMessageId = R"sql(
    SELECT record FROM brindlax_context_history
    WHERE owner_id = $1 AND feed_id = $2 AND message_id = $3)sql";
constexpr std::string_view kHolds = R"sql(
    SELECT 1 FROM brindlax_context_history
    WHERE owner_id = $1 AND feed_id = $2 AND record_id = $3 LIMIT 1)sql";
constexpr std::string_view kWindow = R"sql(
    SELECT record FROM brindlax_context_history
    WHERE owner_id = $1 AND feed_id = $2 AND sequence BETWEEN $3 AND $4 ORDER BY sequence)sql";
constexpr std::string_view kWindowIds = R"sql(
    SELECT record_id FROM brindlax_context_history
    WHERE owner_id = $1 AND feed_id = $2 AND sequence BETWEEN $3 AND $4 ORDER BY sequence)sql";
// The value changes for this connection when another connection commits, not for its own commits.
constexpr std::string_view kWritesElsewhere = "PRAGMA data_version";
// Plain INSERT: the primary key and UNIQUE message id make a duplicate sequence or message id fail
// instead of overwriting.
constexpr std::string_view kAppend = R"sql(
    INSERT INTO brindlax_context_history
        (owner_id, feed_id, sequence, record_id, message_id, record)
    VALUES ($1, $2, $3, $4, $5, $6))sql";
constexpr std::string_view kHasArtifact = R"sql(
    SELECT 1 FROM brindlax_context_artifacts WHERE owner_id = $1 AND artifact_id = $2)sql";
constexpr std::string_view kGetArtifact = R"sql(
    SELECT artifact FROM brindlax_context_artifacts WHERE owner_id = $1 AND artifact_id = $2)sql";
// Reached only after kHasArtifact finds no row for the id.
constexpr std::string_view kPutArtifact = R"sql(
    INSERT INTO brindlax_context_artifacts (owner_id, artifact_id, artifact)
    VALUES ($1, $2, $3))sql";

// Reports every stored item that fails to read or check as runtime_error, naming the item.
[[noreturn]] void unreadable(const std::string& what, const std::string& problem) {
    throw std::runtime_error("SQLite context store: " + what + " cannot be read: " + problem);
}

// Sequences are below 2^63 in practice: each is its feed's head plus one.
std::int64_t stored_sequence(std::uint64_t sequence) {
    // SQLite integers are signed 64-bit, so 2^63 = 9223372036854775808 is refused with
    // invalid_argument instead of turning negative.
    if (sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("history sequence " + std::to_string(sequence) +
                                    " is beyond what the SQLite context store can keep");
    }
    return static_cast<std::int64_t>(sequence);
}

const std::string& only_text(const SqlRow& row, const std::string& what) {
    // An empty row and a NULL column both count as missing text.
    if (row.empty() || !row[0]) unreadable(what, "its text is missing");
    return *row[0];
}

ContextArtifact read_artifact(const SqlRow& row, std::string_view artifact_id) {
    const std::string what = "the stored artifact " + std::string(artifact_id);
    try {
        ContextArtifact artifact = ContextArtifact::parse(only_text(row, what));
        // A row is not accepted for an id other than the one it holds.
        if (artifact.id() != artifact_id) unreadable(what, "it holds another artifact");
        return artifact;
    } catch (const std::invalid_argument& error) {
        unreadable(what, error.what());
    }
}

// Lets `verified` know what other connections committed to the database so far.
void note_outside_writes(Session& session, sqlite::VerifiedFeeds& verified) {
    verified.note_writes(sqlite::integer_column(session.run(kWritesElsewhere, {}).at(0), 0),
                         ::getpid());
}

}  // namespace

// Reads go through the records' canonical text, so every record read is checked; what was read
// of the feed is kept (verified_history.hpp), so a window that reaches past it reads only the
// rows it lacks. A snapshot of a window apart from what was read reads the ids its digest covers,
// which hydration checks the records against.
class SQLiteContextStore::Feed final : public history_rules::FeedHistory {
  public:
    // Holds references only, so session, feed, archive and verified must outlive the Feed; each
    // public call builds and drops it within one database call.
    Feed(Session& session, const ContextStoreFeed& feed,
         const std::shared_ptr<qarn::NativeArchive>& archive, sqlite::VerifiedFeeds& verified)
        : session_(session), feed_(feed), archive_(archive), verified_(verified) {}

    ContextStoreHead head() override {
        const auto rows = session_.run(kHead, {feed_.owner_id, feed_.feed_id});
        // An empty feed gives a default head.
        if (rows.empty()) return {};
        const std::int64_t sequence = sqlite::integer_column(rows[0], 0);
        // A stored head must have a positive sequence and a record id.
        if (sequence <= 0 || !rows[0][1]) unreadable(feed_what(), "its head is unreadable");
        return {static_cast<std::uint64_t>(sequence), *rows[0][1]};
    }

    std::optional<RuntimeHistoryRecord> at(std::uint64_t sequence) override {
        const auto rows =
            session_.run(kAt, {feed_.owner_id, feed_.feed_id, stored_sequence(sequence)});
        // A missing row gives nullopt; a present one must parse to this feed and exactly this
        // sequence.
        if (rows.empty()) return std::nullopt;
        return read_record(rows[0], sequence);
    }

    std::optional<RuntimeHistoryRecord> by_message_id(std::string_view message_id) override {
        const auto rows = session_.run(kByMessageId, {feed_.owner_id, feed_.feed_id, message_id});
        if (rows.empty()) return std::nullopt;
        // No sequence is known here, so read_record checks only the feed; the message id is
        // compared next.
        RuntimeHistoryRecord record = read_record(rows[0], std::nullopt);
        if (record.message_id() != message_id)
            unreadable(feed_what(), "a record holds another message id");
        return record;
    }

    bool holds(std::string_view record_id) override {
        // Only checks that a row carries the id; the record is neither read nor verified.
        return !session_.run(kHolds, {feed_.owner_id, feed_.feed_id, record_id}).empty();
    }

    std::vector<RuntimeHistoryRecord> records(std::uint64_t from_sequence,
                                              std::uint64_t through_sequence) override {
        VerifiedRun& run = verified_run();
        // Extends or replaces the kept run to cover the window, then answers from it.
        read_into(run, from_sequence, through_sequence);
        return run.records(from_sequence, through_sequence);
    }

    // A window apart from what was read: the id column alone, a snapshot parses no record.
    std::vector<std::string> record_ids(std::uint64_t from_sequence,
                                        std::uint64_t through_sequence) override {
        VerifiedRun& run = verified_run();
        // An overlapping window is read into the run, so the ids come from records that were
        // parsed and checked.
        if (run.touches(from_sequence, through_sequence)) {
            read_into(run, from_sequence, through_sequence);
            return run.record_ids(from_sequence, through_sequence);
        }
        // Otherwise only the id column is fetched, nothing is parsed, and the run stays as it was.
        auto rows = window_rows(kWindowIds, from_sequence, through_sequence);
        std::vector<std::string> ids;
        ids.reserve(rows.size());
        for (SqlRow& row : rows) {
            if (row.empty() || !row[0]) unreadable(feed_what(), "a record id is missing");
            ids.push_back(std::move(*row[0]));
        }
        return ids;
    }

    std::string window_digest(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                              std::uint64_t through_sequence) override {
        VerifiedRun& run = verified_run();
        // A window apart from the run takes FeedHistory's digest, so the run is neither extended
        // nor replaced.
        if (!run.touches(from_sequence, through_sequence))
            return FeedHistory::window_digest(feed, from_sequence, through_sequence);
        read_into(run, from_sequence, through_sequence);
        return run.window_digest(feed, from_sequence, through_sequence);
    }

    void append(const RuntimeHistoryRecord& record) override {
        // Stores the canonical text, the same form read_record later parses; the kept run is not
        // extended here, so a later read fetches the new row.
        const std::string text = record.serialize_canonical(archive_, feed_.owner_id);
        session_.run(kAppend, {feed_.owner_id, feed_.feed_id, stored_sequence(record.sequence()),
                               record.id(), record.message_id(), text});
    }

  private:
    // What was read of the feed, once found unchanged when another connection wrote meanwhile.
    VerifiedRun& verified_run() {
        // Worked out once per Feed; later calls reuse the pointer.
        if (run_ != nullptr) return *run_;
        note_outside_writes(session_, verified_);
        auto [entry, compare] = verified_.entry(feed_);
        if (compare) {
            // A run whose rows no longer match is dropped, so reads start over from the table.
            if (!still_stored(entry.run)) entry.run = VerifiedRun{};
            verified_.compared(entry);
        }
        run_ = &entry.run;
        return *run_;
    }

    // Whether the rows hold the texts the run was read from.
    bool still_stored(const VerifiedRun& run) {
        // An empty run has nothing to compare.
        if (run.empty()) return true;
        const auto rows =
            session_.run(kWindow, {feed_.owner_id, feed_.feed_id, stored_sequence(run.first()),
                                   stored_sequence(run.last())});
        // Rows first through last must match the kept texts in count and byte for byte; a NULL
        // column never equals a text.
        return rows.size() == run.texts().size() &&
               std::equal(rows.begin(), rows.end(), run.texts().begin(),
                          [](const SqlRow& row, const std::string& text) {
                              return !row.empty() && row[0] == text;
                          });
    }

    // Reads what the run lacks of the window; a window apart from the run takes its place.
    void read_into(VerifiedRun& run, std::uint64_t from_sequence, std::uint64_t through_sequence) {
        if (!run.touches(from_sequence, through_sequence)) {
            // restart drops the old run: with a run of 5..9, a window of 20..25 leaves only
            // 20..25.
            run.restart(from_sequence, read_window(from_sequence, through_sequence));
            return;
        }
        // With a run of 5..9 and a window of 3..12, rows 3..4 are prepended and 10..12 appended,
        // so only five rows are read.
        if (from_sequence < run.first()) run.prepend(read_window(from_sequence, run.first() - 1));
        if (through_sequence > run.last())
            run.append(read_window(run.last() + 1, through_sequence));
    }

    std::vector<ReadRecord> read_window(std::uint64_t from_sequence,
                                        std::uint64_t through_sequence) {
        auto rows = window_rows(kWindow, from_sequence, through_sequence);
        std::vector<ReadRecord> read;
        read.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Row i must be record from_sequence + i: the query orders by sequence and window_rows
            // has checked the count.
            RuntimeHistoryRecord record = read_record(rows[i], from_sequence + i);
            // The text moves in only after parsing; still_stored later compares against it.
            read.push_back(ReadRecord{std::move(record), std::move(*rows[i][0])});
        }
        return read;
    }

    // The rows `statement` selects of the window, one for each of its records.
    std::vector<SqlRow> window_rows(std::string_view statement, std::uint64_t from_sequence,
                                    std::uint64_t through_sequence) {
        auto rows =
            session_.run(statement, {feed_.owner_id, feed_.feed_id, stored_sequence(from_sequence),
                                     stored_sequence(through_sequence)});
        // Sequences are unique per feed, so 4 through 7 needs exactly 4 rows; fewer means a gap.
        if (rows.size() != through_sequence - from_sequence + 1) {
            unreadable(feed_what(), "records are missing from its history");
        }
        return rows;
    }

    std::string feed_what() const {
        return "the history of feed '" + feed_.feed_id + "' of owner '" + feed_.owner_id + "'";
    }

    RuntimeHistoryRecord read_record(const SqlRow& row, std::optional<std::uint64_t> sequence) {
        try {
            // Parse failures become runtime_error through the catch below.
            RuntimeHistoryRecord record =
                RuntimeHistoryRecord::parse(only_text(row, feed_what()), archive_, feed_.owner_id);
            // A record naming another feed, or another sequence when one is given, is refused;
            // nullopt skips the sequence check.
            if (record.feed_id() != feed_.feed_id || (sequence && record.sequence() != *sequence)) {
                unreadable(feed_what(), "a record stands in another place");
            }
            return record;
        } catch (const std::invalid_argument& error) {
            unreadable(feed_what(), error.what());
        }
    }

    Session& session_;
    const ContextStoreFeed& feed_;
    // A reference to the store's shared_ptr, so building a Feed takes no reference count.
    const std::shared_ptr<qarn::NativeArchive>& archive_;
    sqlite::VerifiedFeeds& verified_;
    VerifiedRun* run_ = nullptr;  // this feed's, once checked
};

SQLiteContextStore::SQLiteContextStore(std::string database_path,
                                       std::shared_ptr<qarn::NativeArchive> archive)
    : database_(
          std::make_unique<sqlite::Database>(std::move(database_path), "SQLite context", kSchema)),
      archive_(std::move(archive)),
      verified_(std::make_unique<sqlite::VerifiedFeeds>()) {}

SQLiteContextStore::~SQLiteContextStore() = default;

ContextStoreAppendResult SQLiteContextStore::append_history(
    const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
    std::optional<std::string> expected_head_id) {
    // The feed is checked before any database work, so a bad feed throws without opening a write.
    history_rules::check_feed(feed);
    return database_->write([&](Session& session) {
        Feed history(session, feed, archive_, *verified_);
        // The Feed lives only inside this write, so its reads and the append share one
        // transaction.
        return history_rules::append(history, feed, record, expected_head_id);
    });
}

// One transaction: the records land together, or none of them does.
ContextStoreAppendResult SQLiteContextStore::append_history_records(
    const ContextStoreFeed& feed, const std::vector<RuntimeHistoryRecord>& records,
    std::optional<std::string> expected_head_id) {
    history_rules::check_feed(feed);
    return database_->write([&](Session& session) {
        Feed history(session, feed, archive_, *verified_);
        return history_rules::append_all(history, feed, records, expected_head_id);
    });
}

std::uint64_t SQLiteContextStore::outside_write_count() {
    return database_->read([&](Session& session) {
        // The current data_version reaches verified_ before writes_seen is read.
        note_outside_writes(session, *verified_);
        return verified_->writes_seen();
    });
}

ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) {
    history_rules::check_feed(feed);
    // head queries the table directly and does not use verified_.
    return database_->read(
        [&](Session& session) { return Feed(session, feed, archive_, *verified_).head(); });
}

std::optional<RuntimeHistoryRecord> SQLiteContextStore::history_record_by_message_id(
    const ContextStoreFeed& feed, std::string_view message_id) {
    history_rules::check_feed(feed);
    return database_->read([&](Session& session) {
        // Queries by message id directly; verified_ is not used.
        return Feed(session, feed, archive_, *verified_).by_message_id(message_id);
    });
}

// History only grows, so a window up to a head once read stays as it was: reading a window needs
// no transaction.
ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed,
                                                         std::uint64_t from_sequence,
                                                         std::uint64_t through_sequence) {
    history_rules::check_feed(feed);
    return database_->read([&](Session& session) {
        Feed history(session, feed, archive_, *verified_);
        return history_rules::snapshot(history, feed, from_sequence, through_sequence);
    });
}

std::string SQLiteContextStore::hydrate_history(const ContextHistoryRange& range) {
    // The records are hydrated first, then turned into text by history_rules.
    return history_rules::hydrated_text(hydrate_records(range));
}

std::vector<RuntimeHistoryRecord> SQLiteContextStore::hydrate_records(
    const ContextHistoryRange& range) {
    // The feed is taken from the range itself, so a range hydrates only from the owner and feed it
    // names.
    const ContextStoreFeed feed{range.owner_id, range.feed_id};
    history_rules::check_feed(feed);
    return database_->read([&](Session& session) {
        Feed history(session, feed, archive_, *verified_);
        return history_rules::hydrate(history, range);
    });
}

ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id,
                                                          const ContextArtifact& artifact) {
    history_rules::check_owner(owner_id);
    return database_->write([&](Session& session) {
        // An id already stored for the owner ends the call with AlreadyPresent, with no content
        // compared and nothing written.
        if (!session.run(kHasArtifact, {owner_id, artifact.id()}).empty()) {
            return ContextArtifactPutResult::AlreadyPresent;
        }
        // Only an artifact that history_rules ties to a source feed is checked against that feed's
        // history; a mismatch returns Conflict and stores nothing.
        if (const auto feed = history_rules::source_feed(owner_id, artifact)) {
            Feed source(session, *feed, archive_, *verified_);
            if (!history_rules::source_matches(source, *feed, artifact)) {
                return ContextArtifactPutResult::Conflict;
            }
        }
        const std::string text = artifact.serialize_canonical();
        session.run(kPutArtifact, {owner_id, artifact.id(), text});
        return ContextArtifactPutResult::Stored;
    });
}

std::optional<ContextArtifact> SQLiteContextStore::get_artifact(std::string_view owner_id,
                                                                std::string_view artifact_id) {
    history_rules::check_owner(owner_id);
    // The read ends before parsing; read_artifact then checks the row outside it.
    const auto rows = database_->read([&](Session& session) {
        return session.run(kGetArtifact, {owner_id, artifact_id});
    });
    if (rows.empty()) return std::nullopt;
    return read_artifact(rows[0], artifact_id);
}

}  // namespace brindlax
