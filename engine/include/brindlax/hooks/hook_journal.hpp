#pragma once

// The hook journal: every invocation a runner makes, before its first attempt, and every
// attempt's start and receipt, in the order they happened.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/hooks/hook_execution.hpp"

namespace brindlax {

// Called by the runner from whichever thread fires a phase; implementations lock for themselves.
class HookJournal {
  public:
    virtual ~HookJournal() = default;

    virtual void record_invocation(const HookInvocation& invocation) = 0;
    virtual void record_attempt_started(std::string_view invocation_id, std::uint32_t attempt) = 0;
    virtual void record_receipt(const HookExecutionReceipt& receipt) = 0;
};

// One invocation as the journal knows it.
struct HookJournalEntry {
    HookInvocation invocation;
    HookExecutionStatus status = HookExecutionStatus::Pending;  // that of the latest attempt
    std::vector<HookExecutionReceipt> receipts;                 // one per ended attempt
};

// Keeps the latest `capacity` invocations in memory, each without its input document; older ones
// are dropped, so a long-lived runtime does not grow without bound.
class InMemoryHookJournal : public HookJournal {
  public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    explicit InMemoryHookJournal(std::size_t capacity = kDefaultCapacity);

    void record_invocation(const HookInvocation& invocation) override;
    void record_attempt_started(std::string_view invocation_id, std::uint32_t attempt) override;
    void record_receipt(const HookExecutionReceipt& receipt) override;

    // Oldest first.
    std::vector<HookJournalEntry> entries() const;

  private:
    HookJournalEntry* find(std::string_view invocation_id);

    const std::size_t capacity_;
    mutable ForkSafeMutex mutex_;  // guards entries_; a forked child inherits them whole
    std::deque<HookJournalEntry> entries_;
};

}  // namespace brindlax
