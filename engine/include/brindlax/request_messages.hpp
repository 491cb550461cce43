#pragma once

// The messages of a provider request, in order. Each one is held through a shared pointer and
// never changed in place, so a request made of a long conversation can refer to messages that
// something else already holds (a governed turn's window, the history records it was read from)
// instead of copying every one of them for every turn.
//
// A message may be marked as held: something that lives longer than the request keeps it,
// unchanged (a history record), so a provider may keep what it made of it, such as its wire text,
// for the next request that carries it again.

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "qarn/message.hpp"

namespace brindlax {

class RequestMessages {
    struct Entry {
        std::shared_ptr<const qarn::Message> message;
        bool held = false;
    };

  public:
    using Shared = std::shared_ptr<const qarn::Message>;

    // Walks the messages themselves, not their pointers.
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = qarn::Message;
        using difference_type = std::ptrdiff_t;
        using pointer = const qarn::Message*;
        using reference = const qarn::Message&;

        const_iterator() = default;
        explicit const_iterator(std::vector<Entry>::const_iterator at) : at_(at) {}
        reference operator*() const { return *at_->message; }
        pointer operator->() const { return at_->message.get(); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

      private:
        std::vector<Entry>::const_iterator at_;
    };

    RequestMessages() = default;
    // The messages kept together in one shared list, each element shared from it.
    explicit RequestMessages(std::vector<qarn::Message> messages);

    void reserve(std::size_t count) { messages_.reserve(count); }
    void push_back(Shared message) { messages_.push_back({std::move(message)}); }
    void push_back(qarn::Message message);
    // A message its owner keeps, unchanged, for as long as the pointer lives.
    void push_back_held(Shared message) { messages_.push_back({std::move(message), true}); }
    void append(const RequestMessages& more);

    std::size_t size() const noexcept { return messages_.size(); }
    bool empty() const noexcept { return messages_.empty(); }
    const qarn::Message& operator[](std::size_t index) const { return *messages_[index].message; }
    const Shared& shared(std::size_t index) const { return messages_[index].message; }
    bool held(std::size_t index) const { return messages_[index].held; }
    const_iterator begin() const { return const_iterator(messages_.begin()); }
    const_iterator end() const { return const_iterator(messages_.end()); }

    // The messages from..to - 1, shared with this list.
    RequestMessages slice(std::size_t from, std::size_t to) const;
    // A copy of every message, for whoever needs them as plain values.
    std::vector<qarn::Message> copies() const;

  private:
    std::vector<Entry> messages_;
};

}  // namespace brindlax
