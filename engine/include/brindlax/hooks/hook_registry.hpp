#pragma once

// The hook registry: the admitted definitions of one hook runtime, each bound to the contract of
// its target, and the lookup of the definitions that fire for an event.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/hooks/hook_definition.hpp"
#include "brindlax/hooks/runtime_event.hpp"
#include "brindlax/tool.hpp"

namespace brindlax {

// What the host says about one hook target: the tool that stands for it, the capabilities it
// provides and the widest effect it may have.
struct HookTargetContract {
    Tool* tool = nullptr;  // not owned: the host keeps it alive as long as the registry
    std::set<std::string> required_capabilities;
    ToolEffectClass effect = ToolEffectClass::Unknown;
};

// The host's contracts by target id; no contract for an id the host does not know.
using HookTargetContractLookup =
    std::function<std::optional<HookTargetContract>(std::string_view target_id)>;

// Filled by admit() before the registry is shared; after that it is only read, from any thread.
class HookRegistry {
  public:
    // `host_mapper_ids`: the host mappers the host's executor provides besides
    // kRuntimeEventHostMapper, which every registry knows.
    HookRegistry(HookTargetContractLookup lookup, std::set<std::string> host_mapper_ids);

    // Throws std::invalid_argument when the id was admitted before, the target has no contract
    // (or no tool), the target lacks a capability the definition requires, the definition
    // declares an effect wider than its target's, or its input names an unknown host mapper.
    void admit(HookDefinition definition);

    // Whether any definition fires in `phase`: callers skip building an event otherwise.
    bool handles(HookPhase phase) const;
    // The definitions of `phase` whose predicate matches, highest priority first, equal
    // priorities in definition id order.
    std::vector<const HookDefinition*> matching(HookPhase phase, const RuntimeEvent& event) const;
    std::optional<HookTargetContract> contract(std::string_view target_id) const;

  private:
    static constexpr std::size_t kPhaseCount = 9;

    HookTargetContractLookup lookup_;
    std::set<std::string, std::less<>> host_mapper_ids_;
    std::set<std::string, std::less<>> definition_ids_;
    // Per phase, in firing order.
    std::array<std::vector<HookDefinition>, kPhaseCount> by_phase_;
};

}  // namespace brindlax
