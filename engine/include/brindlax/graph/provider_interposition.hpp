#pragma once

// Where a graph engine hands its built-in nodes' provider calls to a governing boundary instead of
// sending them itself (GraphEngine::set_runtime_interposition). The boundary's working (context
// assembly, dispatch receipts, history) is the context governance library's
// (brindlax/governance/runtime_interposition_controller.hpp); the graph only knows this
// interface.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "brindlax/provider_request.hpp"
#include "qarn/outcome.hpp"

namespace brindlax {
class HookRuntime;
}

namespace brindlax::graph {

// Who makes a provider call: the run and node it belongs to. Every field is empty (step 0) for a
// call made outside a run.
struct ProviderCallIdentity {
    std::string owner_scope;  // RunMetadata::owner_scope
    std::string run_id;
    std::string thread_id;
    std::string node;
    std::int32_t step = 0;
    // The call's name, the same whenever its task runs its step again (resumed from the step's
    // checkpoint after a crash, or retried): `origin` names the outermost step of the run it
    // belongs to (RunContext::step_origin), `call` the call within it (the origin, then the
    // subgraph nodes and steps down to the node).
    std::string origin;
    std::string call;
};

// A call the boundary sent and had answered (and paid for) but could not keep in its
// conversation. Its node is not tried again: that would pay for the call once more.
class ProviderCallNotRecorded : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ProviderInterposition {
  public:
    virtual ~ProviderInterposition() = default;

    // Makes one provider call of a run's node through the boundary and returns its outcome, a
    // failure included. The boundary fires the call's provider phases (BeforeProviderRequest,
    // AfterProviderResponse) itself, through its own hook runtime and through `run_hooks` (the
    // run's, may be empty), each runtime once: the node fires neither. Throws what keeps the
    // request from being sent (HookBoundaryBlocked, a refused context budget, a dispatch that is
    // waiting to be reconciled), and ProviderCallNotRecorded for an answer it could not keep.
    virtual asio::awaitable<qarn::SharedOutcome> invoke_in_run(
        ProviderRequest request, ProviderCallIdentity identity,
        std::shared_ptr<HookRuntime> run_hooks) = 0;
};

}  // namespace brindlax::graph
