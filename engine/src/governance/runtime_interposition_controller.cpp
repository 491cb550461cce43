#include "brindlax/governance/runtime_interposition_controller.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <variant>

#include "brindlax/canonical_json.hpp"
#include "brindlax/graph/provider_call_events.hpp"
#include "brindlax/hooks/hook_runtime.hpp"
#include "brindlax/provider_outcome_error.hpp"
#include "brindlax/run_blocking.hpp"
#include "dispatch_journal.hpp"
#include "quoted_name.hpp"

namespace brindlax {
namespace {

using governance_detail::quoted_name;

ContextStore& required_store(const std::shared_ptr<ContextStore>& store) {
    if (!store) throw std::invalid_argument("RuntimeInterpositionController needs a context store");
    return *store;
}

// Fires the provider phases of one call through the controller's hooks and the run's, each
// runtime once.
class CallHooks {
  public:
    CallHooks(std::shared_ptr<HookRuntime> own, std::shared_ptr<HookRuntime> run,
              RuntimeEvent scope, const graph::ProviderCallIdentity& identity,
              std::shared_ptr<graph::CancelToken> cancel_token)
        : scope_(std::move(scope)),
          thread_id_(identity.thread_id),
          step_(identity.step),
          cancel_token_(std::move(cancel_token)) {
        if (own) runtimes_.push_back(std::move(own));
        if (run && (runtimes_.empty() || run != runtimes_.front()))
            runtimes_.push_back(std::move(run));
    }

    bool handles(HookPhase phase) const {
        return std::any_of(runtimes_.begin(), runtimes_.end(),
                           [phase](const auto& runtime) { return runtime->handles(phase); });
    }

    asio::awaitable<void> fire(HookPhase phase, json data) const {
        data["thread_id"] = thread_id_;
        data["step"] = step_;
        // Every runtime's event shares the one copy of the window.
        const auto details = std::make_shared<const json>(std::move(data));
        for (const auto& runtime : runtimes_) {
            if (!runtime->handles(phase)) continue;
            // Made outside the co_await expression: GCC 12 destroys an aggregate temporary made
            // inside one twice.
            RuntimeEvent event{std::string(runtime_event_type(phase)), scope_.owner_scope,
                               scope_.run_id, details};
            ToolExecutionContext context{.cancel_token = cancel_token_};
            auto firing = runtime->fire(phase, std::move(event), std::move(context));
            co_await std::move(firing);
        }
    }

  private:
    std::vector<std::shared_ptr<HookRuntime>> runtimes_;
    RuntimeEvent scope_;  // the owner scope and run id the events carry
    std::string thread_id_;
    std::int32_t step_;
    std::shared_ptr<graph::CancelToken> cancel_token_;
};

RuntimeTrustClass trust_of(const qarn::Message& message) {
    switch (message.role) {
        case qarn::Role::User:
            return RuntimeTrustClass::UntrustedInput;
        case qarn::Role::Assistant:
            return RuntimeTrustClass::ModelOutput;
        case qarn::Role::Tool:
            return RuntimeTrustClass::ToolOutput;
        case qarn::Role::System:
        case qarn::Role::Developer:
            break;
    }
    return RuntimeTrustClass::Developer;
}

// The feed of a call's conversation: a graph thread's own, a thread-less run's own, or, for a
// call made outside a run, the epoch's.
std::string conversation_feed_id(const ContextEpoch& epoch,
                                 const graph::ProviderCallIdentity& identity) {
    if (!identity.thread_id.empty()) return epoch.feed_id() + "/thread/" + identity.thread_id;
    if (!identity.run_id.empty()) return epoch.feed_id() + "/run/" + identity.run_id;
    return epoch.feed_id();
}

// What a graph call's records carry: the call's name, and on its answer the dispatch receipt and
// why the model stopped, so that the answer can be given back whole.
constexpr const char* kPayloadMediaType = "application/vnd.brindlax.provider-call+json";

json call_payload(const graph::ProviderCallIdentity& identity) {
    return json{{"origin", identity.origin}, {"call", identity.call}};
}

json answer_payload(const graph::ProviderCallIdentity& identity,
                    const ProviderDispatchReceipt& receipt, const qarn::StopReason& stop) {
    json payload = call_payload(identity);
    payload["dispatch_receipt_id"] = receipt.id();
    payload["stop"] = {{"kind", static_cast<std::int32_t>(stop.kind)}, {"raw", stop.raw}};
    return payload;
}

// The payload's text member `key`; empty when the record carries no such payload.
std::string payload_text(const RuntimeHistoryRecord& record, const char* key) {
    const auto& payload = record.source_payload();
    if (record.source_media_type() != kPayloadMediaType || !payload || !payload->is_object())
        return {};
    return payload->value(key, std::string());
}

bool is_answer(const RuntimeHistoryRecord& record) {
    return !payload_text(record, "dispatch_receipt_id").empty();
}

// The dispatch a turn's record names: its message id is "<dispatch id>/request/<n>" or
// "<dispatch id>/response/<n>".
std::string dispatch_of(const RuntimeHistoryRecord& record) {
    const std::string& id = record.message_id();
    return id.substr(0, std::min(id.rfind("/request/"), id.rfind("/response/")));
}

// The turn a record belongs to: its dispatch id without the dispatch's number ("#<n>").
std::string turn_of(const RuntimeHistoryRecord& record) {
    const std::string& id = record.message_id();
    return id.substr(0, id.find('#'));
}

// The records of the latest turn of the call `identity` names, oldest first, and the feed's head
// before them: found at the end of the feed among the records its outermost step left there,
// which a step that runs for the first time has none of. Reads the feed's last record alone when
// the call is new.
struct CallRecords {
    ContextStoreHead before;
    std::vector<RuntimeHistoryRecord> records;
};

std::optional<CallRecords> records_of_call(ContextStore& store, const ContextStoreFeed& feed,
                                           const graph::ProviderCallIdentity& identity) {
    std::vector<RuntimeHistoryRecord> turn;  // newest first
    const auto found = [&turn](ContextStoreHead before) {
        std::reverse(turn.begin(), turn.end());
        return CallRecords{std::move(before), std::move(turn)};
    };
    std::uint64_t batch = 1;
    for (std::uint64_t through = store.history_head(feed).sequence; through > 0; batch = 16) {
        const std::uint64_t from = through > batch ? through - batch + 1 : 1;
        const auto records = store.hydrate_records(store.snapshot_history(feed, from, through));
        for (auto record = records.rbegin(); record != records.rend(); ++record) {
            const bool of_step = payload_text(*record, "origin") == identity.origin;
            const bool of_call = of_step && payload_text(*record, "call") == identity.call;
            if (turn.empty()) {
                if (!of_step) return std::nullopt;
                if (!of_call) continue;  // another call's turn of the step came after this one's
            } else if (!of_call || turn_of(*record) != turn_of(turn.front()) ||
                       (is_answer(*record) && !is_answer(turn.back()))) {
                return found(ContextStoreHead{record->sequence(), record->id()});
            }
            turn.push_back(*record);
        }
        through = from - 1;
    }
    if (turn.empty()) return std::nullopt;
    return found(ContextStoreHead{});
}

}  // namespace

ProviderTurnNotRecorded::ProviderTurnNotRecorded(const std::string& message,
                                                 ProviderDispatchReceipt receipt,
                                                 qarn::SharedOutcome outcome)
    : graph::ProviderCallNotRecorded(message),
      receipt_(std::move(receipt)),
      outcome_(std::move(outcome)) {}

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
    std::string provider_binding_identity, std::uint64_t max_input_tokens,
    std::vector<std::string> static_required_skill_artifact_ids)
    : RuntimeInterpositionController(
          std::move(provider), std::move(context_store), std::move(dispatch_store),
          std::move(provider_binding_identity), max_input_tokens,
          RuntimeContextRequirements{{}, std::move(static_required_skill_artifact_ids)}) {}

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
    std::string provider_binding_identity, std::uint64_t max_input_tokens,
    RuntimeContextRequirements requirements)
    : provider_(std::move(provider)),
      context_store_(std::move(context_store)),
      dispatch_store_(std::move(dispatch_store)),
      outcomes_(&dispatch_journal::outcome_store(dispatch_store_.get())),
      binding_(std::move(provider_binding_identity)),
      assembler_(required_store(context_store_), max_input_tokens, std::move(requirements)) {
    if (!provider_) throw std::invalid_argument("RuntimeInterpositionController needs a provider");
    if (binding_.empty()) {
        throw std::invalid_argument(
            "RuntimeInterpositionController needs a provider binding identity");
    }
}

void RuntimeInterpositionController::activate(std::string owner_id, ContextEpoch epoch) {
    if (owner_id.empty()) {
        throw std::invalid_argument(
            "RuntimeInterpositionController.activate needs the owner id of the context; an empty "
            "one names nobody");
    }
    std::lock_guard lock(mutex_);
    activation_.emplace(Activation{std::move(owner_id), std::move(epoch)});
}

void RuntimeInterpositionController::clear() {
    std::lock_guard lock(mutex_);
    activation_.reset();
}

bool RuntimeInterpositionController::active() const {
    std::lock_guard lock(mutex_);
    return activation_.has_value();
}

void RuntimeInterpositionController::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
    std::lock_guard lock(mutex_);
    hooks_.swap(runtime);
}  // the replaced runtime goes after the lock: its callbacks take the GIL, its journal a lock

std::shared_ptr<HookRuntime> RuntimeInterpositionController::hook_runtime() const {
    std::lock_guard lock(mutex_);
    return hooks_;
}

void RuntimeInterpositionController::require_strict_turns() {
    std::lock_guard lock(mutex_);
    strict_turns_ = true;
}

RuntimeInterpositionController::TurnSetting RuntimeInterpositionController::turn_setting() const {
    std::unique_lock lock(mutex_);
    if (!activation_) {
        throw std::logic_error(
            "RuntimeInterpositionController is not active: activate(owner_id, epoch) first; an "
            "inactive controller sends nothing");
    }
    TurnSetting setting{*activation_, hooks_};
    const bool strict =
        strict_turns_ || activation_->epoch.guarantee_profile() == RuntimeGuaranteeProfile::Strict;
    lock.unlock();
    if (strict) require_strict_setting(setting);
    return setting;
}

void RuntimeInterpositionController::require_strict_setting(const TurnSetting& setting) const {
    std::string missing;
    const auto lacks = [&](const char* what) {
        missing += (missing.empty() ? "" : ", ") + std::string(what);
    };
    if (!setting.hooks) lacks("a hook runtime");
    if (!dynamic_cast<const DurableContextStore*>(context_store_.get()))
        lacks("a durable context store");
    if (!dynamic_cast<const DurableProviderDispatchReceiptStore*>(dispatch_store_.get()))
        lacks("a durable dispatch receipt store");
    if (!missing.empty()) {
        throw std::logic_error("A strict turn (under ContextEpoch " +
                               setting.activation.epoch.id() +
                               ") needs what this controller lacks: " + missing);
    }
}

qarn::SharedOutcome RuntimeInterpositionController::invoke(ProviderRequest request,
                                                           graph::ProviderCallIdentity identity) {
    return run_blocking(invoke_in_run(std::move(request), std::move(identity), nullptr));
}

asio::awaitable<qarn::SharedOutcome> RuntimeInterpositionController::invoke_in_run(
    ProviderRequest request, graph::ProviderCallIdentity identity,
    std::shared_ptr<HookRuntime> run_hooks) {
    TurnSetting setting = turn_setting();
    const Activation& active = setting.activation;
    RuntimeEvent scope{{},
                       identity.owner_scope.empty() ? active.owner_id : identity.owner_scope,
                       identity.run_id.empty() ? active.epoch.run_id() : identity.run_id,
                       {}};
    const CallHooks hooks(std::move(setting.hooks), std::move(run_hooks), std::move(scope),
                          identity, request.cancel_token);
    const std::string model = request.model;
    const std::shared_ptr<graph::CancelToken> cancel_token = request.cancel_token;
    std::optional<RecordedTurn> recorded = recorded_turn(active, identity, request);
    if (recorded && !recorded->answer.empty()) co_return given_back(*recorded);

    AssembledTurn turn =
        recorded ? std::move(recorded->turn) : assemble(active, identity, std::move(request));
    // The hooks see what is sent: the assembled window, whose event is made only for them.
    if (hooks.handles(HookPhase::BeforeProviderRequest)) {
        co_await hooks.fire(HookPhase::BeforeProviderRequest,
                            graph::provider_request_event(identity.node, turn.request));
    }
    if (!turn.prepared.valid()) {
        // The provider refused the request: nothing is sent, and its failure is the outcome.
        const qarn::SharedOutcome refusal = provider_->dispatch(std::move(turn.prepared));
        co_await hooks.fire(HookPhase::AfterProviderResponse,
                            graph::provider_response_event(identity.node, model, refusal, nullptr));
        co_return refusal;
    }
    const ProviderDispatchReceipt receipt = admit_turn(turn, active.owner_id);
    const dispatch_journal::CallEnd end = co_await dispatch_journal::send(std::move(turn.prepared));
    const bool answered = end.completion() != nullptr;
    if (!answered && !end.may_have_been_accepted())
        dispatch_journal::settle(*outcomes_, receipt, end);

    std::exception_ptr refused;  // by an AfterProviderResponse hook
    try {
        co_await hooks.fire(
            HookPhase::AfterProviderResponse,
            graph::provider_response_event(identity.node, model, end.outcome, end.thrown));
    } catch (...) {
        refused = std::current_exception();
    }
    if (!answered) {
        // A call that may have reached the provider stays unsettled, like one cut off by a stop:
        // it is reconciled by the caller, never sent again on its own. A cancelled run ends as
        // cancelled all the same.
        const bool cancelled = cancel_token && cancel_token->is_cancelled();
        if (end.may_have_been_accepted() && !(cancelled && end.thrown))
            dispatch_journal::throw_unsettled(receipt, end);
        if (refused) std::rethrow_exception(refused);
        if (end.thrown) std::rethrow_exception(end.thrown);
        co_return end.outcome;
    }
    // The answer joins the history before its dispatch is settled: a stop in between leaves an
    // unsettled dispatch whose answer the history holds, never a settled one whose answer is lost.
    // So does a store that fails to write the turn: its error leaves the dispatch unsettled, for
    // the caller to reconcile. A turn kept out of a feed that grew, or of a cancelled run, is
    // settled: the answer is in the error, or the run is over.
    std::exception_ptr unrecorded;
    if (!refused) {
        try {
            record_turn(turn, receipt, end.outcome, identity, cancel_token);
        } catch (const ProviderTurnNotRecorded&) {
            unrecorded = std::current_exception();
        } catch (const graph::CancelledException&) {
            unrecorded = std::current_exception();
        }
    }
    dispatch_journal::settle(*outcomes_, receipt, end);
    if (refused) std::rethrow_exception(refused);
    if (unrecorded) std::rethrow_exception(unrecorded);
    co_return end.outcome;
}

AssembledTurn RuntimeInterpositionController::assemble(const Activation& active,
                                                       const graph::ProviderCallIdentity& identity,
                                                       ProviderRequest request) const {
    std::string feed_id = conversation_feed_id(active.epoch, identity);
    if (feed_id == active.epoch.feed_id())
        return assembler_.assemble(*provider_, active.owner_id, active.epoch, std::move(request));
    return assembler_.assemble_on_feed(*provider_, active.owner_id, active.epoch,
                                       std::move(feed_id), std::move(request));
}

std::optional<RuntimeInterpositionController::RecordedTurn>
RuntimeInterpositionController::recorded_turn(const Activation& active,
                                              const graph::ProviderCallIdentity& identity,
                                              const ProviderRequest& request) const {
    const ContextStoreFeed feed{active.owner_id, conversation_feed_id(active.epoch, identity)};
    if (identity.call.empty() || feed.feed_id == active.epoch.feed_id()) return std::nullopt;
    std::optional<CallRecords> found = records_of_call(*context_store_, feed, identity);
    if (!found) return std::nullopt;
    RecordedTurn recorded{assembler_.assemble_on_feed(*provider_, feed.owner_id, active.epoch,
                                                      feed.feed_id, request, found->before),
                          {}};
    // Only the turn it answered gets the answer back: the same window, sent again.
    if (turn_of(found->records.front()) != turn_dispatch_digest(recorded.turn, feed.owner_id))
        return std::nullopt;
    for (auto& record : found->records) {
        if (is_answer(record)) recorded.answer.push_back(std::move(record));
    }
    if (recorded.answer.empty()) {
        // Its question is the feed's already: the turn adds only its answer.
        const RuntimeHistoryRecord& question = found->records.back();
        recorded.turn.head = ContextStoreHead{question.sequence(), question.id()};
        recorded.turn.new_messages = RequestMessages();
    }
    return recorded;
}

qarn::SharedOutcome RuntimeInterpositionController::given_back(const RecordedTurn& recorded) {
    const std::vector<RuntimeHistoryRecord>& answer = recorded.answer;
    qarn::Completion completion;
    for (const auto& record : answer) completion.messages.push_back(record.message());
    const json stop = answer.back().source_payload()->value("stop", json::object());
    completion.stop.kind = static_cast<qarn::StopKind>(
        stop.value("kind", static_cast<std::int32_t>(qarn::StopKind::Unknown)));
    completion.stop.raw = stop.value("raw", std::string());

    // A stop between the history and the journal left the dispatch unsettled, and the history
    // shows it answered. One settled before keeps its outcome.
    ProviderDispatchOutcomeReceiptData settled;
    settled.dispatch_id = dispatch_of(answer.front());
    settled.dispatch_receipt_id = payload_text(answer.front(), "dispatch_receipt_id");
    settled.state = ProviderDispatchState::Succeeded;
    settled.response_digest = dispatch_journal::response_digest(completion);
    const std::string dispatch_id = settled.dispatch_id;
    outcomes_->settle(dispatch_id, ProviderDispatchOutcomeReceipt::create(std::move(settled)));
    return std::make_shared<const qarn::Outcome>(std::move(completion));
}

std::string RuntimeInterpositionController::turn_dispatch_digest(
    const AssembledTurn& turn, const std::string& owner_id) const {
    return canonical_digest({{"record", "provider_turn_dispatch"},
                             {"version", 1},
                             {"provider_binding_identity", binding_},
                             {"owner_id", owner_id},
                             {"assembly_receipt_id", turn.receipt.id()}});
}

ProviderDispatchReceipt RuntimeInterpositionController::admit_turn(const AssembledTurn& turn,
                                                                   const std::string& owner_id) {
    const std::string turn_id = turn_dispatch_digest(turn, owner_id);
    for (std::uint64_t attempt = 1;; ++attempt) {
        ProviderDispatchReceipt receipt = dispatch_journal::receipt_for_assembled(
            binding_, turn_id + "#" + std::to_string(attempt), turn.receipt, turn.prepared.model());
        switch (dispatch_journal::admit(*dispatch_store_, *outcomes_, binding_, receipt)) {
            case dispatch_journal::Admission::Admitted:
                return receipt;
            case dispatch_journal::Admission::Settled:
                continue;  // decided before: this attempt is the next one
            case dispatch_journal::Admission::Unsettled:
                throw ProviderDispatchUnsettled(std::move(receipt));
            case dispatch_journal::Admission::Conflict:
                throw std::runtime_error("Provider dispatch id " +
                                         quoted_name(receipt.dispatch_id()) +
                                         " already names another dispatch receipt");
        }
    }
}

void RuntimeInterpositionController::record_turn(
    const AssembledTurn& turn, const ProviderDispatchReceipt& receipt,
    const qarn::SharedOutcome& outcome, const graph::ProviderCallIdentity& identity,
    const std::shared_ptr<graph::CancelToken>& cancel_token) {
    if (!cancel_token) {
        append_turn(turn, receipt, outcome, identity);
        return;
    }
    // A cancel runs this callback before it returns, and so waits for records being written:
    // whoever learns of the cancellation afterwards finds nothing more of the run landing.
    std::mutex recording;
    const std::stop_callback wait_for_records(cancel_token->stop_token(),
                                              [&recording] { std::lock_guard done(recording); });
    std::lock_guard lock(recording);
    if (cancel_token->is_cancelled()) {
        throw graph::CancelledException(
            "The run was cancelled while dispatch " + quoted_name(receipt.dispatch_id()) +
            " was answered: its outcome is settled in the dispatch journal, but the turn is not "
            "recorded in the history");
    }
    append_turn(turn, receipt, outcome, identity);
}

// The turn's records land together or not at all: a stop or another writer in between never
// leaves its question without its answer.
void RuntimeInterpositionController::append_turn(const AssembledTurn& turn,
                                                 const ProviderDispatchReceipt& receipt,
                                                 const qarn::SharedOutcome& outcome,
                                                 const graph::ProviderCallIdentity& identity) {
    const auto& completion = std::get<qarn::Completion>(*outcome);
    std::vector<RuntimeHistoryRecord> records;
    std::uint64_t sequence = turn.head.sequence;
    std::optional<std::string> predecessor = turn.head.record_id;
    const auto add = [&](const qarn::Message& message, const std::string& message_id,
                         RuntimeTrustClass trust, json payload) {
        RuntimeHistoryRecordData data;
        data.feed_id = turn.feed.feed_id;
        data.sequence = ++sequence;
        data.message_id = message_id;
        data.trust = trust;
        data.message = message;
        data.predecessor_id = predecessor;
        if (!identity.call.empty()) {
            data.source_payload = std::move(payload);
            data.source_media_type = kPayloadMediaType;
        }
        records.push_back(RuntimeHistoryRecord::create(std::move(data)));
        predecessor = records.back().id();
    };
    for (std::size_t i = 0; i < turn.new_messages.size(); ++i) {
        add(turn.new_messages[i], receipt.dispatch_id() + "/request/" + std::to_string(i + 1),
            trust_of(turn.new_messages[i]), call_payload(identity));
    }
    const auto& answer = completion.messages;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        add(answer[i], receipt.dispatch_id() + "/response/" + std::to_string(i + 1),
            RuntimeTrustClass::ModelOutput, answer_payload(identity, receipt, completion.stop));
    }
    if (context_store_->append_history_records(turn.feed, records,
                                               turn.head.record_id.value_or("")) ==
        ContextStoreAppendResult::Conflict) {
        throw ProviderTurnNotRecorded(
            "The history of feed " + quoted_name(turn.feed.feed_id) +
                " changed while the turn under dispatch " + quoted_name(receipt.dispatch_id()) +
                " was sent: its outcome is settled in the dispatch journal, but the turn is not "
                "recorded in the history; its answer is this error's outcome",
            receipt, outcome);
    }
}

}  // namespace brindlax
