/*
 * Admits hook definitions after checking each one against its target's contract and against the
 * host mappers on offer. It keeps the admitted definitions per phase in firing order, so
 * matching() returns the definitions whose predicates match an event already in the order they
 * fire. The contract lookup is called on every admit() and every contract() call, and nothing from
 * it is cached. Definition ids are unique across all phases.
 */
#include "brindlax/hooks/hook_registry.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "brindlax/hooks/hook_matching.hpp"
#include "hook_names.hpp"

namespace brindlax {
namespace {

using hook_names::quoted_text;

// Firing order: higher priority first, then definition ids in byte order.
bool fires_before(const HookDefinition& first, const HookDefinition& second) {
    // For example, priorities 10 for "b", 10 for "a" and 5 for "c" fire as "a", "b", "c".
    if (first.data().priority != second.data().priority)
        return first.data().priority > second.data().priority;
    return first.id() < second.id();
}

std::invalid_argument refusal(const HookDefinition& definition, const std::string& problem) {
    return std::invalid_argument("Hook definition " + quoted_text(definition.id()) + " " + problem);
}

}  // namespace

HookRegistry::HookRegistry(HookTargetContractLookup lookup, std::set<std::string> host_mapper_ids)
    : lookup_(std::move(lookup)), host_mapper_ids_(host_mapper_ids.begin(), host_mapper_ids.end()) {
    // The runtime-event mapper is always available, whatever set the host passed in.
    host_mapper_ids_.emplace(kRuntimeEventHostMapper);
}

void HookRegistry::admit(HookDefinition definition) {
    const HookDefinitionData& data = definition.data();
    if (definition_ids_.count(definition.id())) throw refusal(definition, "is already admitted");
    // Without a lookup, every definition is refused as naming a target that has no contract.
    const auto target = lookup_ ? lookup_(data.target_id) : std::nullopt;
    if (!target || !target->tool)
        throw refusal(definition, "names the target " + quoted_text(data.target_id) +
                                      ", which has no contract");
    for (const auto& capability : data.required_capabilities) {
        if (!target->required_capabilities.count(capability)) {
            throw refusal(definition, "requires the capability " + quoted_text(capability) +
                                          ", which its target " + quoted_text(data.target_id) +
                                          " does not provide");
        }
    }
    // Compares the enumeration values, whose order is Unknown, ReadOnly, ExternalRead,
    // WorkspaceWrite, ExternalWrite. A WorkspaceWrite hook on a ReadOnly target is therefore
    // refused, while a ReadOnly hook on a WorkspaceWrite target passes.
    if (data.effect > target->effect) {
        throw refusal(definition, "declares the effect " +
                                      std::string(tool_effect_class_name(data.effect)) +
                                      ", wider than its target's " +
                                      std::string(tool_effect_class_name(target->effect)));
    }
    const HookInputMapper& mapper = data.input_mapper;
    if (mapper.kind == HookInputMapperKind::HostMapper &&
        !host_mapper_ids_.count(mapper.host_mapper_id)) {
        throw refusal(definition, "asks for the host mapper " + quoted_text(mapper.host_mapper_id) +
                                      ", which this host does not provide");
    }
    // at() throws for a phase outside the table before the id is recorded, so such a refused
    // definition does not block a later admit of the same id.
    auto& phase = by_phase_.at(static_cast<std::size_t>(data.phase));
    definition_ids_.insert(definition.id());
    // Inserting at upper_bound keeps each phase sorted by fires_before, so matching() never has to
    // sort.
    phase.insert(std::upper_bound(phase.begin(), phase.end(), definition, fires_before),
                 std::move(definition));
}

bool HookRegistry::handles(HookPhase phase) const {
    const auto index = static_cast<std::size_t>(phase);
    return index < kPhaseCount && !by_phase_[index].empty();
}

std::vector<const HookDefinition*> HookRegistry::matching(HookPhase phase,
                                                          const RuntimeEvent& event) const {
    std::vector<const HookDefinition*> found;
    // A phase outside the table, or one with no definitions, gives an empty result without
    // evaluating any predicate.
    if (!handles(phase)) return found;
    for (const auto& definition : by_phase_[static_cast<std::size_t>(phase)]) {
        if (hook_predicate_matches(definition.data().predicate, event))
            found.push_back(&definition);
    }
    return found;
}

std::optional<HookTargetContract> HookRegistry::contract(std::string_view target_id) const {
    return lookup_ ? lookup_(target_id) : std::nullopt;
}

}  // namespace brindlax
