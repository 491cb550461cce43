#pragma once

// The member names of the hook enumerations, as canonical texts and messages spell them.

#include <cstddef>
#include <string>
#include <string_view>

#include "brindlax/enum_names.hpp"
#include "brindlax/hooks/hook_definition.hpp"
#include "brindlax/json.hpp"

namespace brindlax::hook_names {

inline constexpr EnumNames<HookPhase, 9> kPhase{
    "HookPhase",
    {"MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
     "AfterToolExecution", "CheckpointPublished", "BeforeTerminalPublication", "RunFailed",
     "RunCancelled"}};
inline constexpr EnumNames<HookDelivery, 2> kDelivery{
    "HookDelivery", {"BlockingMandatory", "DurableObservational"}};
inline constexpr EnumNames<HookFailureMode, 2> kFailureMode{"HookFailureMode",
                                                            {"FailClosed", "Continue"}};
inline constexpr EnumNames<HookIdempotency, 2> kIdempotency{"HookIdempotency",
                                                            {"Idempotent", "NonIdempotent"}};
inline constexpr EnumNames<HookPredicateKind, 6> kPredicateKind{
    "HookPredicateKind", {"True", "All", "Any", "Not", "Equals", "Exists"}};
inline constexpr EnumNames<RuntimeEventField, 4> kEventField{
    "RuntimeEventField", {"Type", "OwnerScope", "RunId", "DataPointer"}};
inline constexpr EnumNames<HookInputMapperKind, 3> kInputMapperKind{
    "HookInputMapperKind", {"JsonPointer", "Template", "HostMapper"}};
inline constexpr EnumNames<ToolEffectClass, 5> kEffect{
    "ToolEffectClass", {"Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite", "ExternalWrite"}};

// "" for a value that names no member.
template <class Enum, std::size_t N>
std::string_view name_or_empty(Enum value, const EnumNames<Enum, N>& names) {
    return names.contains(value) ? names.name(value) : std::string_view{};
}

// A text from a definition as messages quote it: in double quotes, JSON-escaped, with bytes that
// are not UTF-8 shown as U+FFFD, so that every message is itself valid text.
inline std::string quoted_text(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace brindlax::hook_names
