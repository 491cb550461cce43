// The enumerations of the native message model. Members are scoped to their enum and compare
// only with members of the same enum.

#include "llm_registrations.hpp"
#include "qarn/content_parts.hpp"
#include "qarn/error.hpp"
#include "qarn/image.hpp"
#include "qarn/message.hpp"
#include "qarn/stop_reason.hpp"
#include "qarn/stream_event.hpp"
#include "qarn/usage.hpp"

namespace brindlax::pybind {
namespace {

// ProviderRole is the type of ProviderMessage.role. It has to be registered before bind_messages
// runs, because pybind11 converts the constructor's default role, Assistant, to a Python object
// when the constructor is defined, and that conversion fails for an unregistered enum.
void bind_message_enums(py::module_& module) {
    py::enum_<qarn::Role>(module, "ProviderRole")
        .value("System", qarn::Role::System)
        .value("Developer", qarn::Role::Developer)
        .value("User", qarn::Role::User)
        .value("Assistant", qarn::Role::Assistant)
        .value("Tool", qarn::Role::Tool);
    // The Python names of these enums do not always follow the C++ names. ToolCallKind gets a
    // Provider prefix, and InvalidReason becomes InvalidToolCallReason, so Python code has to use
    // the bound names.
    py::enum_<qarn::ToolCallKind>(module, "ProviderToolCallKind")
        .value("ClientExecuted", qarn::ToolCallKind::ClientExecuted)
        .value("ServerExecuted", qarn::ToolCallKind::ServerExecuted)
        .value("ApprovalRequest", qarn::ToolCallKind::ApprovalRequest);
    // Several member names recur across enums: Truncated here and in ProviderErrorKind, Unknown in
    // ProviderStopKind and ProviderRetryClass, and Refusal in ProviderStopKind and
    // ProviderPartKind. No export_values call is made, so none of them is placed at module level,
    // where they would overwrite each other.
    py::enum_<qarn::InvalidReason>(module, "InvalidToolCallReason")
        .value("Truncated", qarn::InvalidReason::Truncated)
        .value("NotJson", qarn::InvalidReason::NotJson)
        .value("DuplicateKey", qarn::InvalidReason::DuplicateKey)
        .value("DepthExceeded", qarn::InvalidReason::DepthExceeded)
        .value("Empty", qarn::InvalidReason::Empty)
        .value("Other", qarn::InvalidReason::Other);
}

// In Python the usage enums carry a Usage prefix. The C++ Evidence becomes UsageEvidence.
void bind_usage_enums(py::module_& module) {
    py::enum_<qarn::Evidence>(module, "UsageEvidence")
        .value("Reported", qarn::Evidence::Reported)
        .value("Derived", qarn::Evidence::Derived);
    py::enum_<qarn::UsageStage>(module, "UsageStage")
        .value("Missing", qarn::UsageStage::Missing)
        .value("Partial", qarn::UsageStage::Partial)
        .value("Final", qarn::UsageStage::Final);
    py::enum_<qarn::UsageQuality>(module, "UsageQuality")
        .value("Consistent", qarn::UsageQuality::Consistent)
        .value("Inconsistent", qarn::UsageQuality::Inconsistent);
}

// ProviderStopKind has ten members and ProviderErrorKind has nineteen. Each Python member name is
// spelled exactly like its C++ enumerator.
void bind_outcome_enums(py::module_& module) {
    py::enum_<qarn::StopKind>(module, "ProviderStopKind")
        .value("EndTurn", qarn::StopKind::EndTurn)
        .value("ToolUse", qarn::StopKind::ToolUse)
        .value("MaxTokens", qarn::StopKind::MaxTokens)
        .value("StopSequence", qarn::StopKind::StopSequence)
        .value("ContentFilter", qarn::StopKind::ContentFilter)
        .value("Refusal", qarn::StopKind::Refusal)
        .value("PauseTurn", qarn::StopKind::PauseTurn)
        .value("ContextLimit", qarn::StopKind::ContextLimit)
        .value("MalformedCall", qarn::StopKind::MalformedCall)
        .value("Unknown", qarn::StopKind::Unknown);
    // Every enumerator needs its own value line here to have a Python name. An ErrorKind member
    // added in C++ without one has no name in Python.
    py::enum_<qarn::ErrorKind>(module, "ProviderErrorKind")
        .value("InvalidConfig", qarn::ErrorKind::InvalidConfig)
        .value("InvalidRequest", qarn::ErrorKind::InvalidRequest)
        .value("Unsupported", qarn::ErrorKind::Unsupported)
        .value("Transport", qarn::ErrorKind::Transport)
        .value("ProtocolCorrupt", qarn::ErrorKind::ProtocolCorrupt)
        .value("Truncated", qarn::ErrorKind::Truncated)
        .value("RemoteFailure", qarn::ErrorKind::RemoteFailure)
        .value("Cancelled", qarn::ErrorKind::Cancelled)
        .value("DeadlineExceeded", qarn::ErrorKind::DeadlineExceeded)
        .value("ResourceLimit", qarn::ErrorKind::ResourceLimit)
        .value("Misuse", qarn::ErrorKind::Misuse)
        .value("ReplayIneligible", qarn::ErrorKind::ReplayIneligible)
        .value("Authentication", qarn::ErrorKind::Authentication)
        .value("Permission", qarn::ErrorKind::Permission)
        .value("NotFound", qarn::ErrorKind::NotFound)
        .value("RateLimited", qarn::ErrorKind::RateLimited)
        .value("QuotaExhausted", qarn::ErrorKind::QuotaExhausted)
        .value("LimitUnknown", qarn::ErrorKind::LimitUnknown)
        .value("Overloaded", qarn::ErrorKind::Overloaded);
    // ProviderRetryClass and ProviderRetrySafety are bound as two separate enums.
    py::enum_<qarn::RetryClass>(module, "ProviderRetryClass")
        .value("Never", qarn::RetryClass::Never)
        .value("Transient", qarn::RetryClass::Transient)
        .value("AfterReset", qarn::RetryClass::AfterReset)
        .value("Unknown", qarn::RetryClass::Unknown);
    py::enum_<qarn::RetrySafety>(module, "ProviderRetrySafety")
        .value("NotSent", qarn::RetrySafety::NotSent)
        .value("PossiblyAccepted", qarn::RetrySafety::PossiblyAccepted)
        .value("RejectedBeforeOutput", qarn::RetrySafety::RejectedBeforeOutput)
        .value("OutputObserved", qarn::RetrySafety::OutputObserved);
}

// ProviderPartKind lists nine kinds of part, and ProviderDeltaChannel has the two channels Content
// and Signature.
void bind_content_enums(py::module_& module) {
    py::enum_<qarn::ImageDetail>(module, "ProviderImageDetail")
        .value("Auto", qarn::ImageDetail::Auto)
        .value("Low", qarn::ImageDetail::Low)
        .value("High", qarn::ImageDetail::High)
        .value("Original", qarn::ImageDetail::Original);
    py::enum_<qarn::PartKind>(module, "ProviderPartKind")
        .value("Text", qarn::PartKind::Text)
        .value("Refusal", qarn::PartKind::Refusal)
        .value("ToolCall", qarn::PartKind::ToolCall)
        .value("Thinking", qarn::PartKind::Thinking)
        .value("RedactedThinking", qarn::PartKind::RedactedThinking)
        .value("ServerToolResult", qarn::PartKind::ServerToolResult)
        .value("Reasoning", qarn::PartKind::Reasoning)
        .value("Opaque", qarn::PartKind::Opaque)
        .value("Thought", qarn::PartKind::Thought);
    py::enum_<qarn::DeltaChannel>(module, "ProviderDeltaChannel")
        .value("Content", qarn::DeltaChannel::Content)
        .value("Signature", qarn::DeltaChannel::Signature);
}

}  // namespace

// The thirteen enumerations, in their fixed registration order.
void bind_model_enums(py::module_& module) {
    // Message enums come first because later registration steps use ProviderRole as a default
    // argument value, which pybind11 converts when that definition runs.
    bind_message_enums(module);
    bind_usage_enums(module);
    bind_outcome_enums(module);
    bind_content_enums(module);
}

}  // namespace brindlax::pybind
