#include "verified_history.hpp"

#include <algorithm>

namespace brindlax::sqlite {
namespace {

// Feeds whose runs a store keeps; the least recently used one goes first.
constexpr std::size_t kMaxFeeds = 64;
// New records a window after the run may leave between: reading them keeps the run one piece
// (a turn reads the end of its feed, a few records past what its last window read).
constexpr std::uint64_t kMaxGap = 64;

}  // namespace

bool VerifiedRun::covers(std::uint64_t from, std::uint64_t through) const {
    return !empty() && from >= first() && through <= last();
}

bool VerifiedRun::touches(std::uint64_t from, std::uint64_t through) const {
    return !empty() && from <= last() + 1 + kMaxGap && through + 1 >= first();
}

std::vector<RuntimeHistoryRecord> VerifiedRun::records(std::uint64_t from,
                                                       std::uint64_t through) const {
    const auto begin = records_.begin() + static_cast<std::ptrdiff_t>(from - first_);
    return {begin, begin + static_cast<std::ptrdiff_t>(through - from + 1)};
}

std::vector<std::string> VerifiedRun::record_ids(std::uint64_t from, std::uint64_t through) const {
    std::vector<std::string> ids;
    ids.reserve(through - from + 1);
    for (std::uint64_t sequence = from; sequence <= through; ++sequence)
        ids.push_back(records_[sequence - first_].id());
    return ids;
}

void VerifiedRun::prepend(std::vector<ReadRecord> older) {
    for (auto read = older.rbegin(); read != older.rend(); ++read) {
        records_.push_front(std::move(read->record));
        texts_.push_front(std::move(read->text));
    }
    first_ -= older.size();
}

void VerifiedRun::append(std::vector<ReadRecord> newer) {
    for (ReadRecord& read : newer) {
        records_.push_back(std::move(read.record));
        texts_.push_back(std::move(read.text));
    }
}

void VerifiedRun::restart(std::uint64_t from, std::vector<ReadRecord> records) {
    records_.clear();
    texts_.clear();
    digest_.reset();
    first_ = from;
    append(std::move(records));
}

std::string VerifiedRun::window_digest(const ContextStoreFeed& feed, std::uint64_t from,
                                       std::uint64_t through) {
    if (digest_ && digest_->from_sequence() == from && digest_->through_sequence() <= through) {
        add_ids(*digest_, through);
        return digest_->digest();
    }
    history_rules::WindowDigest window(feed, from);
    add_ids(window, through);
    // The digest kept is that of the window starting earliest: the long one that grows with the
    // feed, not the few records at its end that a turn also looks at.
    if (!digest_ || from <= digest_->from_sequence()) digest_ = window;
    return window.digest();
}

void VerifiedRun::add_ids(history_rules::WindowDigest& window, std::uint64_t through) const {
    for (std::uint64_t sequence = window.through_sequence() + 1; sequence <= through; ++sequence)
        window.add(records_[sequence - first_].id());
}

bool VerifiedFeeds::note_writes(std::int64_t data_version, pid_t process) {
    const std::pair seen{data_version, process};
    if (data_version_ == seen) return false;
    data_version_ = seen;
    ++writes_seen_;
    return true;
}

std::pair<VerifiedFeeds::Entry&, bool> VerifiedFeeds::entry(const ContextStoreFeed& feed) {
    Key key{feed.owner_id, feed.feed_id};
    auto found = feeds_.find(key);
    if (found == feeds_.end()) {
        if (feeds_.size() >= kMaxFeeds) forget_least_used();
        found = feeds_.emplace(std::move(key), Kept{}).first;
        found->second.entry.compared_at = writes_seen_;
    }
    found->second.used_at = ++uses_;
    Entry& entry = found->second.entry;
    return {entry, entry.compared_at != writes_seen_};
}

void VerifiedFeeds::forget_least_used() {
    feeds_.erase(std::min_element(feeds_.begin(), feeds_.end(), [](const auto& a, const auto& b) {
        return a.second.used_at < b.second.used_at;
    }));
}

}  // namespace brindlax::sqlite
