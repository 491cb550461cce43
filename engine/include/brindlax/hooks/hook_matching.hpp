#pragma once

// How a hook definition meets a runtime event: whether its predicate matches, and the input its
// mapper builds for the hook target.

#include <memory>

#include "brindlax/hooks/hook_definition.hpp"
#include "brindlax/hooks/runtime_event.hpp"

namespace brindlax {

// For a predicate that HookDefinition::create accepted; never throws for one.
bool hook_predicate_matches(const HookPredicate& predicate, const RuntimeEvent& event);

// For a mapper that HookDefinition::create accepted. A HostMapper input is the whole event
// (runtime_event_document): the host mapper `runtime_event` is exactly that, and a host that
// provides other mappers maps it further in its executor, which the invocation tells which
// mapper was asked for. An input that is a part of the event's data shares it.
std::shared_ptr<const json> map_hook_input(const HookInputMapper& mapper,
                                           const RuntimeEvent& event);

}  // namespace brindlax
