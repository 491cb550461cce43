/*
 * Keeps a list of entries, each holding a shared pointer to one const message. append and slice
 * therefore share messages between lists without copying any; only copies() duplicates them.
 */
#include "brindlax/request_messages.hpp"

#include <utility>

namespace brindlax {

RequestMessages::RequestMessages(std::vector<qarn::Message> messages) {
    // One allocation for the list; each element's pointer shares its ownership.
    const auto all = std::make_shared<const std::vector<qarn::Message>>(std::move(messages));
    // Reserving first keeps push_back from reallocating while the loop takes addresses from the
    // shared vector.
    messages_.reserve(all->size());
    // Each entry keeps the whole vector alive, so the vector lives until the last entry taken from
    // it is gone.
    for (const qarn::Message& message : *all) messages_.push_back({Shared(all, &message)});
}

void RequestMessages::push_back(qarn::Message message) {
    // A message added one at a time gets its own allocation rather than joining a shared vector.
    messages_.push_back({std::make_shared<const qarn::Message>(std::move(message))});
}

void RequestMessages::append(const RequestMessages& more) {
    messages_.insert(messages_.end(), more.messages_.begin(), more.messages_.end());
}

// The caller must keep from <= to <= the list's size; the bounds are not checked here.
RequestMessages RequestMessages::slice(std::size_t from, std::size_t to) const {
    RequestMessages part;
    // The new list shares the entries' pointers, so a slice costs one pointer copy per message.
    part.messages_.assign(messages_.begin() + static_cast<std::ptrdiff_t>(from),
                          messages_.begin() + static_cast<std::ptrdiff_t>(to));
    return part;
}

std::vector<qarn::Message> RequestMessages::copies() const {
    std::vector<qarn::Message> copied;
    copied.reserve(messages_.size());
    // Each message is copied out of its shared entry, so the caller owns and may change the
    // result.
    for (const Entry& entry : messages_) copied.push_back(*entry.message);
    return copied;
}

}  // namespace brindlax
