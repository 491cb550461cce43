#pragma once

// The wire text a provider made of messages that are held (RequestMessages::push_back_held), kept
// while each message lives. A governed thread sends its whole history every turn; encoding every
// message of it anew would cost more than the rest of the turn, and grow with the thread.
//
// An entry is found by the message's address and owned by nothing: it keeps a weak pointer to
// the message's owner, so it is used only while that very owner lives (an address reused by a
// later message has another owner), and it is dropped once the owner is gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/request_messages.hpp"
#include "qarn/descriptor/family_rules.hpp"

namespace brindlax::llm {

class WireTextCache {
  public:
    using Text = std::shared_ptr<const std::string>;

    // At most this many bytes of text are kept beyond what the latest request used.
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    // For each message of `messages`, its text when it is held and was kept for `model`; null
    // otherwise.
    std::vector<Text> find(const RequestMessages& messages,
                           const qarn::descriptor::ModelRules* model);
    // Keeps texts[i] for each held message of `messages` that has one, for `model`.
    void keep(const RequestMessages& messages, const qarn::descriptor::ModelRules* model,
              const std::vector<Text>& texts);

  private:
    struct Entry {
        std::weak_ptr<const qarn::Message> owner;
        const qarn::descriptor::ModelRules* model = nullptr;
        Text text;
        std::uint64_t used = 0;  // the request that last used it
    };

    static bool same_message(const Entry& entry, const RequestMessages::Shared& message);
    // Drops the entries of messages that are gone, and when still too large, every entry the
    // latest request did not use.
    void trim();

    ForkSafeMutex mutex_;  // a forked child prepares requests too
    std::unordered_map<const qarn::Message*, Entry> entries_;
    std::size_t bytes_ = 0;
    std::size_t trim_at_ = 1024;  // entries; doubled past what a trim leaves
    std::uint64_t requests_ = 0;
};

}  // namespace brindlax::llm
