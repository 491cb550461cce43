/*
 * Keeps encoded text for each message under one mutex. find returns the cached text of each held
 * message whose entry matches both the model rules pointer and the very same owner, and stamps
 * that entry with the current request count. keep stores the texts the caller made afterwards and
 * trims once the entry count or byte total grows too large. The request counter, bumped only by
 * find, ties the two, since keep stamps new entries with the count of the latest find.
 */
#include "wire_text_cache.hpp"

#include <algorithm>

namespace brindlax::llm {

// The same address under the same owner: while an entry's weak pointer lives, its owner's control
// block is never reused, so no other owner can match it.
bool WireTextCache::same_message(const Entry& entry, const RequestMessages::Shared& message) {
    // When owner_before is false both ways, the two pointers share one control block, whatever
    // addresses they hold.
    return !entry.owner.owner_before(message) && !message.owner_before(entry.owner);
}

std::vector<WireTextCache::Text> WireTextCache::find(const RequestMessages& messages,
                                                     const qarn::descriptor::ModelRules* model) {
    std::vector<Text> texts(messages.size());
    std::lock_guard lock(mutex_);
    ++requests_;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!messages.held(i)) continue;
        const auto& message = messages.shared(i);
        const auto found = entries_.find(message.get());
        if (found == entries_.end() || found->second.model != model ||
            !same_message(found->second, message))
            continue;
        found->second.used = requests_;
        texts[i] = found->second.text;
    }
    return texts;
}

void WireTextCache::keep(const RequestMessages& messages, const qarn::descriptor::ModelRules* model,
                         const std::vector<Text>& texts) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages.shared(i);
        // An empty message pointer (use_count 0) is skipped, since an entry for it would be
        // expired from the start.
        if (!messages.held(i) || !texts[i] || message.use_count() == 0) continue;
        Entry& entry = entries_[message.get()];
        if (entry.text == texts[i]) continue;  // found there
        if (entry.text) bytes_ -= entry.text->size();
        entry = Entry{message, model, texts[i], requests_};
        bytes_ += entry.text->size();
    }
    if (entries_.size() >= trim_at_ || bytes_ > kMaxBytes) trim();
}

void WireTextCache::trim() {
    const auto drop_if = [this](auto gone) {
        std::erase_if(entries_, [&](const auto& item) {
            if (!gone(item.second)) return false;
            bytes_ -= item.second.text->size();
            return true;
        });
    };
    drop_if([](const Entry& entry) { return entry.owner.expired(); });
    // This second pass keeps only entries stamped with the latest request, which can still leave
    // more than kMaxBytes.
    if (bytes_ > kMaxBytes) drop_if([this](const Entry& entry) { return entry.used != requests_; });
    // For example, with trim_at_ at 1024 the 1024th entry triggers a trim; if 700 survive, the
    // next trim waits for max(1024, 1400) = 1400 entries.
    trim_at_ = std::max<std::size_t>(1024, 2 * entries_.size());
}

}  // namespace brindlax::llm
