/*
 * Lists the names written in canonical text for five context enumerations. Each table pairs the
 * enumeration's own name with one name per member, and these go to the canonical form's EnumNames
 * helper.
 */
#pragma once

// The names under which the context enumerations are written in canonical text: those of their
// members in Python.

#include "brindlax/context/context_artifact.hpp"
#include "brindlax/context/context_epoch.hpp"
#include "brindlax/context/dispatch_receipts.hpp"
#include "brindlax/context/history_record.hpp"
#include "canonical_form.hpp"

namespace brindlax::context_detail {

// Renaming an entry changes the text written for that member. Text written under the old name then
// names no member and is refused when read back.
inline constexpr EnumNames<RuntimeTrustClass, 5> kTrustClasses{
    "RuntimeTrustClass",
    {"UntrustedInput", "ModelOutput", "ToolOutput", "Developer", "HostPolicy"}};
inline constexpr EnumNames<ContextArtifactKind, 5> kArtifactKinds{
    "ContextArtifactKind",
    {"RawHistory", "DerivedContext", "RequiredSkill", "HookOutput", "HardConstraint"}};
inline constexpr EnumNames<ContextPlacement, 2> kPlacements{
    "ContextPlacement", {"BeforeLatestUser", "AfterLatestUser"}};
inline constexpr EnumNames<RuntimeGuaranteeProfile, 3> kGuaranteeProfiles{
    "RuntimeGuaranteeProfile", {"Legacy", "Recorded", "Strict"}};
inline constexpr EnumNames<ProviderDispatchState, 6> kDispatchStates{
    "ProviderDispatchState",
    {"Unavailable", "Missing", "AdmittedPending", "Succeeded", "Failed", "ReconciliationRequired"}};

}  // namespace brindlax::context_detail
