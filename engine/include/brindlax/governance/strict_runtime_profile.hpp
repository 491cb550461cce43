#pragma once

// A strict runtime profile: one provider, durable context and dispatch receipt stores, a mandatory
// hook runtime and the artifacts every turn must carry, bundled with an interposition controller
// of its own (runtime_interposition_controller.hpp) that governs turns with them. Attached to a
// graph engine, it governs that engine's runs: their built-in "llm_call" nodes dispatch through
// its controller, and its hook runtime is the runs' hook runtime (docs/context.md).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindlax/context/context_epoch.hpp"
#include "brindlax/context/context_store.hpp"
#include "brindlax/context/dispatch_receipt_store.hpp"
#include "brindlax/governance/runtime_interposition_controller.hpp"
#include "brindlax/provider.hpp"

namespace brindlax {

class HookRuntime;

namespace graph {
class GraphEngine;
}

struct StrictRuntimeProfileConfig {
    std::shared_ptr<Provider> provider;
    std::shared_ptr<DurableContextStore> context_store;
    std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store;
    std::shared_ptr<HookRuntime> hook_runtime;
    std::string provider_binding_identity;
    std::uint64_t max_input_tokens = 0;  // 0: no limit
    std::vector<std::string> required_context_artifact_ids;
    std::vector<std::string> required_skill_artifact_ids;
};

class StrictRuntimeProfile {
  public:
    // Throws std::invalid_argument for an empty provider, store or hook runtime, or an empty
    // binding identity: a strict profile never runs without them.
    explicit StrictRuntimeProfile(StrictRuntimeProfileConfig config);

    // As the controller's.
    void activate(std::string owner_id, ContextEpoch epoch);
    void clear();
    bool active() const;

    // Installs the profile's controller (GraphEngine::set_runtime_interposition) and hook runtime
    // (GraphEngine::set_hook_runtime) in `engine`, replacing what it had.
    void attach(graph::GraphEngine& engine) const;

    std::shared_ptr<RuntimeInterpositionController> interposition() const { return controller_; }
    std::shared_ptr<HookRuntime> hooks() const { return hooks_; }
    std::shared_ptr<DurableContextStore> context_store() const { return context_store_; }
    std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store() const {
        return dispatch_store_;
    }

  private:
    std::shared_ptr<DurableContextStore> context_store_;
    std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store_;
    std::shared_ptr<HookRuntime> hooks_;
    std::shared_ptr<RuntimeInterpositionController> controller_;
};

}  // namespace brindlax
