#include "brindlax/graph/checkpoint_sql.hpp"

#include <map>
#include <stdexcept>

#include "brindlax/graph/checkpoint_storage.hpp"

namespace brindlax::graph::sql {
namespace {

using storage::require_storable_text;
using storage::StoredCheckpoint;
using storage::StoredWrite;

constexpr std::string_view kUpsertCheckpoint = R"sql(
    INSERT INTO brindlax_checkpoints (id, thread_id, parent_id, current_node, next_nodes,
        interrupt_phase, barrier_state, channel_versions, metadata, channel_values, step,
        timestamp, schema_version)
    VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
    ON CONFLICT (id) DO UPDATE SET thread_id = excluded.thread_id,
        parent_id = excluded.parent_id, current_node = excluded.current_node,
        next_nodes = excluded.next_nodes, interrupt_phase = excluded.interrupt_phase,
        barrier_state = excluded.barrier_state, channel_versions = excluded.channel_versions,
        metadata = excluded.metadata, channel_values = excluded.channel_values,
        step = excluded.step, timestamp = excluded.timestamp,
        schema_version = excluded.schema_version)sql";

constexpr std::string_view kDropChannelReferences = R"sql(
    DELETE FROM brindlax_checkpoint_blobs WHERE checkpoint_id = $1 RETURNING blob_hash)sql";

constexpr std::string_view kInsertChannelReference = R"sql(
    INSERT INTO brindlax_checkpoint_blobs (checkpoint_id, channel, blob_hash)
    VALUES ($1, $2, $3))sql";

constexpr std::string_view kAddBlobReferences = R"sql(
    INSERT INTO brindlax_blobs (hash, value, refs) VALUES ($1, $2, $3)
    ON CONFLICT (hash) DO UPDATE SET refs = brindlax_blobs.refs + excluded.refs)sql";

constexpr std::string_view kDropBlobReferences = R"sql(
    UPDATE brindlax_blobs SET refs = refs - $2 WHERE hash = $1)sql";

constexpr std::string_view kDeleteUnusedBlob = R"sql(
    DELETE FROM brindlax_blobs WHERE hash = $1 AND refs <= 0)sql";

// A checkpoint's columns, then one channel per row (none when the values are not blobs).
constexpr std::string_view kSelectCheckpoints = R"sql(
    SELECT c.id, c.thread_id, c.parent_id, c.current_node, c.next_nodes, c.interrupt_phase,
        c.barrier_state, c.channel_versions, c.metadata, c.channel_values, c.step, c.timestamp,
        c.schema_version, r.channel, b.value
    FROM brindlax_checkpoints c
    LEFT JOIN brindlax_checkpoint_blobs r ON r.checkpoint_id = c.id
    LEFT JOIN brindlax_blobs b ON b.hash = r.blob_hash
)sql";

constexpr std::string_view kById = "WHERE c.id = $1 ORDER BY r.channel";

constexpr std::string_view kNewestOfThread = R"sql(
    WHERE c.id IN (
        SELECT id FROM brindlax_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2)
    ORDER BY c.seq DESC, r.channel)sql";

constexpr std::string_view kDeleteThreadCheckpoints = R"sql(
    DELETE FROM brindlax_checkpoints WHERE thread_id = $1 RETURNING id)sql";

constexpr std::string_view kUpsertWrite = R"sql(
    INSERT INTO brindlax_writes (thread_id, checkpoint_id, task_id, task_path, node_name, writes,
        command, sends, step, timestamp)
    VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
    ON CONFLICT (thread_id, checkpoint_id, task_id) DO UPDATE SET
        task_path = excluded.task_path, node_name = excluded.node_name,
        writes = excluded.writes, command = excluded.command, sends = excluded.sends,
        step = excluded.step, timestamp = excluded.timestamp)sql";

constexpr std::string_view kSelectWrites = R"sql(
    SELECT task_id, task_path, node_name, writes, command, sends, step, timestamp
    FROM brindlax_writes WHERE thread_id = $1 AND checkpoint_id = $2 ORDER BY seq)sql";

constexpr std::string_view kDeleteWrites = R"sql(
    DELETE FROM brindlax_writes WHERE thread_id = $1 AND checkpoint_id = $2)sql";

constexpr std::string_view kDeleteThreadWrites = R"sql(
    DELETE FROM brindlax_writes WHERE thread_id = $1)sql";

constexpr std::string_view kCountBlobs = "SELECT COUNT(*) FROM brindlax_blobs";

[[noreturn]] void throw_damaged(std::string_view what) {
    throw std::runtime_error("A stored checkpoint record is damaged: " + std::string(what) +
                             " is missing or malformed");
}

const std::string& text_column(const SqlRow& row, std::size_t column, std::string_view what) {
    if (column >= row.size() || !row[column]) throw_damaged(what);
    return *row[column];
}

std::int64_t integer_column(const SqlRow& row, std::size_t column, std::string_view what) {
    const std::string& text = text_column(row, column, what);
    std::size_t used = 0;
    std::int64_t value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::logic_error&) {
        throw_damaged(what);
    }
    if (used != text.size()) throw_damaged(what);
    return value;
}

// Blob reference changes per hash. Applying them in hash order makes every transaction lock
// blob rows in the same order, so concurrent saves and deletes cannot deadlock on them.
class BlobReferenceChanges {
  public:
    void add(const storage::ChannelBlob& blob) {
        auto& change = changes_[blob.hash];
        ++change.delta;
        change.value = &blob.value;
    }
    void drop(const std::string& hash) { --changes_[hash].delta; }

    void apply(SqlSession& session) const {
        for (const auto& [hash, change] : changes_) {
            if (change.delta > 0) {
                session.defer(kAddBlobReferences, {hash, *change.value, change.delta});
            } else if (change.delta < 0) {
                session.defer(kDropBlobReferences, {hash, -change.delta});
                session.defer(kDeleteUnusedBlob, {hash});
            }
        }
    }

  private:
    struct Change {
        std::int64_t delta = 0;
        const std::string* value = nullptr;  // set whenever the value gains references
    };
    std::map<std::string, Change> changes_;
};

void upsert_checkpoint_row(SqlSession& session, const StoredCheckpoint& stored) {
    const SqlParam channel_values = stored.channel_values
                                        ? SqlParam(std::string_view(*stored.channel_values))
                                        : SqlParam(nullptr);
    session.defer(kUpsertCheckpoint,
                  {stored.id, stored.thread_id, stored.parent_id, stored.current_node,
                   stored.next_nodes, std::int64_t{stored.interrupt_phase}, stored.barrier_state,
                   stored.channel_versions, stored.metadata, channel_values, stored.step,
                   stored.timestamp, std::int64_t{stored.schema_version}});
}

// Groups the joined rows of kSelectCheckpoints, which arrive one checkpoint after another.
std::vector<Checkpoint> decode_checkpoint_rows(const std::vector<SqlRow>& rows) {
    std::vector<Checkpoint> checkpoints;
    std::size_t row = 0;
    while (row < rows.size()) {
        const SqlRow& first = rows[row];
        StoredCheckpoint stored;
        stored.id = text_column(first, 0, "id");
        stored.thread_id = text_column(first, 1, "thread_id");
        stored.parent_id = text_column(first, 2, "parent_id");
        stored.current_node = text_column(first, 3, "current_node");
        stored.next_nodes = text_column(first, 4, "next_nodes");
        stored.interrupt_phase =
            static_cast<std::int32_t>(integer_column(first, 5, "interrupt_phase"));
        stored.barrier_state = text_column(first, 6, "barrier_state");
        stored.channel_versions = text_column(first, 7, "channel_versions");
        stored.metadata = text_column(first, 8, "metadata");
        stored.channel_values = first[9];
        stored.step = integer_column(first, 10, "step");
        stored.timestamp = integer_column(first, 11, "timestamp");
        stored.schema_version =
            static_cast<std::uint32_t>(integer_column(first, 12, "schema_version"));
        for (; row < rows.size() && rows[row][0] == first[0]; ++row) {
            if (!rows[row][13]) continue;  // no blobs: the left join found no channel
            stored.channels.push_back(
                {*rows[row][13], {}, text_column(rows[row], 14, "a channel value blob")});
        }
        checkpoints.push_back(storage::decode_checkpoint(stored));
    }
    return checkpoints;
}

std::string select_checkpoints(std::string_view condition) {
    return std::string(kSelectCheckpoints) + std::string(condition);
}

}  // namespace

void save(SqlSession& session, const Checkpoint& checkpoint) {
    const StoredCheckpoint stored = storage::encode_checkpoint(checkpoint);
    upsert_checkpoint_row(session,
                          stored);  // first: its row lock orders concurrent saves of one id
    BlobReferenceChanges changes;
    for (const auto& row : session.run(kDropChannelReferences, {stored.id})) {
        changes.drop(text_column(row, 0, "blob_hash"));
    }
    for (const auto& channel : stored.channels) {
        session.defer(kInsertChannelReference, {stored.id, channel.channel, channel.hash});
        changes.add(channel);
    }
    changes.apply(session);
}

void delete_thread(SqlSession& session, const std::string& thread_id) {
    require_storable_text(thread_id, "thread_id");
    BlobReferenceChanges changes;
    for (const auto& checkpoint : session.run(kDeleteThreadCheckpoints, {thread_id})) {
        const std::string& id = text_column(checkpoint, 0, "id");
        for (const auto& row : session.run(kDropChannelReferences, {id})) {
            changes.drop(text_column(row, 0, "blob_hash"));
        }
    }
    session.defer(kDeleteThreadWrites, {thread_id});
    changes.apply(session);
}

void put_writes(SqlSession& session, const std::string& thread_id, const std::string& checkpoint_id,
                const PendingWrite& write) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(checkpoint_id, "checkpoint_id");
    const StoredWrite stored = storage::encode_write(write);
    session.defer(kUpsertWrite,
                  {thread_id, checkpoint_id, stored.task_id, stored.task_path, stored.node_name,
                   stored.writes, stored.command, stored.sends, stored.step, stored.timestamp});
}

void clear_writes(SqlSession& session, const std::string& thread_id,
                  const std::string& checkpoint_id) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(checkpoint_id, "checkpoint_id");
    session.defer(kDeleteWrites, {thread_id, checkpoint_id});
}

std::optional<Checkpoint> load_by_id(SqlSession& session, const std::string& checkpoint_id) {
    require_storable_text(checkpoint_id, "checkpoint_id");
    auto found = decode_checkpoint_rows(session.run(select_checkpoints(kById), {checkpoint_id}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<Checkpoint> list(SqlSession& session, const std::string& thread_id,
                             std::int32_t limit) {
    require_storable_text(thread_id, "thread_id");
    storage::require_list_limit(limit);
    return decode_checkpoint_rows(
        session.run(select_checkpoints(kNewestOfThread), {thread_id, std::int64_t{limit}}));
}

std::vector<PendingWrite> get_writes(SqlSession& session, const std::string& thread_id,
                                     const std::string& checkpoint_id) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(checkpoint_id, "checkpoint_id");
    std::vector<PendingWrite> writes;
    for (const auto& row : session.run(kSelectWrites, {thread_id, checkpoint_id})) {
        StoredWrite stored{text_column(row, 0, "task_id"),   text_column(row, 1, "task_path"),
                           text_column(row, 2, "node_name"), text_column(row, 3, "writes"),
                           text_column(row, 4, "command"),   text_column(row, 5, "sends"),
                           integer_column(row, 6, "step"),   integer_column(row, 7, "timestamp")};
        writes.push_back(storage::decode_write(stored));
    }
    return writes;
}

std::size_t blob_count(SqlSession& session) {
    const auto rows = session.run(kCountBlobs, {});
    if (rows.empty()) throw_damaged("the blob count");
    return static_cast<std::size_t>(integer_column(rows.front(), 0, "the blob count"));
}

}  // namespace brindlax::graph::sql
