#include "brindlax/hooks/hook_journal.hpp"

#include <algorithm>
#include <utility>

namespace brindlax {

InMemoryHookJournal::InMemoryHookJournal(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

void InMemoryHookJournal::record_invocation(const HookInvocation& invocation) {
    // Without its input: a request hook's input is the whole window it watches, and thousands of
    // windows kept here would hold gigabytes for a long thread.
    HookInvocation kept = invocation;
    kept.input.reset();
    std::lock_guard lock(mutex_);
    if (entries_.size() == capacity_) entries_.pop_front();
    entries_.push_back(HookJournalEntry{std::move(kept), HookExecutionStatus::Pending, {}});
}

void InMemoryHookJournal::record_attempt_started(std::string_view invocation_id,
                                                 std::uint32_t /*attempt*/) {
    std::lock_guard lock(mutex_);
    if (HookJournalEntry* entry = find(invocation_id)) entry->status = HookExecutionStatus::Running;
}

void InMemoryHookJournal::record_receipt(const HookExecutionReceipt& receipt) {
    std::lock_guard lock(mutex_);
    if (HookJournalEntry* entry = find(receipt.data().invocation_id)) {
        entry->status = receipt.data().status;
        entry->receipts.push_back(receipt);
    }
}

std::vector<HookJournalEntry> InMemoryHookJournal::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

// Newest first: the invocation being carried out is almost always the latest one.
HookJournalEntry* InMemoryHookJournal::find(std::string_view invocation_id) {
    const auto found = std::find_if(entries_.rbegin(), entries_.rend(), [&](const auto& entry) {
        return entry.invocation.invocation_id == invocation_id;
    });
    return found == entries_.rend() ? nullptr : &*found;
}

}  // namespace brindlax
