#pragma once

// The member names of the hook enumerations, as canonical texts and messages spell them, in the
// order of the members' values.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/json.hpp"

namespace brindlax::hook_names {

inline constexpr std::array<std::string_view, 9> kPhase = {"MessageAdmitted",
                                                           "BeforeProviderRequest",
                                                           "AfterProviderResponse",
                                                           "BeforeToolExecution",
                                                           "AfterToolExecution",
                                                           "CheckpointPublished",
                                                           "BeforeTerminalPublication",
                                                           "RunFailed",
                                                           "RunCancelled"};
inline constexpr std::array<std::string_view, 2> kDelivery = {"BlockingMandatory",
                                                              "DurableObservational"};
inline constexpr std::array<std::string_view, 2> kFailureMode = {"FailClosed", "Continue"};
inline constexpr std::array<std::string_view, 2> kIdempotency = {"Idempotent", "NonIdempotent"};
inline constexpr std::array<std::string_view, 6> kPredicateKind = {"True", "All",    "Any",
                                                                   "Not",  "Equals", "Exists"};
inline constexpr std::array<std::string_view, 4> kEventField = {"Type", "OwnerScope", "RunId",
                                                                "DataPointer"};
inline constexpr std::array<std::string_view, 3> kInputMapperKind = {"JsonPointer", "Template",
                                                                     "HostMapper"};
inline constexpr std::array<std::string_view, 5> kEffect = {"Unknown", "ReadOnly", "ExternalRead",
                                                            "WorkspaceWrite", "ExternalWrite"};

// "" for a value that names no member.
template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view{};
}

template <class Enum, std::size_t N>
std::optional<Enum> member_named(std::string_view name,
                                 const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// A text from a definition as messages quote it: in double quotes, JSON-escaped, with bytes that
// are not UTF-8 shown as U+FFFD, so that every message is itself valid text.
inline std::string quoted_text(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace brindlax::hook_names
