#include "brindlax/governance/runtime_turn_assembler.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "brindlax/canonical_json.hpp"
#include "brindlax/context/context_budget_blocked.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/message_projection.hpp"
#include "quoted_name.hpp"

namespace brindlax {
namespace {

using governance_detail::quoted_name;

std::uint64_t tokens_for_bytes(std::size_t bytes) { return (bytes + 3) / 4; }

// A message as a comparison and an estimate see it: its portable chat form.
json chat_form(const qarn::Message& message) {
    return graph::chat_message_to_json(project_message(message));
}

std::uint64_t estimated_tokens(const qarn::Message& message) {
    return tokens_for_bytes(chat_form(message).dump().size());
}

bool is_instruction(const qarn::Message& message) {
    return message.role == qarn::Role::System || message.role == qarn::Role::Developer;
}

// One artifact the turn may carry.
struct Carried {
    ContextArtifact artifact;
    bool mandatory = false;
    bool kept = true;
};

// The artifacts of the epoch, then the required ones, each once, fetched from the store.
std::vector<Carried> artifacts_to_carry(ContextStore& store, const std::string& owner_id,
                                        const ContextEpoch& epoch,
                                        const RuntimeContextRequirements& requirements) {
    std::vector<Carried> carried;
    std::set<std::string, std::less<>> listed;
    const auto add = [&](const std::string& id, bool required, bool skill) {
        auto artifact = store.get_artifact(owner_id, id);
        if (!artifact) {
            throw std::invalid_argument("Context artifact " + quoted_name(id) +
                                        ", which the turn must carry, is not in the context store "
                                        "for owner " +
                                        quoted_name(owner_id));
        }
        if (skill && artifact->kind() != ContextArtifactKind::RequiredSkill) {
            throw std::invalid_argument("Context artifact " + quoted_name(id) +
                                        " is required as a skill but is no RequiredSkill artifact");
        }
        if (!listed.insert(id).second) {
            for (auto& entry : carried) {
                if (entry.artifact.id() == id) entry.mandatory = entry.mandatory || required;
            }
            return;
        }
        carried.push_back(Carried{*artifact, required || artifact->required()});
    };
    for (const auto& id : epoch.artifact_ids()) add(id, false, false);
    for (const auto& id : requirements.required_artifact_ids) add(id, true, false);
    for (const auto& id : requirements.required_skill_artifact_ids) add(id, true, true);
    // Prompt order: placement, then priority, highest first; equal ones as listed.
    std::stable_sort(carried.begin(), carried.end(), [](const Carried& a, const Carried& b) {
        if (a.artifact.placement() != b.artifact.placement())
            return a.artifact.placement() < b.artifact.placement();
        return a.artifact.priority() > b.artifact.priority();
    });
    return carried;
}

qarn::Message artifact_message(const ContextArtifact& artifact) {
    const json content = artifact.content();
    std::string text =
        content.is_string() ? content.get<std::string>() : canonical_json_text(content);
    return qarn::Message{{}, qarn::Role::System, {qarn::Text{std::move(text)}}, {}, {}};
}

// Checks that the epoch's raw window is the feed's history as it stands.
void check_epoch_window(ContextStore& store, const ContextStoreFeed& feed,
                        const ContextEpoch& epoch, const ContextStoreHead& head) {
    if (epoch.raw_through_sequence() > head.sequence) {
        throw std::invalid_argument(
            "ContextEpoch " + epoch.id() + " covers history up to sequence " +
            std::to_string(epoch.raw_through_sequence()) + " of feed " + quoted_name(feed.feed_id) +
            ", which holds " + std::to_string(head.sequence) + " records for owner " +
            quoted_name(feed.owner_id));
    }
    const ContextHistoryRange window =
        store.snapshot_history(feed, epoch.raw_from_sequence(), epoch.raw_through_sequence());
    if (window.digest != epoch.raw_window_digest()) {
        throw std::invalid_argument(
            "ContextEpoch " + epoch.id() + ": its raw window is not the history of feed " +
            quoted_name(feed.feed_id) + " for owner " + quoted_name(feed.owner_id));
    }
}

// Whether a message of the request and one of the history have the same chat form. Two messages
// of one text part each compare without it: a graph thread sends its whole conversation every
// turn, and building the chat form of every message of it would cost more than sending it. Other
// messages compare by their chat forms, each made once.
class SameChatForm {
  public:
    SameChatForm(const RequestMessages& asked, const std::vector<RuntimeHistoryRecord>& held)
        : asked_(asked), held_(held), asked_forms_(asked.size()), held_forms_(held.size()) {}

    bool operator()(std::size_t asked_index, std::size_t held_index) {
        const qarn::Message& asked = asked_[asked_index];
        const qarn::Message& held = held_[held_index].message();
        const std::string* asked_text = sole_text(asked);
        const std::string* held_text = sole_text(held);
        if (asked_text && held_text) return asked.role == held.role && *asked_text == *held_text;
        return form(asked_forms_, asked_index, asked) == form(held_forms_, held_index, held);
    }

  private:
    static const json& form(std::vector<std::optional<json>>& forms, std::size_t index,
                            const qarn::Message& message) {
        if (!forms[index]) forms[index] = chat_form(message);
        return *forms[index];
    }

    const RequestMessages& asked_;
    const std::vector<RuntimeHistoryRecord>& held_;
    std::vector<std::optional<json>> asked_forms_;
    std::vector<std::optional<json>> held_forms_;
};

// The length of the longest run of first messages of `conversation` that equals the end of
// `history`, short of the last message: that one is always new, so a message said again is a turn
// of its own.
std::size_t held_prefix(const RequestMessages& conversation,
                        const std::vector<RuntimeHistoryRecord>& history) {
    if (conversation.empty()) return 0;
    SameChatForm same(conversation, history);
    for (std::size_t length = std::min(conversation.size() - 1, history.size()); length > 0;
         --length) {
        const std::size_t held_from = history.size() - length;
        std::size_t equal = 0;
        while (equal < length && same(equal, held_from + equal)) ++equal;
        if (equal == length) return length;
    }
    return 0;
}

// What one turn is made of, and what the token limit may leave out of it.
class TurnWindow {
  public:
    TurnWindow(RequestMessages instructions, std::vector<RuntimeHistoryRecord> history,
               RequestMessages new_messages, std::vector<Carried> artifacts)
        : instructions_(std::move(instructions)),
          history_(std::move(history)),
          new_messages_(std::move(new_messages)),
          artifacts_(std::move(artifacts)) {}

    // The history carried shares its records' messages: a long window is not copied.
    RequestMessages messages() const {
        const std::size_t carried = history_.size() - first_;
        const std::size_t size = carried + new_messages_.size();
        const std::size_t latest_user = latest_user_message();
        // Before the latest user message, or first without one; after it, or last.
        const std::size_t before_at = latest_user == size ? 0 : latest_user;
        const std::size_t after_at = latest_user == size ? size : latest_user + 1;
        RequestMessages messages = instructions_;
        messages.reserve(instructions_.size() + size + artifacts_.size());
        for (std::size_t i = 0; i <= size; ++i) {
            if (i == before_at) append_artifacts(messages, ContextPlacement::BeforeLatestUser);
            if (i == after_at) append_artifacts(messages, ContextPlacement::AfterLatestUser);
            if (i < carried) messages.push_back_held(history_[first_ + i].shared_message());
            if (i >= carried && i < size) messages.push_back(new_messages_.shared(i - carried));
        }
        return messages;
    }

    bool can_shrink() const {
        return first_ < history_.size() ||
               std::any_of(artifacts_.begin(), artifacts_.end(),
                           [](const Carried& entry) { return entry.kept && !entry.mandatory; });
    }

    // Leaves out optional context worth at least `tokens` (at least one item): the oldest
    // history first, with the tool results that would be left without their call, then the
    // optional artifacts of lowest priority.
    void shrink(std::uint64_t tokens) {
        std::uint64_t left_out = 0;
        do {
            if (first_ < history_.size()) {
                left_out += estimated_tokens(history_[first_++].message());
                while (first_ < history_.size() &&
                       history_[first_].message().role == qarn::Role::Tool) {
                    left_out += estimated_tokens(history_[first_++].message());
                }
                continue;
            }
            auto last_optional =
                std::find_if(artifacts_.rbegin(), artifacts_.rend(),
                             [](const Carried& entry) { return entry.kept && !entry.mandatory; });
            if (last_optional == artifacts_.rend()) return;
            last_optional->kept = false;
            left_out += estimated_tokens(artifact_message(last_optional->artifact));
        } while (left_out < tokens);
    }

    std::uint64_t mandatory_tokens() const {
        std::uint64_t tokens = 0;
        for (const auto& message : instructions_) tokens += estimated_tokens(message);
        for (const auto& message : new_messages_) tokens += estimated_tokens(message);
        for (const auto& entry : artifacts_) {
            if (entry.mandatory) tokens += estimated_tokens(artifact_message(entry.artifact));
        }
        return tokens;
    }

    // In prompt order.
    std::vector<ContextArtifact> carried_artifacts() const {
        std::vector<ContextArtifact> carried;
        for (const auto& entry : artifacts_) {
            if (entry.kept) carried.push_back(entry.artifact);
        }
        return carried;
    }

    // The sequence the carried history starts at; one past the head when it carries none.
    std::uint64_t history_from(std::uint64_t head_sequence) const {
        return first_ < history_.size() ? history_[first_].sequence() : head_sequence + 1;
    }

    const RequestMessages& new_messages() const { return new_messages_; }
    RequestMessages take_new_messages() { return std::move(new_messages_); }

  private:
    // Its index in the conversation (the history carried, then the new messages); the
    // conversation's size when it holds none.
    std::size_t latest_user_message() const {
        const std::size_t carried = history_.size() - first_;
        for (std::size_t i = new_messages_.size(); i > 0; --i) {
            if (new_messages_[i - 1].role == qarn::Role::User) return carried + i - 1;
        }
        for (std::size_t i = history_.size(); i > first_; --i) {
            if (history_[i - 1].message().role == qarn::Role::User) return i - 1 - first_;
        }
        return carried + new_messages_.size();
    }

    void append_artifacts(RequestMessages& messages, ContextPlacement placement) const {
        for (const auto& entry : artifacts_) {
            if (entry.kept && entry.artifact.placement() == placement)
                messages.push_back(artifact_message(entry.artifact));
        }
    }

    RequestMessages instructions_;
    std::vector<RuntimeHistoryRecord> history_;  // the window, from the epoch's first sequence
    std::size_t first_ = 0;                      // the first record of history_ still carried
    RequestMessages new_messages_;
    std::vector<Carried> artifacts_;
};

// The feed's history from `from` to the head, oldest first. Under a token limit, only the newest
// records that can fit it are read (a window over the limit loses its oldest history anyway),
// and at least those from `must_from` on.
std::vector<RuntimeHistoryRecord> newest_history(ContextStore& store, const ContextStoreFeed& feed,
                                                 std::uint64_t from, std::uint64_t head,
                                                 std::uint64_t must_from,
                                                 std::uint64_t max_tokens) {
    if (from > head) return {};
    if (max_tokens == 0) return store.hydrate_records(store.snapshot_history(feed, from, head));
    constexpr std::uint64_t kChunk = 64;
    std::vector<std::vector<RuntimeHistoryRecord>> chunks;  // newest first
    std::uint64_t tokens = 0;
    for (std::uint64_t through = head;;) {
        const std::uint64_t chunk_from = through - from + 1 > kChunk ? through - kChunk + 1 : from;
        chunks.push_back(store.hydrate_records(store.snapshot_history(feed, chunk_from, through)));
        for (const auto& record : chunks.back()) tokens += estimated_tokens(record.message());
        if (chunk_from == from || (tokens > max_tokens && chunk_from <= must_from)) break;
        through = chunk_from - 1;
    }
    std::vector<RuntimeHistoryRecord> history;
    for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk)
        std::move(chunk->begin(), chunk->end(), std::back_inserter(history));
    return history;
}

// The window the epoch opens and the request's split into instructions and new messages.
TurnWindow window_of(ContextStore& store, const ContextStoreFeed& feed, std::uint64_t window_from,
                     const ContextStoreHead& head, const RequestMessages& asked,
                     std::vector<Carried> artifacts, std::uint64_t max_tokens) {
    std::size_t first_said = 0;
    while (first_said < asked.size() && is_instruction(asked[first_said])) ++first_said;
    const RequestMessages conversation = asked.slice(first_said, asked.size());

    // Enough history to find what the request repeats, and the epoch's window.
    const std::uint64_t repeat_from =
        head.sequence >= conversation.size() ? head.sequence - conversation.size() + 1 : 1;
    const std::uint64_t load_from = std::min(repeat_from, window_from);
    std::vector<RuntimeHistoryRecord> loaded =
        newest_history(store, feed, load_from, head.sequence, repeat_from, max_tokens);
    const std::size_t held = held_prefix(conversation, loaded);
    std::vector<RuntimeHistoryRecord> window;
    const bool cut = !loaded.empty() && loaded.front().sequence() > window_from;
    for (auto& record : loaded) {
        if (record.sequence() < window_from) continue;
        // Tool results whose call was left unread stay out, as when the window is cut down.
        if (cut && window.empty() && record.message().role == qarn::Role::Tool) continue;
        window.push_back(std::move(record));
    }
    return TurnWindow(asked.slice(0, first_said), std::move(window),
                      conversation.slice(held, conversation.size()), std::move(artifacts));
}

std::string message_window_digest(const ContextHistoryRange& history,
                                  const RequestMessages& new_messages) {
    json digests = json::array();
    for (const auto& message : new_messages) digests.push_back(native_message_digest(message));
    return canonical_digest({{"record", "context_message_window"},
                             {"version", 1},
                             {"history_digest", history.digest},
                             {"new_message_digests", std::move(digests)}});
}

ContextStoreFeed turn_feed(std::string owner_id, std::string feed_id) {
    if (owner_id.empty()) {
        throw std::invalid_argument(
            "A governed turn needs the owner id of its context; an empty one names nobody");
    }
    return ContextStoreFeed{std::move(owner_id), std::move(feed_id)};
}

std::vector<std::string> distinct(const std::vector<std::string>& ids) {
    std::vector<std::string> once;
    for (const auto& id : ids) {
        if (std::find(once.begin(), once.end(), id) == once.end()) once.push_back(id);
    }
    return once;
}

}  // namespace

RuntimeTurnAssembler::RuntimeTurnAssembler(
    ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids,
    std::uint64_t max_input_tokens)
    : RuntimeTurnAssembler(
          store, max_input_tokens,
          RuntimeContextRequirements{{}, std::move(static_required_skill_artifact_ids)}) {}

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                                           RuntimeContextRequirements requirements)
    : store_(store), max_input_tokens_(max_input_tokens), requirements_(std::move(requirements)) {}

AssembledTurn RuntimeTurnAssembler::assemble(Provider& provider, std::string owner_id,
                                             const ContextEpoch& epoch,
                                             ProviderRequest request) const {
    const ContextStoreFeed feed = turn_feed(std::move(owner_id), epoch.feed_id());
    const ContextStoreHead head = store_.history_head(feed);
    check_epoch_window_once(feed, epoch, head);
    return assemble_window(provider, feed, head, epoch, epoch.raw_from_sequence(),
                           std::move(request));
}

AssembledTurn RuntimeTurnAssembler::assemble_on_feed(Provider& provider, std::string owner_id,
                                                     const ContextEpoch& epoch, std::string feed_id,
                                                     ProviderRequest request,
                                                     std::optional<ContextStoreHead> up_to) const {
    const ContextStoreFeed feed = turn_feed(std::move(owner_id), std::move(feed_id));
    const ContextStoreHead head = up_to ? std::move(*up_to) : store_.history_head(feed);
    return assemble_window(provider, feed, head, epoch, 1, std::move(request));
}

AssembledTurn RuntimeTurnAssembler::assemble_window(
    Provider& provider, const ContextStoreFeed& feed, const ContextStoreHead& head,
    const ContextEpoch& epoch, std::uint64_t window_from, ProviderRequest request) const {
    TurnWindow window = window_of(
        store_, feed, window_from, head, provider_request_messages(request),
        artifacts_to_carry(store_, feed.owner_id, epoch, requirements_), max_input_tokens_);

    for (;;) {
        set_provider_request_messages(request, window.messages());
        PreparedProviderRequest prepared = provider.prepare(request);
        const std::uint64_t estimate = estimate_input_tokens(prepared);
        if (max_input_tokens_ == 0 || estimate <= max_input_tokens_ || !prepared.valid()) {
            const std::uint64_t from = window.history_from(head.sequence);
            ContextAssemblyReceiptData data;
            data.context_epoch_id = epoch.id();
            data.normalized_request_digest = normalized_request_digest(prepared);
            data.message_window_digest = message_window_digest(
                store_.snapshot_history(feed, from, head.sequence), window.new_messages());
            const std::vector<ContextArtifact> carried = window.carried_artifacts();
            for (const auto& artifact : carried) data.artifact_ids.push_back(artifact.id());
            data.required_skill_artifact_ids = distinct(requirements_.required_skill_artifact_ids);
            data.raw_from_sequence = from;
            data.raw_through_sequence = head.sequence;
            data.estimated_input_tokens = estimate;
            data.mandatory_input_tokens = std::min(estimate, window.mandatory_tokens());
            ContextAssemblyReceipt receipt =
                ContextAssemblyReceipt::create(std::move(data), epoch, carried);
            return AssembledTurn{std::move(prepared),        std::move(receipt), feed, head,
                                 window.take_new_messages(), std::move(request)};
        }
        if (!window.can_shrink()) {
            throw ContextBudgetBlocked(
                "The provider turn on feed " + quoted_name(feed.feed_id) + " needs about " +
                std::to_string(estimate) +
                " input tokens with its mandatory context alone (its instructions, required "
                "artifacts and new messages), more than max_input_tokens " +
                std::to_string(max_input_tokens_));
        }
        window.shrink(estimate - max_input_tokens_);
    }
}

// History only grows and a store refuses to change it, so an epoch's raw window, once found to be
// the feed's history, stays so: later turns under the epoch need not read it again, unless the
// store has found that someone else wrote to where it keeps the history since.
void RuntimeTurnAssembler::check_epoch_window_once(const ContextStoreFeed& feed,
                                                   const ContextEpoch& epoch,
                                                   const ContextStoreHead& head) const {
    const std::string checked = feed.owner_id + '\n' + epoch.id();
    const std::uint64_t outside_writes = store_.outside_write_count();
    {
        std::lock_guard lock(checked_epochs_mutex_);
        const auto found = checked_epochs_.find(checked);
        if (found != checked_epochs_.end() && found->second == outside_writes) return;
    }
    check_epoch_window(store_, feed, epoch, head);
    std::lock_guard lock(checked_epochs_mutex_);
    checked_epochs_.insert_or_assign(checked, outside_writes);
}

std::string RuntimeTurnAssembler::normalized_request_digest(
    const PreparedProviderRequest& prepared) {
    return "sha256:" + Provider::request_digest(prepared);
}

std::uint64_t RuntimeTurnAssembler::estimate_input_tokens(const PreparedProviderRequest& prepared) {
    return prepared.valid() ? tokens_for_bytes(prepared.encoded_body().size()) : 0;
}

}  // namespace brindlax
