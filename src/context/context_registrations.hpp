#pragma once

// The registration steps of init_context, one per group of classes, in the files beside this
// one (docs/context.md).

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// RuntimeTrustClass, ContextArtifactKind, ContextPlacement, RuntimeGuaranteeProfile,
// ContextStoreAppendResult, ContextArtifactPutResult, ProviderDispatchReceiptPutResult,
// ProviderDispatchOutcomePutResult, ProviderDispatchState.
void bind_context_enums(py::module_& module);
// RuntimeHistoryRecordData, RuntimeHistoryRecord, ContextArtifactData, ContextArtifact.
void bind_history_records_and_artifacts(py::module_& module);
// ContextEpochData, ContextEpoch, ContextAssemblyReceiptData, ContextAssemblyReceipt.
void bind_epochs_and_assembly_receipts(py::module_& module);
// ContextStoreFeed, ContextStoreHead, ContextHistoryRange, ContextStore, DurableContextStore,
// InMemoryContextStore, SQLiteContextStore.
void bind_context_stores(py::module_& module);
// RuntimeContextRequirements, ContextTransformReceiptData, ContextTransformReceipt,
// validate_context_transform_receipt.
void bind_transform_receipts(py::module_& module);
// ContextBudgetBlocked and its translator.
void bind_context_budget_blocked(py::module_& module);
// RuntimeTurnAssembler.
void bind_turn_assembler(py::module_& module);
// ProviderDispatchReceiptData, ProviderDispatchReceipt, ProviderDispatchOutcomeReceiptData,
// ProviderDispatchOutcomeReceipt.
void bind_dispatch_receipts(py::module_& module);
// ProviderDispatchReceiptStore, DurableProviderDispatchReceiptStore,
// InMemoryProviderDispatchReceiptStore, SQLiteProviderDispatchReceiptStore.
void bind_dispatch_receipt_stores(py::module_& module);
// ControlledProvider, and the translator that hands a caller an unsettled dispatch's receipt.
void bind_controlled_provider(py::module_& module);
// RuntimeInterpositionController, StrictRuntimeProfile.
void bind_runtime_interposition(py::module_& module);

}  // namespace brindlax::pybind
