// The option records and enumerations of the four provider wire families. They are plain values:
// ProviderControls stores copies of them, so a record changed after it was assigned there must
// be assigned again.

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "qarn/chat_options.hpp"
#include "qarn/gemini_options.hpp"
#include "qarn/messages_options.hpp"
#include "qarn/responses_options.hpp"

namespace brindlax::pybind {
namespace {

// Only the default constructor is bound, so a ChatReasoningOptions starts empty and is filled one
// attribute at a time. Its repr shows all four fields.
void bind_chat_reasoning_options(py::module_& module) {
    using qarn::chat::ReasoningOptions;
    py::class_<ReasoningOptions>(module, "ChatReasoningOptions")
        .def("__repr__", repr_showing({"effort", "max_tokens", "exclude", "enabled"}))
        .def(py::init<>())
        .def_readwrite("effort", &ReasoningOptions::effort)
        .def_readwrite("max_tokens", &ReasoningOptions::max_tokens)
        .def_readwrite("exclude", &ReasoningOptions::exclude)
        .def_readwrite("enabled", &ReasoningOptions::enabled);
}

// Both namespaces are imported unqualified, so each enum name used here must resolve to only one
// of qarn::responses and qarn::messages, or this fails to compile. The Responses and Messages
// prefixes matter because every enum lands in the same module.
void bind_responses_and_messages_enums(py::module_& module) {
    using namespace qarn::responses;
    using namespace qarn::messages;
    py::enum_<Verbosity>(module, "ResponsesVerbosity")
        .value("Low", Verbosity::Low)
        .value("Medium", Verbosity::Medium)
        .value("High", Verbosity::High);
    py::enum_<Truncation>(module, "ResponsesTruncation")
        .value("Disabled", Truncation::Disabled)
        .value("Auto", Truncation::Auto);
    py::enum_<Include>(module, "ResponsesInclude")
        .value("ReasoningEncryptedContent", Include::ReasoningEncryptedContent)
        .value("WebSearchSources", Include::WebSearchSources)
        .value("FileSearchResults", Include::FileSearchResults)
        .value("MessageOutputTextLogprobs", Include::MessageOutputTextLogprobs)
        .value("ComputerCallOutputImageUrl", Include::ComputerCallOutputImageUrl)
        .value("CodeInterpreterCallOutputs", Include::CodeInterpreterCallOutputs);
    py::enum_<ThinkingMode>(module, "MessagesThinkingMode")
        .value("Manual", ThinkingMode::Manual)
        .value("Adaptive", ThinkingMode::Adaptive)
        .value("Disabled", ThinkingMode::Disabled);
    py::enum_<OutputEffort>(module, "MessagesOutputEffort")
        .value("Low", OutputEffort::Low)
        .value("Medium", OutputEffort::Medium)
        .value("High", OutputEffort::High)
        .value("Max", OutputEffort::Max);
    py::enum_<CacheTtl>(module, "MessagesCacheTtl")
        .value("FiveMinutes", CacheTtl::FiveMinutes)
        .value("OneHour", CacheTtl::OneHour);
}

void bind_messages_tool_choice(py::module_& module) {
    using namespace qarn::messages;
    py::class_<CacheControl>(module, "MessagesCacheControl")
        .def("__repr__", repr_showing({"ttl"}))
        .def(py::init<>())
        .def_readwrite("ttl", &CacheControl::ttl);
    // None_ keeps its trailing underscore because None is a reserved word in Python, so
    // MessagesToolChoiceMode.None could not be written.
    py::enum_<ToolChoiceMode>(module, "MessagesToolChoiceMode")
        .value("Auto", ToolChoiceMode::Auto)
        .value("Any", ToolChoiceMode::Any)
        .value("None_", ToolChoiceMode::None_)
        .value("Tool", ToolChoiceMode::Tool);
    // mode, name and disable_parallel_tool_use are set independently. Nothing in this binding
    // checks that name fits the chosen mode.
    py::class_<ToolChoice>(module, "MessagesToolChoice")
        .def("__repr__", repr_showing({"mode", "name", "disable_parallel_tool_use"}))
        .def(py::init<>())
        .def_readwrite("mode", &ToolChoice::mode)
        .def_readwrite("name", &ToolChoice::name)
        .def_readwrite("disable_parallel_tool_use", &ToolChoice::disable_parallel_tool_use);
}

// This family reuses the C++ names ToolChoiceMode and ToolChoice from its own namespace. The
// Gemini prefix keeps them apart from the Messages ones registered just before, because pybind11
// refuses a second type under a name the module already holds.
void bind_gemini_options(py::module_& module) {
    using namespace qarn::gemini;
    py::enum_<HistoryMode>(module, "GeminiHistoryMode")
        .value("NativeOnly", HistoryMode::NativeOnly)
        .value("PortableForeign", HistoryMode::PortableForeign);
    py::enum_<ThinkingLevel>(module, "GeminiThinkingLevel")
        .value("Minimal", ThinkingLevel::Minimal)
        .value("Low", ThinkingLevel::Low)
        .value("Medium", ThinkingLevel::Medium)
        .value("High", ThinkingLevel::High);
    py::enum_<SafetyCategory>(module, "GeminiSafetyCategory")
        .value("Harassment", SafetyCategory::Harassment)
        .value("HateSpeech", SafetyCategory::HateSpeech)
        .value("SexuallyExplicit", SafetyCategory::SexuallyExplicit)
        .value("DangerousContent", SafetyCategory::DangerousContent)
        .value("CivicIntegrity", SafetyCategory::CivicIntegrity);
    py::enum_<SafetyThreshold>(module, "GeminiSafetyThreshold")
        .value("BlockNone", SafetyThreshold::BlockNone)
        .value("BlockOnlyHigh", SafetyThreshold::BlockOnlyHigh)
        .value("BlockMediumAndAbove", SafetyThreshold::BlockMediumAndAbove)
        .value("BlockLowAndAbove", SafetyThreshold::BlockLowAndAbove)
        .value("Off", SafetyThreshold::Off);
    py::class_<SafetySetting>(module, "GeminiSafetySetting")
        .def("__repr__", repr_showing({"category", "threshold"}))
        .def(py::init<>())
        .def_readwrite("category", &SafetySetting::category)
        .def_readwrite("threshold", &SafetySetting::threshold);
    // Validated takes the place that Tool has in the messages family's mode enum.
    py::enum_<ToolChoiceMode>(module, "GeminiToolChoiceMode")
        .value("Auto", ToolChoiceMode::Auto)
        .value("Any", ToolChoiceMode::Any)
        .value("None_", ToolChoiceMode::None_)
        .value("Validated", ToolChoiceMode::Validated);
    // The names read as a new list every time, so editing that list never changes the record.
    py::class_<ToolChoice>(module, "GeminiToolChoice")
        .def("__repr__", repr_showing({"mode", "allowed_function_names"}))
        .def(py::init<>())
        .def_readwrite("mode", &ToolChoice::mode)
        .def_property(
            "allowed_function_names",
            [](const ToolChoice& choice) { return choice.allowed_function_names; },
            [](ToolChoice& choice, std::vector<std::string> names) {
                // Assignment is the only way to change the names. For example,
                // choice.allowed_function_names = ["a", "b"] converts the list into a new vector
                // and moves it into the record.
                choice.allowed_function_names = std::move(names);
            });
}

}  // namespace

// None of these bindings has a default argument of a registered type, so the four calls do not
// depend on each other's order. A repeated Python name would make registration fail.
void init_llm_options(py::module_& module) {
    bind_chat_reasoning_options(module);
    bind_responses_and_messages_enums(module);
    bind_messages_tool_choice(module);
    bind_gemini_options(module);
}

}  // namespace brindlax::pybind
