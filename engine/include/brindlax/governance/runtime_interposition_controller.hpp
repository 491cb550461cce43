#pragma once

// The interposition controller stands between provider calls and one provider. Once activated
// for an owner and a context epoch, every request it invokes becomes a governed turn
// (docs/context.md, "Governed turns"):
//
//   hooks (BeforeProviderRequest) -> assembly (runtime_turn_assembler.hpp) -> dispatch receipt
//   -> dispatch -> settle -> hooks (AfterProviderResponse) -> history append
//
// A graph engine hands it its built-in "llm_call" nodes' calls (GraphEngine::
// set_runtime_interposition); a host may invoke it directly too. An inactive controller sends
// nothing: invoke throws.
//
// Each conversation keeps a feed of its own under the active owner, so conversations never mix:
// a direct invoke uses the epoch's feed, a graph run's calls the feed "<epoch feed>/thread/<thread
// id>" of their thread (or "<epoch feed>/run/<run id>" for a run without a thread), whose window
// is that feed's whole history.
//
// A graph run's call names itself (graph::ProviderCallIdentity::call), and its records carry that
// name: a task that runs its step again (resumed after a crash, or retried) finds its turn
// recorded at the end of its feed. When the window it would send is the one that turn sent, it
// gets the recorded answer back: nothing is sent, and a dispatch left unsettled by the crash is
// settled Succeeded. A question recorded without its answer (as an older engine could leave it)
// is held, and its dispatch decided by the journal: unsettled, it waits for the caller.
//
// Dispatch ids are the turn's own: derived from the binding, the owner and the assembly receipt
// (which names the epoch, the history window and the request), numbered from 1. The same turn
// invoked again (after a crash, say) finds its dispatch in the journal: settled, it is sent under
// the next number; unsettled, it is not sent, and invoke throws ProviderDispatchUnsettled until
// the caller settles it. A completed turn appends its new messages and its answer to the feed's
// history in one write (all of them or none), so the next turn's window holds them.
//
// Several threads may invoke one controller at once; turns on one feed should follow one another,
// since a turn whose feed grew while it was sent is not recorded (ProviderTurnNotRecorded, its
// dispatch settled and its answer in the error). A completed turn joins the history before its
// dispatch is settled Succeeded, so a settled success is always in the history; a turn the store
// fails to write stays unsettled.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlax/cancel_token.hpp"
#include "brindlax/context/context_epoch.hpp"
#include "brindlax/context/context_receipts.hpp"
#include "brindlax/context/context_store.hpp"
#include "brindlax/context/dispatch_receipt_store.hpp"
#include "brindlax/fork_safety.hpp"
#include "brindlax/governance/runtime_turn_assembler.hpp"
#include "brindlax/graph/provider_interposition.hpp"
#include "brindlax/provider.hpp"
#include "qarn/outcome.hpp"

namespace brindlax {

class HookRuntime;

// A turn that was answered (paid for, its dispatch settled Succeeded) but could not join its
// feed's history, because the feed grew while it was sent. The answer is here.
class ProviderTurnNotRecorded : public graph::ProviderCallNotRecorded {
  public:
    ProviderTurnNotRecorded(const std::string& message, ProviderDispatchReceipt receipt,
                            qarn::SharedOutcome outcome);

    const ProviderDispatchReceipt& receipt() const noexcept { return receipt_; }
    const qarn::SharedOutcome& outcome() const noexcept { return outcome_; }

  private:
    ProviderDispatchReceipt receipt_;
    qarn::SharedOutcome outcome_;
};

class RuntimeInterpositionController final : public graph::ProviderInterposition {
  public:
    // Throws std::invalid_argument for an empty provider or store, a dispatch receipt store that
    // cannot settle outcomes, or an empty binding identity. max_input_tokens 0: no limit.
    RuntimeInterpositionController(
        std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
        std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
        std::string provider_binding_identity, std::uint64_t max_input_tokens = 0,
        std::vector<std::string> static_required_skill_artifact_ids = {});
    RuntimeInterpositionController(std::shared_ptr<Provider> provider,
                                   std::shared_ptr<ContextStore> context_store,
                                   std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                   std::string provider_binding_identity,
                                   std::uint64_t max_input_tokens,
                                   RuntimeContextRequirements requirements);

    // Governs later turns for the context of `owner_id` (not empty, else std::invalid_argument)
    // under `epoch`, replacing an earlier activation. clear() ends it.
    void activate(std::string owner_id, ContextEpoch epoch);
    void clear();
    bool active() const;

    // From now on, every turn is governed as under a Strict epoch, whatever its epoch says: it
    // needs a hook runtime and durable stores. A strict runtime profile's controller is.
    void require_strict_turns();

    // The hooks the controller fires its turns' provider phases through; empty: none.
    void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);
    std::shared_ptr<HookRuntime> hook_runtime() const;

    // One governed turn on the calling thread; returns its outcome, a failure included. Throws
    // std::logic_error while inactive, and when the epoch is Strict and the controller lacks a
    // hook runtime or durable stores (require_strict_turns()); HookBoundaryBlocked,
    // ContextBudgetBlocked, ProviderDispatchUnsettled, and what assembly and the journal throw.
    qarn::SharedOutcome invoke(ProviderRequest request, graph::ProviderCallIdentity identity = {});

    asio::awaitable<qarn::SharedOutcome> invoke_in_run(
        ProviderRequest request, graph::ProviderCallIdentity identity,
        std::shared_ptr<HookRuntime> run_hooks) override;

  private:
    struct Activation {
        std::string owner_id;
        ContextEpoch epoch;
    };

    // The activation and the hooks of a turn about to start. Throws when it cannot start.
    struct TurnSetting {
        Activation activation;
        std::shared_ptr<HookRuntime> hooks;
    };
    TurnSetting turn_setting() const;
    void require_strict_setting(const TurnSetting& setting) const;
    AssembledTurn assemble(const Activation& active, const graph::ProviderCallIdentity& identity,
                           ProviderRequest request) const;
    // The turn of the call `identity` names whose records its step left at the end of its feed,
    // assembled again as it was sent, when `request` makes that very turn: the same window.
    struct RecordedTurn {
        AssembledTurn turn;                        // with its question held when the feed has it
        std::vector<RuntimeHistoryRecord> answer;  // empty when only its question was recorded
    };
    std::optional<RecordedTurn> recorded_turn(const Activation& active,
                                              const graph::ProviderCallIdentity& identity,
                                              const ProviderRequest& request) const;
    // The recorded answer as the call's outcome; its dispatch is settled Succeeded if it was not.
    qarn::SharedOutcome given_back(const RecordedTurn& recorded);
    // The digest the turn's dispatch ids start with: "<it>#1", "<it>#2", ...
    std::string turn_dispatch_digest(const AssembledTurn& turn, const std::string& owner_id) const;
    // The receipt of the turn's first dispatch id whose journal entry is new, persisted.
    ProviderDispatchReceipt admit_turn(const AssembledTurn& turn, const std::string& owner_id);
    // Appends the turn's new messages and its answer to the feed's history, unless the run was
    // cancelled: a cancel that comes meanwhile waits until the records have landed. Throws
    // ProviderTurnNotRecorded when the feed grew, CancelledException for a cancelled run.
    void record_turn(const AssembledTurn& turn, const ProviderDispatchReceipt& receipt,
                     const qarn::SharedOutcome& outcome,
                     const graph::ProviderCallIdentity& identity,
                     const std::shared_ptr<graph::CancelToken>& cancel_token);
    void append_turn(const AssembledTurn& turn, const ProviderDispatchReceipt& receipt,
                     const qarn::SharedOutcome& outcome,
                     const graph::ProviderCallIdentity& identity);

    std::shared_ptr<Provider> provider_;
    std::shared_ptr<ContextStore> context_store_;
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store_;
    ProviderDispatchOutcomeStore* outcomes_;  // dispatch_store_, seen as an outcome store
    std::string binding_;
    RuntimeTurnAssembler assembler_;  // over *context_store_

    mutable ForkSafeMutex mutex_;  // guards the members below; never held while calling out
    std::optional<Activation> activation_;
    std::shared_ptr<HookRuntime> hooks_;
    bool strict_turns_ = false;
};

}  // namespace brindlax
