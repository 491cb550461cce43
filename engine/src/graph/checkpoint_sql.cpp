#include "brindlax/graph/checkpoint_sql.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "brindlax/graph/checkpoint_storage.hpp"
#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/json_text.hpp"
#include "checkpoint_segments.hpp"

namespace brindlax::graph::sql {
namespace {

using storage::ArraySegments;
using storage::require_storable_text;
using storage::SegmentRef;
using storage::SegmentTier;
using storage::StoredChannel;
using storage::StoredCheckpoint;
using storage::StoredWrite;

// The longest value (JSON text, in bytes) that a save in one batch keeps in the checkpoint's row.
constexpr std::size_t kLongestValueInRow = 1024;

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

// A segment gaining its first references, or more of them: the refs it has after.
constexpr std::string_view kUpsertSegment = R"sql(
    INSERT INTO brindlax_segments (hash, tier, value, refs) VALUES ($1, $2, $3, $4)
    ON CONFLICT (hash) DO UPDATE SET refs = brindlax_segments.refs + excluded.refs
    RETURNING refs)sql";

// No row when the segment is not held.
constexpr std::string_view kAddSegmentReferences = R"sql(
    UPDATE brindlax_segments SET refs = refs + $2 WHERE hash = $1 RETURNING refs)sql";

// Counts a root's spine, if that root was just created (it holds only what was just added).
constexpr std::string_view kAddSpineReferenceOfNewRoot = R"sql(
    UPDATE brindlax_segments SET refs = refs + 1
    WHERE hash = $1 AND (SELECT refs FROM brindlax_segments WHERE hash = $2) = $3
    RETURNING refs)sql";

constexpr std::string_view kDropSegmentReferences = R"sql(
    UPDATE brindlax_segments SET refs = refs - $2 WHERE hash = $1)sql";

constexpr std::string_view kDeleteUnusedSegment = R"sql(
    DELETE FROM brindlax_segments WHERE hash = $1 AND refs <= 0 RETURNING value)sql";

// Statements of a save in one batch (PostgreSQL's dialect: only that store sends them). A
// segment below a root counts as created by the save when every segment on its way down from
// the root holds exactly the references the save gave it (their hashes and those counts as
// arrays; a segment stored before holds at least one more). Only then do the segments it lists
// gain a reference.

// A listed segment presumed new, sent with its text.
constexpr std::string_view kAddListedNewSegment = R"sql(
    INSERT INTO brindlax_segments (hash, tier, value, refs)
    SELECT $1::text, $2::integer, $3::text, 1
    WHERE (SELECT count(*) FROM unnest($4::text[], $5::bigint[]) AS a(hash, refs)
           JOIN brindlax_segments s ON s.hash = a.hash AND s.refs = a.refs)
        = cardinality($4::text[])
    ON CONFLICT (hash) DO UPDATE SET refs = brindlax_segments.refs + 1)sql";

// A listed segment presumed stored, sent without its text. When the database lacks it, the
// statement fails the transaction with an error that says so (a text that is no integer, made of
// a column so that it is only made when the row is): the guess was wrong.
constexpr std::string_view kAddListedStoredSegment = R"sql(
    WITH created AS (
        SELECT count(*) = cardinality($1::text[]) AS chain
        FROM unnest($1::text[], $2::bigint[]) AS a(hash, refs)
        JOIN brindlax_segments s ON s.hash = a.hash AND s.refs = a.refs),
    counted AS (
        UPDATE brindlax_segments SET refs = refs + 1
        WHERE hash = $3 AND (SELECT chain FROM created) RETURNING hash)
    SELECT ('brindlax: a segment presumed stored is missing (' || chain::text ||
            '), so the checkpoint is saved step by step')::integer
    FROM created WHERE chain AND NOT EXISTS (SELECT 1 FROM counted))sql";

// A thread's head, its row in brindlax_heads (PostgreSQL's only), holds the id of its latest
// checkpoint. Every save moves it first, in its first statement, so that the row's lock orders the
// writers of one thread: a save takes its checkpoint's seq while it holds the lock, and under READ
// COMMITTED a save that waited for the lock checks the head its predecessor committed. The head
// is found through its unique index (as an insert's conflict), however small the table was when
// the statement was planned.
//
// A save's head: for an unconditional save ($14 NULL), created or moved whatever it held; for a
// save on condition that the thread has no checkpoint ($14 ''), created, or taken over when it is
// already the new checkpoint ($1: the save's own earlier attempt, which the insert then refuses as
// an id taken); for one on condition that the latest checkpoint is $14, moved when it holds $14 or
// $1. A row created for that last kind holds no checkpoint (''), and no checkpoint follows it: the
// statement fails and takes the row with it. A writer refused returns no head, or one without $1.
constexpr std::string_view kMoveHead = R"sql(
    WITH head AS (
        INSERT INTO brindlax_heads (thread_id, latest_id)
        VALUES ($2::text, CASE WHEN $14::text <> '' THEN '' ELSE $1::text END)
        ON CONFLICT (thread_id) DO UPDATE SET latest_id = $1::text
        WHERE $14::text IS NULL OR brindlax_heads.latest_id IN ($14::text, $1::text)
        RETURNING latest_id))sql";

// A new checkpoint, inserted when its head moved. A save in one batch presumes a new checkpoint
// id: when the id is taken, the insert fails on the primary key.
constexpr std::string_view kInsertCheckpointAfterHead = R"sql(,
    saved AS (
        INSERT INTO brindlax_checkpoints (id, thread_id, parent_id, current_node, next_nodes,
            interrupt_phase, barrier_state, channel_versions, metadata, channel_values, step,
            timestamp, schema_version)
        SELECT $1::text, $2::text, $3::text, $4::text, $5::text, $6::integer, $7::text,
            $8::text, $9::text, $10::text, $11::bigint, $12::bigint, $13::bigint
        FROM head WHERE head.latest_id = $1::text RETURNING id))sql";

// The references and whole values of a checkpoint whose values are not all in its row: after the
// head and the checkpoint row, the blobs, in hash order (the order `save` locks them in: the
// statement reads `saved`, which reads `head`, before the blobs are counted).
constexpr std::string_view kInsertBlobsAfterCheckpoint = R"sql(,
    referenced AS (
        INSERT INTO brindlax_checkpoint_blobs (checkpoint_id, channel, blob_hash)
        SELECT saved.id, r.channel, r.hash
        FROM saved, unnest($15::text[], $16::text[]) AS r(channel, hash)),
    counted AS (
        INSERT INTO brindlax_blobs (hash, value, refs)
        SELECT b.hash, b.value, b.refs FROM unnest($17::text[], $18::text[], $19::bigint[])
            AS b(hash, value, refs)
        ON CONFLICT (hash) DO UPDATE SET refs = brindlax_blobs.refs + excluded.refs))sql";

// When the head did not move, no checkpoint was inserted: the statement fails, and with it the
// batch, with an error that says so (a text that is no integer, made of a count so that it is
// only made when there is no row).
std::string refused_unless_saved() {
    return "\n    SELECT ('" + std::string(kLatestMovedText) +
           " (' || count(*) || ')')::integer FROM saved HAVING count(*) = 0";
}

// The statement of a save in one batch that inserts its checkpoint, with all its values in its
// row or not.
const std::string& insert_new_checkpoint(bool self_contained) {
    static const std::string in_row =
        std::string(kMoveHead) + std::string(kInsertCheckpointAfterHead) + refused_unless_saved();
    static const std::string with_blobs =
        std::string(kMoveHead) + std::string(kInsertCheckpointAfterHead) +
        std::string(kInsertBlobsAfterCheckpoint) + refused_unless_saved();
    return self_contained ? in_row : with_blobs;
}

// Every distinct value: blobs, the values kept in checkpoint rows (an object there holds
// channels; any other JSON is a checkpoint's values that are not an object) and roots.
constexpr std::string_view kCountValuesWithInline = R"sql(
    SELECT (SELECT COUNT(*) FROM (
                SELECT value FROM brindlax_blobs
                UNION
                SELECT kept.value::text FROM brindlax_checkpoints c, json_each(
                    CASE WHEN c.channel_values LIKE '{%' THEN c.channel_values::json END) kept
            ) AS whole) +
        (SELECT COUNT(*) FROM brindlax_segments WHERE tier = 0))sql";

constexpr std::string_view kSelectSegment = "SELECT value FROM brindlax_segments WHERE hash = $1";

// A checkpoint's columns, then one channel per row (none when the values are not blobs): the
// value whole, or the root of its segments.
constexpr std::string_view kSelectCheckpoints = R"sql(
    SELECT c.id, c.thread_id, c.parent_id, c.current_node, c.next_nodes, c.interrupt_phase,
        c.barrier_state, c.channel_versions, c.metadata, c.channel_values, c.step, c.timestamp,
        c.schema_version, r.channel, r.blob_hash, b.value, p.value
    FROM brindlax_checkpoints c
    LEFT JOIN brindlax_checkpoint_blobs r ON r.checkpoint_id = c.id
    LEFT JOIN brindlax_blobs b ON b.hash = r.blob_hash
    LEFT JOIN brindlax_segments p ON p.hash = r.blob_hash AND p.tier = 0
)sql";

constexpr std::string_view kById = "WHERE c.id = $1 ORDER BY r.channel";

constexpr std::string_view kNewestOfThread = R"sql(
    WHERE c.id IN (
        SELECT id FROM brindlax_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2)
    ORDER BY c.seq DESC, r.channel)sql";

constexpr std::string_view kLatestOfThread = R"sql(
    SELECT id FROM brindlax_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1)sql";

// The id of the thread's newest checkpoint that belongs to request $2: one read of each of the
// indexes of layout 5, as the request is the turn's or a resume's.
constexpr std::string_view kNewestOfRequest = R"sql(
    SELECT id FROM (
        SELECT id, seq FROM (SELECT id, seq FROM brindlax_checkpoints
            WHERE thread_id = $1 AND request_id = $2 ORDER BY seq DESC LIMIT 1) AS turn
        UNION ALL
        SELECT id, seq FROM (SELECT id, seq FROM brindlax_checkpoints
            WHERE thread_id = $1 AND resume_request_id = $2 ORDER BY seq DESC LIMIT 1) AS resumed
    ) AS found ORDER BY seq DESC LIMIT 1)sql";

// The first statement of a PostgreSQL save made step by step: takes the thread's head (created
// empty for a thread that has none) as kMoveHead does, and returns what it holds.
constexpr std::string_view kTakeHead = R"sql(
    INSERT INTO brindlax_heads (thread_id, latest_id) VALUES ($1, '')
    ON CONFLICT (thread_id) DO UPDATE SET latest_id = brindlax_heads.latest_id
    RETURNING latest_id)sql";

// Its last: the head is the thread's newest checkpoint (saving an id again keeps its place).
constexpr std::string_view kRefreshHead = R"sql(
    INSERT INTO brindlax_heads (thread_id, latest_id)
    SELECT $1, id FROM brindlax_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1
    ON CONFLICT (thread_id) DO UPDATE SET latest_id = excluded.latest_id)sql";

// First in a PostgreSQL delete, so that a save waiting for the head finds the thread gone.
constexpr std::string_view kDeleteHead = "DELETE FROM brindlax_heads WHERE thread_id = $1";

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

// Whole values and the roots of values kept as segments: one each per distinct value.
constexpr std::string_view kCountBlobs = R"sql(
    SELECT (SELECT COUNT(*) FROM brindlax_blobs) +
        (SELECT COUNT(*) FROM brindlax_segments WHERE tier = 0))sql";

// An earlier layout is read as it is, and written in this one from now on.
constexpr std::string_view kRecordLayout = R"sql(
    INSERT INTO brindlax_layout (id, version) VALUES (1, $1)
    ON CONFLICT (id) DO UPDATE SET version = excluded.version
    WHERE brindlax_layout.version < excluded.version)sql";

constexpr std::string_view kSelectLayout = "SELECT version FROM brindlax_layout WHERE id = 1";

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

// A PostgreSQL array literal, built element by element. Each element is quoted, so any text
// stays one element whatever it holds.
class ArrayLiteral {
  public:
    void add(std::string_view element) {
        text_ += text_.size() > 1 ? ",\"" : "\"";
        for (const char c : element) {
            if (c == '"' || c == '\\') text_ += '\\';
            text_ += c;
        }
        text_ += '"';
    }
    void add(std::int64_t number) { add(std::to_string(number)); }
    std::string text() const { return text_ + '}'; }

  private:
    std::string text_ = "{";
};

// The reference changes of one write: to whole blobs, and to segments, whose own references
// change with them (a segment counts the distinct segments that list it). Changes are applied
// blobs first, then segments tier by tier from the roots down, each in hash order, so every
// transaction locks rows in the same order and concurrent saves and deletes cannot deadlock.
class ReferenceChanges {
  public:
    // A channel reference to a value gained or dropped (a dropped one may be a blob or a root).
    void add(const StoredChannel& channel) {
        auto& change = references_[channel.hash];
        ++change.delta;
        change.added = &channel;
    }
    void drop(const std::string& hash) { --references_[hash].delta; }

    void apply(SqlSession& session) {
        for (const auto& [hash, change] : references_) {
            if (change.delta > 0 && change.added->segments) {
                const ArraySegments& segments = *change.added->segments;
                change_segment(segments.root(), change.delta, &segments);
            } else if (change.delta > 0) {
                session.defer(kAddBlobReferences, {hash, change.added->value, change.delta});
            } else if (change.delta < 0) {
                session.defer(kDropBlobReferences, {hash, -change.delta});
                session.defer(kDeleteUnusedBlob, {hash});
                change_segment({hash, SegmentTier::Root, 0}, change.delta, nullptr);
            }
        }
        for (std::size_t tier = 0; tier < storage::kSegmentTiers; ++tier)
            apply_tier(session, static_cast<SegmentTier>(tier));
    }

  private:
    struct Reference {
        std::int64_t delta = 0;
        const StoredChannel* added = nullptr;  // set whenever the value gains references
    };
    // A segment's change; `source` (set whenever it gains references) makes its text.
    struct SegmentChange {
        std::int64_t delta = 0;
        SegmentRef segment;
        const ArraySegments* source = nullptr;
        std::vector<SqlRow> rows;  // what the database answered
        bool inserted = false;     // whether the answer is kUpsertSegment's
        bool missing = false;      // known not to be stored: inserted without asking
        // A root's: whether its spine was counted in the root's batch, and the answer.
        bool spine_sent = false;
        std::vector<SqlRow> spine_rows;
    };

    SegmentChange& change_segment(const SegmentRef& segment, std::int64_t delta,
                                  const ArraySegments* source) {
        auto& change = segments_[static_cast<std::size_t>(segment.tier)][segment.hash];
        change.delta += delta;
        if (source) {
            change.segment = segment;
            change.source = source;
        }
        return change;
    }

    // A step's new root comes with a spine stored already, which then only gains the root's
    // reference. When no root loses references, nothing else changes a spine in this write, so
    // the spines can be counted in the roots' batch, in spine hash order, each on condition that
    // its root was just created: a save of a long array saves a round trip.
    static void count_spines_with_roots(SqlSession& session,
                                        std::map<std::string, SegmentChange>& roots) {
        std::vector<std::pair<std::string, SegmentChange*>> spines;
        for (auto& [hash, change] : roots) {
            if (change.delta < 0) return;
            if (change.delta > 0)
                spines.emplace_back(change.source->children(change.segment).front().hash, &change);
        }
        std::sort(spines.begin(), spines.end(),
                  [](const auto& left, const auto& right) { return left.first < right.first; });
        for (auto& [spine, root] : spines) {
            session.defer_into(kAddSpineReferenceOfNewRoot,
                               {spine, root->segment.hash, root->delta}, root->spine_rows);
            root->spine_sent = true;
        }
    }

    // What a segment this write created gives the segments it lists: a reference each (a root's
    // spine may have had it in the root's batch already).
    void count_listed(const SegmentChange& created) {
        for (const auto& listed : created.source->children(created.segment)) {
            if (!created.spine_sent) {
                change_segment(listed, 1, created.source);
            } else if (created.spine_rows.empty()) {
                change_segment(listed, 1, created.source).missing = true;
            }
        }
    }

    // Gains references for a root at once with its text (a new step's root is usually new);
    // any other segment first without it, and with it only if the database lacks it. A segment
    // that the write created gives each segment it lists a reference; one that lost its last
    // reference is deleted and takes one from each segment it listed.
    void apply_tier(SqlSession& session, SegmentTier tier) {
        auto& changes = segments_[static_cast<std::size_t>(tier)];
        for (auto& [hash, change] : changes) {
            if (change.delta > 0 && tier == SegmentTier::Root) {
                insert_segment(session, change);
            } else if (change.delta > 0 && !change.missing) {
                session.defer_into(kAddSegmentReferences, {hash, change.delta}, change.rows);
            } else if (change.delta < 0) {
                session.defer(kDropSegmentReferences, {hash, -change.delta});
                session.defer_into(kDeleteUnusedSegment, {hash}, change.rows);
            }
        }
        if (tier == SegmentTier::Root) count_spines_with_roots(session, changes);
        session.flush();
        for (auto& [hash, change] : changes) {
            if (change.delta > 0 && !change.inserted && change.rows.empty())
                insert_segment(session, change);
        }
        session.flush();
        for (auto& [hash, change] : changes) {
            if (change.delta > 0 && change.inserted &&
                integer_column(single_row(change.rows), 0, "a segment's references") ==
                    change.delta) {
                count_listed(change);
            } else if (change.delta < 0 && !change.rows.empty()) {
                const std::string& text = text_column(change.rows.front(), 0, "a segment");
                for (const auto& listed : storage::listed_segments(tier, text))
                    change_segment(listed, -1, nullptr);
            }
        }
    }

    static void insert_segment(SqlSession& session, SegmentChange& change) {
        session.defer_into(
            kUpsertSegment,
            {change.segment.hash, std::int64_t{static_cast<std::int32_t>(change.segment.tier)},
             change.source->text(change.segment), change.delta},
            change.rows);
        change.inserted = true;
    }

    static const SqlRow& single_row(const std::vector<SqlRow>& rows) {
        if (rows.size() != 1) throw_damaged("a segment's references");
        return rows.front();
    }

    std::map<std::string, Reference> references_;
    std::array<std::map<std::string, SegmentChange>, storage::kSegmentTiers> segments_;
};

// The statements of a save in one batch, made before any is sent. Rows are locked in the order
// `save` locks them (blobs, then segments tier by tier, each in hash order), so the two kinds of
// save cannot deadlock each other.
class OneBatchSave {
  public:
    explicit OneBatchSave(const StoredCheckpoint& stored) {
        for (const auto& channel : stored.channels) {
            if (channel.segments) {
                roots_[channel.hash].delta++;
                roots_[channel.hash].segments = channel.segments.get();
            } else {
                auto& blob = blobs_[channel.hash];
                ++blob.delta;
                blob.value = &channel.value;
            }
        }
        for (const auto& [hash, root] : roots_) {
            const SegmentRef segment = root.segments->root();
            list_below(segment, *root.segments, {{hash, root.delta}});
        }
    }

    // False when some spine or group would be listed twice: whether it was created could not
    // be told from its references.
    bool possible() const {
        for (std::size_t tier = 1; tier < storage::kSegmentTiers - 1; ++tier) {
            const auto& listed = listed_[tier];
            for (std::size_t i = 1; i < listed.size(); ++i) {
                if (listed[i].segment.hash == listed[i - 1].segment.hash) return false;
            }
        }
        return true;
    }

    void defer(SqlSession& session, const StoredCheckpoint& stored,
               const std::string* expected_latest_id) const {
        defer_checkpoint(session, stored, expected_latest_id);
        for (const auto& [hash, root] : roots_) {
            session.defer(kUpsertSegment,
                          {hash, std::int64_t{0}, root.segments->root_text(), root.delta});
        }
        for (const auto& tier : listed_) {
            for (const auto& listed : tier) defer_listed(session, listed);
        }
    }

  private:
    struct Blob {
        std::int64_t delta = 0;
        const std::string* value = nullptr;
    };
    struct Root {
        std::int64_t delta = 0;
        const ArraySegments* segments = nullptr;
    };
    // The segments from a root down to a segment, with the references this save gives each.
    using Chain = std::vector<std::pair<std::string, std::int64_t>>;
    struct Listed {
        SegmentRef segment;
        const ArraySegments* source;
        Chain created_chain;  // the segments that must be new for this one to gain a reference
        bool presumed_new;
    };

    // Lists what a segment presumed new lists, and below each of those presumed new, theirs.
    void list_below(const SegmentRef& parent, const ArraySegments& source, const Chain& chain) {
        for (const auto& child : source.children(parent)) {
            const bool presumed_new = source.presumed_new(child);
            auto& tier = listed_[static_cast<std::size_t>(child.tier)];
            const auto at = std::lower_bound(tier.begin(), tier.end(), child.hash,
                                             [](const Listed& listed, const std::string& hash) {
                                                 return listed.segment.hash < hash;
                                             });
            tier.insert(at, Listed{child, &source, chain, presumed_new});
            if (presumed_new && child.tier != SegmentTier::Chunk) {
                Chain below = chain;
                below.emplace_back(child.hash, 1);
                list_below(child, source, below);
            }
        }
    }

    // With an expected latest checkpoint or without (an unconditional save).
    void defer_checkpoint(SqlSession& session, const StoredCheckpoint& stored,
                          const std::string* expected) const {
        const SqlParam expected_latest_id =
            expected != nullptr ? SqlParam(std::string_view(*expected)) : SqlParam(nullptr);
        const SqlParam channel_values = stored.channel_values
                                            ? SqlParam(std::string_view(*stored.channel_values))
                                            : SqlParam(nullptr);
        if (stored.channels.empty()) {
            session.defer(
                insert_new_checkpoint(true),
                {stored.id, stored.thread_id, stored.parent_id, stored.current_node,
                 stored.next_nodes, std::int64_t{stored.interrupt_phase}, stored.barrier_state,
                 stored.channel_versions, stored.metadata, channel_values, stored.step,
                 stored.timestamp, std::int64_t{stored.schema_version}, expected_latest_id});
            return;
        }
        ArrayLiteral channels;
        ArrayLiteral references;
        for (const auto& channel : stored.channels) {
            channels.add(channel.channel);
            references.add(channel.hash);
        }
        ArrayLiteral blob_hashes;
        ArrayLiteral blob_values;
        ArrayLiteral blob_counts;
        for (const auto& [hash, blob] : blobs_) {
            blob_hashes.add(hash);
            blob_values.add(*blob.value);
            blob_counts.add(blob.delta);
        }
        session.defer(
            insert_new_checkpoint(false),
            {stored.id, stored.thread_id, stored.parent_id, stored.current_node, stored.next_nodes,
             std::int64_t{stored.interrupt_phase}, stored.barrier_state, stored.channel_versions,
             stored.metadata, channel_values, stored.step, stored.timestamp,
             std::int64_t{stored.schema_version}, expected_latest_id, channels.text(),
             references.text(), blob_hashes.text(), blob_values.text(), blob_counts.text()});
    }

    static void defer_listed(SqlSession& session, const Listed& listed) {
        ArrayLiteral hash_array;
        ArrayLiteral count_array;
        for (const auto& [hash, count] : listed.created_chain) {
            hash_array.add(hash);
            count_array.add(count);
        }
        const std::string hashes = hash_array.text();
        const std::string counts = count_array.text();
        const std::int64_t tier{static_cast<std::int32_t>(listed.segment.tier)};
        if (listed.presumed_new) {
            session.defer(
                kAddListedNewSegment,
                {listed.segment.hash, tier, listed.source->text(listed.segment), hashes, counts});
        } else {
            session.defer(kAddListedStoredSegment, {hashes, counts, listed.segment.hash});
        }
    }

    std::map<std::string, Blob> blobs_;
    std::map<std::string, Root> roots_;
    std::array<std::vector<Listed>, storage::kSegmentTiers> listed_;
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

// Moves the channels whose values are short and kept whole into the checkpoint's row, as one
// JSON object in channel_values: a row of their own and a shared, counted blob would cost more
// than their text, and concurrent saves of equal small values would queue on the blob's row.
void keep_small_values_in_row(StoredCheckpoint& stored) {
    if (stored.channel_values) return;  // the values are not an object: already in the row
    std::string kept;
    std::vector<StoredChannel> referenced;
    for (auto& channel : stored.channels) {
        if (channel.segments || channel.value.size() > kLongestValueInRow) {
            referenced.push_back(std::move(channel));
            continue;
        }
        kept += kept.empty() ? "{" : ",";
        append_json_string(kept, channel.channel);
        kept += ':';
        kept += channel.value;
    }
    stored.channels = std::move(referenced);
    if (!kept.empty()) stored.channel_values = kept + '}';
}

// The texts of the segments of one tier that the database holds, in one batch.
std::map<std::string, std::string> fetch_segments(SqlSession& session,
                                                  const std::set<std::string>& hashes) {
    std::deque<std::vector<SqlRow>> rows;
    for (const auto& hash : hashes) session.defer_into(kSelectSegment, {hash}, rows.emplace_back());
    session.flush();
    std::map<std::string, std::string> texts;
    auto answer = rows.begin();
    for (const auto& hash : hashes) {
        if (!answer->empty()) texts[hash] = text_column(answer->front(), 0, "a segment");
        ++answer;
    }
    return texts;
}

StoredCheckpoint checkpoint_columns(const SqlRow& first) {
    StoredCheckpoint stored;
    stored.id = text_column(first, 0, "id");
    stored.thread_id = text_column(first, 1, "thread_id");
    stored.parent_id = text_column(first, 2, "parent_id");
    stored.current_node = text_column(first, 3, "current_node");
    stored.next_nodes = text_column(first, 4, "next_nodes");
    stored.interrupt_phase = static_cast<std::int32_t>(integer_column(first, 5, "interrupt_phase"));
    stored.barrier_state = text_column(first, 6, "barrier_state");
    stored.channel_versions = text_column(first, 7, "channel_versions");
    stored.metadata = text_column(first, 8, "metadata");
    stored.channel_values = first[9];
    stored.step = integer_column(first, 10, "step");
    stored.timestamp = integer_column(first, 11, "timestamp");
    stored.schema_version = static_cast<std::uint32_t>(integer_column(first, 12, "schema_version"));
    return stored;
}

// Groups the joined rows of kSelectCheckpoints, which arrive one checkpoint after another, and
// rebuilds the values kept as segments (all of them together, so they share their chunks).
std::vector<Checkpoint> decode_checkpoint_rows(SqlSession& session,
                                               const std::vector<SqlRow>& rows) {
    std::vector<StoredCheckpoint> found;
    std::map<std::string, std::string> roots;
    for (std::size_t row = 0; row < rows.size();) {
        const SqlRow& first = rows[row];
        StoredCheckpoint& stored = found.emplace_back(checkpoint_columns(first));
        for (; row < rows.size() && rows[row][0] == first[0]; ++row) {
            if (!rows[row][13]) continue;  // no blobs: the left join found no channel
            StoredChannel channel{
                *rows[row][13], text_column(rows[row], 14, "blob_hash"), {}, nullptr, std::nullopt};
            if (rows[row][15]) {
                channel.value = *rows[row][15];
            } else {
                roots[channel.hash] = text_column(rows[row], 16, "a channel value blob");
            }
            stored.channels.push_back(std::move(channel));
        }
    }
    const auto rebuilt =
        storage::rebuild_arrays(roots, [&](SegmentTier, const std::set<std::string>& hashes) {
            return fetch_segments(session, hashes);
        });
    std::vector<Checkpoint> checkpoints;
    for (auto& stored : found) {
        for (auto& channel : stored.channels) {
            if (const auto value = rebuilt.find(channel.hash); value != rebuilt.end())
                channel.rebuilt = value->second;
        }
        checkpoints.push_back(storage::decode_checkpoint(stored));
    }
    return checkpoints;
}

std::size_t count_values(SqlSession& session, std::string_view statement) {
    const auto rows = session.run(statement, {});
    if (rows.empty()) throw_damaged("the blob count");
    return static_cast<std::size_t>(integer_column(rows.front(), 0, "the blob count"));
}

std::string select_checkpoints(std::string_view condition) {
    return std::string(kSelectCheckpoints) + std::string(condition);
}

// The checkpoints whose ids `ids` selects, newest first.
std::string select_checkpoints_among(std::string_view ids) {
    return select_checkpoints("WHERE c.id IN (" + std::string(ids) +
                              ") ORDER BY c.seq DESC, r.channel");
}

// The thread's latest checkpoint and the request's newest: one, or two when they differ.
std::string select_latest_and_of_request() {
    return select_checkpoints_among("SELECT id FROM (" + std::string(kLatestOfThread) +
                                    ") AS latest UNION ALL SELECT id FROM (" +
                                    std::string(kNewestOfRequest) + ") AS requested");
}

}  // namespace

void save(SqlSession& session, const Checkpoint& checkpoint) {
    const StoredCheckpoint stored = storage::encode_checkpoint(checkpoint);
    upsert_checkpoint_row(session,
                          stored);  // first: its row lock orders concurrent saves of one id
    ReferenceChanges changes;
    for (const auto& row : session.run(kDropChannelReferences, {stored.id})) {
        changes.drop(text_column(row, 0, "blob_hash"));
    }
    for (const auto& channel : stored.channels) {
        session.defer(kInsertChannelReference, {stored.id, channel.channel, channel.hash});
        changes.add(channel);
    }
    changes.apply(session);
}

void require_latest(SqlSession& session, const Checkpoint& checkpoint,
                    const std::string& expected_latest_id) {
    require_storable_text(checkpoint.thread_id, "thread_id");
    const auto rows = session.run(kLatestOfThread, {checkpoint.thread_id});
    graph::require_latest(rows.empty() ? std::string() : text_column(rows.front(), 0, "id"),
                          checkpoint, expected_latest_id);
}

bool save_in_one_batch(SqlSession& session, const Checkpoint& checkpoint,
                       const std::string* expected_latest_id) {
    StoredCheckpoint stored = storage::encode_checkpoint(checkpoint, kLongestValueInRow);
    keep_small_values_in_row(stored);
    const OneBatchSave batch(stored);
    if (!batch.possible()) return false;
    if (expected_latest_id)
        require_storable_text(*expected_latest_id, "the expected latest checkpoint id");
    batch.defer(session, stored, expected_latest_id);
    return true;
}

void save_moving_head(SqlSession& session, const Checkpoint& checkpoint,
                      const std::string* expected_latest_id) {
    require_storable_text(checkpoint.thread_id, "thread_id");
    if (expected_latest_id)
        require_storable_text(*expected_latest_id, "the expected latest checkpoint id");
    const auto head = session.run(kTakeHead, {checkpoint.thread_id});
    if (head.size() != 1) throw_damaged("the thread's head");
    if (expected_latest_id)
        graph::require_latest(text_column(head.front(), 0, "the thread's head"), checkpoint,
                              *expected_latest_id);
    save(session, checkpoint);
    session.defer(kRefreshHead, {checkpoint.thread_id});
}

void delete_thread_and_head(SqlSession& session, const std::string& thread_id) {
    require_storable_text(thread_id, "thread_id");
    session.defer(kDeleteHead, {thread_id});
    delete_thread(session, thread_id);
}

void delete_thread(SqlSession& session, const std::string& thread_id) {
    require_storable_text(thread_id, "thread_id");
    ReferenceChanges changes;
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
    auto found =
        decode_checkpoint_rows(session, session.run(select_checkpoints(kById), {checkpoint_id}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<Checkpoint> list(SqlSession& session, const std::string& thread_id,
                             std::int32_t limit) {
    require_storable_text(thread_id, "thread_id");
    storage::require_list_limit(limit);
    return decode_checkpoint_rows(session, session.run(select_checkpoints(kNewestOfThread),
                                                       {thread_id, std::int64_t{limit}}));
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

std::optional<Checkpoint> load_latest_of_request(SqlSession& session, const std::string& thread_id,
                                                 const std::string& request_id) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(request_id, "request_id");
    auto found = decode_checkpoint_rows(
        session, session.run(select_checkpoints_among(kNewestOfRequest), {thread_id, request_id}));
    if (found.empty() || !belongs_to_request(found.front(), request_id)) return std::nullopt;
    return std::move(found.front());
}

RequestLookup find_request(SqlSession& session, const std::string& thread_id,
                           const std::string& request_id) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(request_id, "request_id");
    auto found = decode_checkpoint_rows(
        session, session.run(select_latest_and_of_request(), {thread_id, request_id}));
    RequestLookup lookup;
    if (found.size() > 1 && belongs_to_request(found[1], request_id))
        lookup.earlier = std::move(found[1]);
    if (!found.empty()) lookup.latest = std::move(found.front());
    return lookup;
}

std::int64_t open_layout(SqlSession& session, std::string_view store, std::int64_t layout_written) {
    const auto rows = session.run(kSelectLayout, {});
    const std::int64_t layout =
        rows.empty() ? 0 : integer_column(rows.front(), 0, "the storage layout");
    if (layout > layout_written) {
        throw std::runtime_error(std::string(store) +
                                 ": the database holds checkpoints in storage layout " +
                                 std::to_string(layout) +
                                 ", written by a later release; this release reads layouts up to " +
                                 std::to_string(layout_written));
    }
    session.defer(kRecordLayout, {layout_written});
    return layout;
}

std::size_t blob_count(SqlSession& session) { return count_values(session, kCountBlobs); }

std::size_t blob_count_with_values_in_rows(SqlSession& session) {
    return count_values(session, kCountValuesWithInline);
}

}  // namespace brindlax::graph::sql
