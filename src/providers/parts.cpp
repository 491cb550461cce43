// The part classes of native provider messages. Each Python object owns one part value; str
// fields read as new str, list fields as new lists, enum fields as views that follow later
// writes, and JSON fields go through the SDK JSON bridge.

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "brindlax/pybind/sdk_json.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"
#include "qarn/content_parts.hpp"
#include "qarn/tool_result.hpp"

namespace brindlax::pybind {
namespace {

using TextClass = py::class_<qarn::Text>;
using ToolCallClass = py::class_<qarn::ToolCall>;
using InvalidToolCallClass = py::class_<qarn::InvalidToolCall>;
using ThinkingClass = py::class_<qarn::Thinking>;
using ServerToolResultClass = py::class_<qarn::ServerToolResult>;
using ToolResultClass = py::class_<qarn::ToolResult>;
using OpaqueClass = py::class_<qarn::Opaque>;

// The class object is returned so that bind_parts can add the constructor taking a value after the
// no-argument one registered here.
TextClass bind_text(py::module_& module) {
    TextClass cls(module, "Text");
    cls.def("__repr__", repr_showing({"value"}));
    cls.def(py::init<>()).def_readwrite("value", &qarn::Text::value);
    return cls;
}

// No later step adds to Refusal, so it is bound in one chain and its class object is dropped;
// raw_code is writable but is not among the names given to repr_showing.
void bind_refusal(py::module_& module) {
    py::class_<qarn::Refusal>(module, "Refusal")
        .def("__repr__", repr_showing({"text"}))
        .def(py::init<>())
        .def_readwrite("text", &qarn::Refusal::text)
        .def_readwrite("raw_code", &qarn::Refusal::raw_code);
}

// Returned because bind_parts later adds the input and wire_metadata JSON members; the repr
// already names input, which exists only once that step has run.
ToolCallClass bind_tool_call(py::module_& module) {
    ToolCallClass cls(module, "ProviderToolCall");
    cls.def("__repr__", repr_showing({"id", "name", "input"}));
    cls.def(py::init<>())
        .def_readwrite("id", &qarn::ToolCall::id)
        .def_readwrite("name", &qarn::ToolCall::name)
        .def_readwrite("kind", &qarn::ToolCall::kind)
        .def_readwrite("wire_type", &qarn::ToolCall::wire_type);
    return cls;
}

// Returned so that bind_parts can add wire_metadata as a JSON member; raw_fragment and wire_type
// are writable but are left out of the repr's names.
InvalidToolCallClass bind_invalid_tool_call(py::module_& module) {
    InvalidToolCallClass cls(module, "InvalidToolCall");
    cls.def("__repr__", repr_showing({"id", "name", "kind", "reason"}));
    cls.def(py::init<>())
        .def_readwrite("id", &qarn::InvalidToolCall::id)
        .def_readwrite("name", &qarn::InvalidToolCall::name)
        .def_readwrite("kind", &qarn::InvalidToolCall::kind)
        .def_readwrite("raw_fragment", &qarn::InvalidToolCall::raw_fragment)
        .def_readwrite("reason", &qarn::InvalidToolCall::reason)
        .def_readwrite("wire_type", &qarn::InvalidToolCall::wire_type);
    return cls;
}

// Returned so that bind_parts can add the (text, signature) constructor after the no-argument
// constructor.
ThinkingClass bind_thinking(py::module_& module) {
    ThinkingClass cls(module, "Thinking");
    cls.def("__repr__", repr_showing({"text"}));
    cls.def(py::init<>())
        .def_readwrite("text", &qarn::Thinking::text)
        .def_readwrite("signature", &qarn::Thinking::signature);
    return cls;
}

void bind_redacted_thinking(py::module_& module) {
    py::class_<qarn::RedactedThinking>(module, "RedactedThinking")
        .def("__repr__", repr_showing({"data"}))
        .def(py::init<>())
        .def_readwrite("data", &qarn::RedactedThinking::data);
}

// Returned so that content can be added later as a JSON member; the repr names content before that
// member is defined.
ServerToolResultClass bind_server_tool_result(py::module_& module) {
    ServerToolResultClass cls(module, "ServerToolResult");
    cls.def("__repr__", repr_showing({"tool_use_id", "wire_type", "content"}));
    cls.def(py::init<>())
        .def_readwrite("tool_use_id", &qarn::ServerToolResult::tool_use_id)
        .def_readwrite("wire_type", &qarn::ServerToolResult::wire_type);
    return cls;
}

// ProviderToolResult's host getter and setter convert to and from this class, so those conversions
// work only with it registered; bind_parts binds it just before ProviderToolResult.
void bind_tool_result_host_metadata(py::module_& module) {
    py::class_<qarn::ToolResultHostMetadata>(module, "ToolResultHostMetadata")
        .def("__repr__", repr_showing({"name", "status", "retryable", "effect_uncertain"}))
        .def(py::init<>())
        .def_readwrite("name", &qarn::ToolResultHostMetadata::name)
        .def_readwrite("status", &qarn::ToolResultHostMetadata::status)
        .def_readwrite("retryable", &qarn::ToolResultHostMetadata::retryable)
        .def_readwrite("effect_uncertain", &qarn::ToolResultHostMetadata::effect_uncertain);
}

// host reads as a copy, so changing the returned metadata never changes the result.
ToolResultClass bind_tool_result(py::module_& module) {
    ToolResultClass cls(module, "ProviderToolResult");
    cls.def("__repr__", repr_showing({"tool_use_id", "content", "is_error"}));
    cls.def(py::init<>())
        .def_readwrite("tool_use_id", &qarn::ToolResult::tool_use_id)
        .def_readwrite("content", &qarn::ToolResult::content)
        .def_readwrite("is_error", &qarn::ToolResult::is_error)
        .def_property(
            "host", [](const qarn::ToolResult& result) { return result.host; },
            [](qarn::ToolResult& result, std::optional<qarn::ToolResultHostMetadata> host) {
                // A Python None arrives as an empty optional, so assigning None clears host.
                result.host = std::move(host);
            });
    return cls;
}

// No later additions are made here; encrypted_content is writable but is not among the names
// passed to repr_showing.
void bind_reasoning(py::module_& module) {
    py::class_<qarn::Reasoning>(module, "Reasoning")
        .def("__repr__", repr_showing({"id", "summary", "status", "content"}))
        .def(py::init<>())
        .def_readwrite("id", &qarn::Reasoning::id)
        .def_readwrite("summary", &qarn::Reasoning::summary)
        .def_readwrite("encrypted_content", &qarn::Reasoning::encrypted_content)
        .def_readwrite("status", &qarn::Reasoning::status)
        .def_readwrite("content", &qarn::Reasoning::content);
}

// Returned so that wire_metadata, which the repr already names, can be added later as a JSON
// member.
OpaqueClass bind_opaque(py::module_& module) {
    OpaqueClass cls(module, "Opaque");
    cls.def("__repr__", repr_showing({"wire_type", "wire_metadata"}));
    cls.def(py::init<>()).def_readwrite("wire_type", &qarn::Opaque::wire_type);
    return cls;
}

void bind_thought(py::module_& module) {
    py::class_<qarn::Thought>(module, "Thought")
        .def("__repr__", repr_showing({"summary", "signature"}))
        .def(py::init<>())
        .def_readwrite("summary", &qarn::Thought::summary)
        .def_readwrite("signature", &qarn::Thought::signature);
}

// Aggregate-initialises Thinking in field order (text, then signature); with the default argument,
// the signature stays an empty optional.
qarn::Thinking make_thinking(std::string text, std::optional<std::string> signature) {
    return qarn::Thinking{std::move(text), std::move(signature)};
}

// Fills the fields in order tool_use_id, content, is_error, host, and host always starts empty:
// ProviderToolResult("t1", "ok") gives is_error False and host None.
qarn::ToolResult make_tool_result(std::string tool_use_id, std::string content, bool is_error) {
    return qarn::ToolResult{std::move(tool_use_id), std::move(content), is_error, std::nullopt};
}

}  // namespace

// Every part class comes first with its no-argument constructor, so that constructor is the
// first overload tried; the constructors with arguments and the JSON fields follow.
void bind_parts(py::module_& module) {
    // Only the class objects kept here get further members below; the other classes are complete
    // once they are bound.
    auto text = bind_text(module);
    bind_refusal(module);
    auto tool_call = bind_tool_call(module);
    auto invalid_tool_call = bind_invalid_tool_call(module);
    auto thinking = bind_thinking(module);
    bind_redacted_thinking(module);
    auto server_tool_result = bind_server_tool_result(module);
    bind_tool_result_host_metadata(module);
    auto tool_result = bind_tool_result(module);
    bind_reasoning(module);
    auto opaque = bind_opaque(module);
    bind_thought(module);

    // With the no-argument constructor tried first, Text() takes that overload and Text("hi")
    // falls through to this one.
    text.def(py::init([](std::string value) { return qarn::Text{std::move(value)}; }),
             py::arg("value"));
    // signature defaults to None, which reaches make_thinking as an empty optional.
    thinking.def(py::init(&make_thinking), py::arg("text"), py::arg("signature") = py::none());
    // is_error defaults to false, so a result is not an error unless the caller says so.
    tool_result.def(py::init(&make_tool_result), py::arg("tool_use_id"), py::arg("content"),
                    py::arg("is_error") = false);
    // ToolCall gains input here, the field its repr already names, and wire_metadata; both are
    // bound after every constructor.
    def_sdk_json_member(tool_call, "input", &qarn::ToolCall::input);
    def_sdk_json_member(tool_call, "wire_metadata", &qarn::ToolCall::wire_metadata);
    def_sdk_json_member(invalid_tool_call, "wire_metadata", &qarn::InvalidToolCall::wire_metadata);
    // ServerToolResult's content, named in its repr, exists only from this point.
    def_sdk_json_member(server_tool_result, "content", &qarn::ServerToolResult::content);
    def_sdk_json_member(opaque, "wire_metadata", &qarn::Opaque::wire_metadata);
}

}  // namespace brindlax::pybind
