#pragma once

// The JSON document behind a hook definition's canonical text, and the strict reading of one.

#include "brindlax/hooks/hook_definition.hpp"
#include "brindlax/json.hpp"

namespace brindlax::hooks {

inline constexpr const char* kHookDefinitionFormat = "brindlax.hook_definition.v1";

// For a record that passed create()'s checks: only the keys its predicate and mapper kinds use.
json definition_document(const HookDefinitionData& data);

// Refuses, with std::invalid_argument naming the place, anything but an object of exactly the
// keys definition_document() writes, with values of their types.
HookDefinitionData definition_from_document(const json& document);

}  // namespace brindlax::hooks
