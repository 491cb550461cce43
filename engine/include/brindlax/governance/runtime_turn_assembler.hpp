#pragma once

// The turn assembler builds the context window of one governed provider turn from a context
// store under a context epoch (docs/context.md, "Governed turns"):
//
//   [the request's leading system and developer messages: its instructions]
//   [history of the epoch's feed, from the epoch's first sequence to the feed's head]
//   [the request's new messages: those the feed does not hold yet]
//
// with the artifacts the turn carries (the epoch's and the required ones) placed as system
// messages before or after the latest user message. It prepares that request through the
// provider on the calling thread, estimates its input tokens and, over the token limit, leaves
// out the oldest history first, then the optional artifacts of lowest priority, until it fits.
// What no limit may leave out (the instructions, the required artifacts and the new messages) is
// the turn's mandatory context; when that alone does not fit, the turn is refused with
// ContextBudgetBlocked. The receipt records what the turn carried. Under a token limit only the
// newest history that can fit is read, so a turn's cost does not grow with its feed; without one,
// a store that keeps what it read (the SQLite store) reads only what the feed gained since.
//
// The request may repeat the conversation the feed already holds (a graph's "messages" channel
// does): the longest run of its first messages that equals the end of the feed's history, message
// for message, counts as held, and only the rest is new. Its last message is always new: a user
// who says again what the feed ends with makes a new turn.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/context/context_receipts.hpp"
#include "brindlax/context/context_store.hpp"
#include "brindlax/fork_safety.hpp"
#include "brindlax/prepared_provider_request.hpp"
#include "brindlax/provider.hpp"
#include "qarn/message.hpp"

namespace brindlax {

// One assembled turn: what to send and the receipt of what it carries, with what the turn adds to
// the feed's history once it has been answered.
struct AssembledTurn {
    PreparedProviderRequest prepared;
    ContextAssemblyReceipt receipt;
    ContextStoreFeed feed;
    ContextStoreHead head;         // the feed's head the window ends at
    RequestMessages new_messages;  // the request's messages the feed does not hold
    ProviderRequest request;       // what is sent: the request with the window
};

class RuntimeTurnAssembler {
  public:
    // `store` must outlive the assembler. max_input_tokens 0: no limit.
    explicit RuntimeTurnAssembler(ContextStore& store,
                                  std::vector<std::string> static_required_skill_artifact_ids = {},
                                  std::uint64_t max_input_tokens = 0);
    RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                         RuntimeContextRequirements requirements);

    // Assembles the turn of `request` for the owner `owner_id` under `epoch`, preparing it with
    // `provider` on this thread. Throws std::invalid_argument for an empty owner id, an epoch
    // whose raw window is not (or no longer) the feed's history, or an artifact the turn must
    // carry that the owner does not have (a required skill must be a RequiredSkill artifact);
    // ContextBudgetBlocked when its mandatory context does not fit max_input_tokens. A request
    // the provider refuses is assembled too: its prepared request is not valid.
    AssembledTurn assemble(Provider& provider, std::string owner_id, const ContextEpoch& epoch,
                           ProviderRequest request) const;
    // Assembles the turn on `feed_id`, a feed of the owner's other than the epoch's (a graph
    // thread's own): its window is that feed's whole history, with the epoch's artifacts and the
    // required ones; the epoch's raw window, which is the epoch's own feed's, is not read. Given
    // `up_to`, a head the feed had, the turn is assembled as the feed stood then.
    AssembledTurn assemble_on_feed(Provider& provider, std::string owner_id,
                                   const ContextEpoch& epoch, std::string feed_id,
                                   ProviderRequest request,
                                   std::optional<ContextStoreHead> up_to = std::nullopt) const;

    // "sha256:" and the provider request digest of what would be sent (Provider::request_digest).
    static std::string normalized_request_digest(const PreparedProviderRequest& prepared);
    // About one token for every four bytes of the encoded body, rounded up; 0 for a refused
    // request.
    static std::uint64_t estimate_input_tokens(const PreparedProviderRequest& prepared);

    std::uint64_t max_input_tokens() const noexcept { return max_input_tokens_; }
    const RuntimeContextRequirements& requirements() const noexcept { return requirements_; }

  private:
    void check_epoch_window_once(const ContextStoreFeed& feed, const ContextEpoch& epoch,
                                 const ContextStoreHead& head) const;
    AssembledTurn assemble_window(Provider& provider, const ContextStoreFeed& feed,
                                  const ContextStoreHead& head, const ContextEpoch& epoch,
                                  std::uint64_t window_from, ProviderRequest request) const;

    ContextStore& store_;
    std::uint64_t max_input_tokens_;
    RuntimeContextRequirements requirements_;
    mutable ForkSafeMutex checked_epochs_mutex_;  // guards checked_epochs_
    // Owner and epoch id of the windows found sound, with the store's count of outside writes
    // when they were.
    mutable std::map<std::string, std::uint64_t> checked_epochs_;
};

}  // namespace brindlax
