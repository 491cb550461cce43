// The nine enumerations of the context unit. Members are scoped to their enum and compare only
// with members of the same enum.

#include "brindlax/context/context_artifact.hpp"
#include "brindlax/context/context_epoch.hpp"
#include "brindlax/context/context_store.hpp"
#include "brindlax/context/dispatch_receipt_store.hpp"
#include "brindlax/context/history_record.hpp"
#include "context_registrations.hpp"

namespace brindlax::pybind {

// init_context calls this first, so any later registration can use these enums as argument types
// or defaults. No enum calls export_values, so members are reached through their class, as
// RuntimeTrustClass.Developer, and never at module level. Each Python member name is the same as
// its C++ enumerator.
void bind_context_enums(py::module_& module) {
    py::enum_<RuntimeTrustClass>(module, "RuntimeTrustClass")
        .value("UntrustedInput", RuntimeTrustClass::UntrustedInput)
        .value("ModelOutput", RuntimeTrustClass::ModelOutput)
        .value("ToolOutput", RuntimeTrustClass::ToolOutput)
        .value("Developer", RuntimeTrustClass::Developer)
        .value("HostPolicy", RuntimeTrustClass::HostPolicy);
    py::enum_<ContextArtifactKind>(module, "ContextArtifactKind")
        .value("RawHistory", ContextArtifactKind::RawHistory)
        .value("DerivedContext", ContextArtifactKind::DerivedContext)
        .value("RequiredSkill", ContextArtifactKind::RequiredSkill)
        .value("HookOutput", ContextArtifactKind::HookOutput)
        .value("HardConstraint", ContextArtifactKind::HardConstraint);
    py::enum_<ContextPlacement>(module, "ContextPlacement")
        .value("BeforeLatestUser", ContextPlacement::BeforeLatestUser)
        .value("AfterLatestUser", ContextPlacement::AfterLatestUser);
    py::enum_<RuntimeGuaranteeProfile>(module, "RuntimeGuaranteeProfile")
        .value("Legacy", RuntimeGuaranteeProfile::Legacy)
        .value("Recorded", RuntimeGuaranteeProfile::Recorded)
        .value("Strict", RuntimeGuaranteeProfile::Strict);
    // ContextStoreAppendResult, ContextArtifactPutResult and ProviderDispatchReceiptPutResult
    // share the names AlreadyPresent and Conflict. Code must name the enum it means, since a
    // member of one is not equal to the same-named member of another.
    py::enum_<ContextStoreAppendResult>(module, "ContextStoreAppendResult")
        .value("Appended", ContextStoreAppendResult::Appended)
        .value("AlreadyPresent", ContextStoreAppendResult::AlreadyPresent)
        .value("Conflict", ContextStoreAppendResult::Conflict);
    py::enum_<ContextArtifactPutResult>(module, "ContextArtifactPutResult")
        .value("Stored", ContextArtifactPutResult::Stored)
        .value("AlreadyPresent", ContextArtifactPutResult::AlreadyPresent)
        .value("Conflict", ContextArtifactPutResult::Conflict);
    // This enum has three members and ProviderDispatchOutcomePutResult below has four, so a
    // receipt put and an outcome put cannot be handled as one type.
    py::enum_<ProviderDispatchReceiptPutResult>(module, "ProviderDispatchReceiptPutResult")
        .value("Stored", ProviderDispatchReceiptPutResult::Stored)
        .value("AlreadyPresent", ProviderDispatchReceiptPutResult::AlreadyPresent)
        .value("Conflict", ProviderDispatchReceiptPutResult::Conflict);
    // MissingDispatch is the only member without a counterpart in the three other put and append
    // results. Code that handles those results must add a case for it.
    py::enum_<ProviderDispatchOutcomePutResult>(module, "ProviderDispatchOutcomePutResult")
        .value("Stored", ProviderDispatchOutcomePutResult::Stored)
        .value("AlreadyPresent", ProviderDispatchOutcomePutResult::AlreadyPresent)
        .value("Conflict", ProviderDispatchOutcomePutResult::Conflict)
        .value("MissingDispatch", ProviderDispatchOutcomePutResult::MissingDispatch);
    // This enum has six members. Unavailable and Missing are separate members, so code must not
    // treat the two as one case.
    py::enum_<ProviderDispatchState>(module, "ProviderDispatchState")
        .value("Unavailable", ProviderDispatchState::Unavailable)
        .value("Missing", ProviderDispatchState::Missing)
        .value("AdmittedPending", ProviderDispatchState::AdmittedPending)
        .value("Succeeded", ProviderDispatchState::Succeeded)
        .value("Failed", ProviderDispatchState::Failed)
        .value("ReconciliationRequired", ProviderDispatchState::ReconciliationRequired);
}

}  // namespace brindlax::pybind
