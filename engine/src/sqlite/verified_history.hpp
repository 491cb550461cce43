#pragma once

// What a SQLite context store has already read of its feeds and checked, so that reading a feed
// that grew reads only its new records: a feed's history never changes, it only grows. Each feed
// keeps one run of consecutive records with the text their rows held, and the digest of the
// window it was last asked for, which a later window from the same sequence extends.
//
// Nothing else may change a feed's rows, but another connection (another store object, another
// process, a hand at the database) may write to the file all the same. SQLite counts the writes
// other connections commit (PRAGMA data_version); after any, a run is used again only once the
// rows it stands for were found to hold the very texts it was read from.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/context/history_record.hpp"
#include "brindlax/context/history_rules.hpp"

namespace brindlax::sqlite {

// A record as read from its row, with the row's text.
struct ReadRecord {
    RuntimeHistoryRecord record;
    std::string text;
};

// The records from..through of one feed, read and checked; empty at first.
class VerifiedRun {
  public:
    bool empty() const noexcept { return records_.empty(); }
    std::uint64_t first() const noexcept { return first_; }
    std::uint64_t last() const noexcept { return first_ + records_.size() - 1; }
    // Whether the window from..through lies within the run, and whether it overlaps it, adjoins it
    // or follows it closely enough to be read together with the records in between.
    bool covers(std::uint64_t from, std::uint64_t through) const;
    bool touches(std::uint64_t from, std::uint64_t through) const;

    std::vector<RuntimeHistoryRecord> records(std::uint64_t from, std::uint64_t through) const;
    std::vector<std::string> record_ids(std::uint64_t from, std::uint64_t through) const;
    const std::deque<std::string>& texts() const noexcept { return texts_; }

    // The records first - older.size() .. first - 1, and last + 1 .. last + newer.size().
    void prepend(std::vector<ReadRecord> older);
    void append(std::vector<ReadRecord> newer);
    // The records from on, in place of the run.
    void restart(std::uint64_t from, std::vector<ReadRecord> records);

    // The digest of the window from..through of `feed`, which the run covers.
    std::string window_digest(const ContextStoreFeed& feed, std::uint64_t from,
                              std::uint64_t through);

  private:
    std::uint64_t first_ = 1;
    std::deque<RuntimeHistoryRecord> records_;
    std::deque<std::string> texts_;
    void add_ids(history_rules::WindowDigest& window, std::uint64_t through) const;

    std::optional<history_rules::WindowDigest> digest_;  // of a window within the run
};

// The runs of a store's feeds. Used under the store's database lock, like its connection.
class VerifiedFeeds {
  public:
    // A feed's run and whether its rows must be compared with it before it is used: they must
    // when another connection wrote to the database since they were last compared.
    struct Entry {
        VerifiedRun run;
        std::uint64_t compared_at = 0;
    };

    // Notes the connection's count of other connections' writes, read just now, in the process
    // that reads it. Returns whether anything was written since the last note.
    bool note_writes(std::int64_t data_version, pid_t process);
    // Changes with every note that found something written: the count of such notes.
    std::uint64_t writes_seen() const noexcept { return writes_seen_; }
    // The feed's entry, and whether its rows must be compared with its run first.
    std::pair<Entry&, bool> entry(const ContextStoreFeed& feed);
    void compared(Entry& entry) const { entry.compared_at = writes_seen_; }

  private:
    using Key = std::pair<std::string, std::string>;  // owner id, feed id
    struct Kept {
        Entry entry;
        std::uint64_t used_at = 0;
    };
    void forget_least_used();

    std::map<Key, Kept> feeds_;
    std::uint64_t uses_ = 0;
    std::uint64_t writes_seen_ = 1;  // bumped for every change of the count below
    std::optional<std::pair<std::int64_t, pid_t>> data_version_;
};

}  // namespace brindlax::sqlite
