#include "brindlax/sqlite/sqlite_context_store.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "brindlax/context/history_rules.hpp"
#include "qarn/native_archive.hpp"
#include "sqlite_database.hpp"

namespace brindlax {
namespace {

using sqlite::Session;
using sqlite::SqlRow;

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
constexpr std::string_view kAppend = R"sql(
    INSERT INTO brindlax_context_history
        (owner_id, feed_id, sequence, record_id, message_id, record)
    VALUES ($1, $2, $3, $4, $5, $6))sql";
constexpr std::string_view kHasArtifact = R"sql(
    SELECT 1 FROM brindlax_context_artifacts WHERE owner_id = $1 AND artifact_id = $2)sql";
constexpr std::string_view kGetArtifact = R"sql(
    SELECT artifact FROM brindlax_context_artifacts WHERE owner_id = $1 AND artifact_id = $2)sql";
constexpr std::string_view kPutArtifact = R"sql(
    INSERT INTO brindlax_context_artifacts (owner_id, artifact_id, artifact)
    VALUES ($1, $2, $3))sql";

[[noreturn]] void unreadable(const std::string& what, const std::string& problem) {
    throw std::runtime_error("SQLite context store: " + what + " cannot be read: " + problem);
}

// Sequences are below 2^63 in practice: each is its feed's head plus one.
std::int64_t stored_sequence(std::uint64_t sequence) {
    if (sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("history sequence " + std::to_string(sequence) +
                                    " is beyond what the SQLite context store can keep");
    }
    return static_cast<std::int64_t>(sequence);
}

const std::string& only_text(const SqlRow& row, const std::string& what) {
    if (row.empty() || !row[0]) unreadable(what, "its text is missing");
    return *row[0];
}

ContextArtifact read_artifact(const SqlRow& row, std::string_view artifact_id) {
    const std::string what = "the stored artifact " + std::string(artifact_id);
    try {
        ContextArtifact artifact = ContextArtifact::parse(only_text(row, what));
        if (artifact.id() != artifact_id) unreadable(what, "it holds another artifact");
        return artifact;
    } catch (const std::invalid_argument& error) {
        unreadable(what, error.what());
    }
}

}  // namespace

// Reads go through the records' canonical text, so every record read is checked again; a
// snapshot reads the ids its digest covers, which hydration checks the records against.
class SQLiteContextStore::Feed final : public history_rules::FeedHistory {
  public:
    Feed(Session& session, const ContextStoreFeed& feed,
         const std::shared_ptr<qarn::NativeArchive>& archive)
        : session_(session), feed_(feed), archive_(archive) {}

    ContextStoreHead head() override {
        const auto rows = session_.run(kHead, {feed_.owner_id, feed_.feed_id});
        if (rows.empty()) return {};
        const std::int64_t sequence = sqlite::integer_column(rows[0], 0);
        if (sequence <= 0 || !rows[0][1]) unreadable(feed_what(), "its head is unreadable");
        return {static_cast<std::uint64_t>(sequence), *rows[0][1]};
    }

    std::optional<RuntimeHistoryRecord> at(std::uint64_t sequence) override {
        const auto rows =
            session_.run(kAt, {feed_.owner_id, feed_.feed_id, stored_sequence(sequence)});
        if (rows.empty()) return std::nullopt;
        return read_record(rows[0], sequence);
    }

    std::optional<RuntimeHistoryRecord> by_message_id(std::string_view message_id) override {
        const auto rows = session_.run(kByMessageId, {feed_.owner_id, feed_.feed_id, message_id});
        if (rows.empty()) return std::nullopt;
        RuntimeHistoryRecord record = read_record(rows[0], std::nullopt);
        if (record.message_id() != message_id)
            unreadable(feed_what(), "a record holds another message id");
        return record;
    }

    bool holds(std::string_view record_id) override {
        return !session_.run(kHolds, {feed_.owner_id, feed_.feed_id, record_id}).empty();
    }

    std::vector<RuntimeHistoryRecord> records(std::uint64_t from_sequence,
                                              std::uint64_t through_sequence) override {
        const auto rows =
            session_.run(kWindow, {feed_.owner_id, feed_.feed_id, stored_sequence(from_sequence),
                                   stored_sequence(through_sequence)});
        if (rows.size() != through_sequence - from_sequence + 1) {
            unreadable(feed_what(), "records are missing from its history");
        }
        std::vector<RuntimeHistoryRecord> records;
        records.reserve(rows.size());
        for (std::uint64_t sequence = from_sequence; const SqlRow& row : rows) {
            records.push_back(read_record(row, sequence++));
        }
        return records;
    }

    // The id column alone: a snapshot parses no record. Hydrating a window reads and checks its
    // records against the ids the snapshot's digest covers.
    std::vector<std::string> record_ids(std::uint64_t from_sequence,
                                        std::uint64_t through_sequence) override {
        auto rows =
            session_.run(kWindowIds, {feed_.owner_id, feed_.feed_id, stored_sequence(from_sequence),
                                      stored_sequence(through_sequence)});
        if (rows.size() != through_sequence - from_sequence + 1) {
            unreadable(feed_what(), "records are missing from its history");
        }
        std::vector<std::string> ids;
        ids.reserve(rows.size());
        for (SqlRow& row : rows) {
            if (row.empty() || !row[0]) unreadable(feed_what(), "a record id is missing");
            ids.push_back(std::move(*row[0]));
        }
        return ids;
    }

    void append(const RuntimeHistoryRecord& record) override {
        const std::string text = record.serialize_canonical(archive_, feed_.owner_id);
        session_.run(kAppend, {feed_.owner_id, feed_.feed_id, stored_sequence(record.sequence()),
                               record.id(), record.message_id(), text});
    }

  private:
    std::string feed_what() const {
        return "the history of feed '" + feed_.feed_id + "' of owner '" + feed_.owner_id + "'";
    }

    RuntimeHistoryRecord read_record(const SqlRow& row, std::optional<std::uint64_t> sequence) {
        try {
            RuntimeHistoryRecord record =
                RuntimeHistoryRecord::parse(only_text(row, feed_what()), archive_, feed_.owner_id);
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
    const std::shared_ptr<qarn::NativeArchive>& archive_;
};

SQLiteContextStore::SQLiteContextStore(std::string database_path,
                                       std::shared_ptr<qarn::NativeArchive> archive)
    : database_(
          std::make_unique<sqlite::Database>(std::move(database_path), "SQLite context", kSchema)),
      archive_(std::move(archive)) {}

SQLiteContextStore::~SQLiteContextStore() = default;

ContextStoreAppendResult SQLiteContextStore::append_history(
    const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
    std::optional<std::string> expected_head_id) {
    history_rules::check_feed(feed);
    return database_->write([&](Session& session) {
        Feed history(session, feed, archive_);
        return history_rules::append(history, feed, record, expected_head_id);
    });
}

ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) {
    history_rules::check_feed(feed);
    return database_->read([&](Session& session) { return Feed(session, feed, archive_).head(); });
}

std::optional<RuntimeHistoryRecord> SQLiteContextStore::history_record_by_message_id(
    const ContextStoreFeed& feed, std::string_view message_id) {
    history_rules::check_feed(feed);
    return database_->read(
        [&](Session& session) { return Feed(session, feed, archive_).by_message_id(message_id); });
}

// History only grows, so a window up to a head once read stays as it was: reading a window needs
// no transaction.
ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed,
                                                         std::uint64_t from_sequence,
                                                         std::uint64_t through_sequence) {
    history_rules::check_feed(feed);
    return database_->read([&](Session& session) {
        Feed history(session, feed, archive_);
        return history_rules::snapshot(history, feed, from_sequence, through_sequence);
    });
}

std::string SQLiteContextStore::hydrate_history(const ContextHistoryRange& range) {
    return history_rules::hydrated_text(hydrate_records(range));
}

std::vector<RuntimeHistoryRecord> SQLiteContextStore::hydrate_records(
    const ContextHistoryRange& range) {
    const ContextStoreFeed feed{range.owner_id, range.feed_id};
    history_rules::check_feed(feed);
    return database_->read([&](Session& session) {
        Feed history(session, feed, archive_);
        return history_rules::hydrate(history, range);
    });
}

ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id,
                                                          const ContextArtifact& artifact) {
    history_rules::check_owner(owner_id);
    return database_->write([&](Session& session) {
        if (!session.run(kHasArtifact, {owner_id, artifact.id()}).empty()) {
            return ContextArtifactPutResult::AlreadyPresent;
        }
        if (const auto feed = history_rules::source_feed(owner_id, artifact)) {
            Feed source(session, *feed, archive_);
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
    const auto rows = database_->read([&](Session& session) {
        return session.run(kGetArtifact, {owner_id, artifact_id});
    });
    if (rows.empty()) return std::nullopt;
    return read_artifact(rows[0], artifact_id);
}

}  // namespace brindlax
