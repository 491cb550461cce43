// The portable chat values: plain records that Python reads and writes member by member.
// Every hand-over to the engine copies them; only ChatMessage.tool_calls is a live view.

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "brindlax/tool.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

constexpr const char* kChatMessageDoc =
    "Portable graph message projection; not native replay custody.";
constexpr const char* kToolDoc = "Native callable tool; Python tools use the package Tool wrapper.";

void bind_tool_call(py::module_& module) {
    // Both constructors can be called with no arguments. pybind11 tries overloads in order, so
    // ToolCall() uses the default constructor and any argument selects the keyword form.
    py::class_<ToolCall, std::shared_ptr<ToolCall>>(module, "ToolCall")
        .def("__repr__", repr_showing({"id", "name", "arguments"}))
        .def(py::init<>())
        .def(py::init([](std::string id, std::string name, std::string arguments) {
                 // Aggregate initialisation fills ToolCall's members in their declared order,
                 // which must be id, name, arguments to match these parameters.
                 return ToolCall{std::move(id), std::move(name), std::move(arguments)};
             }),
             py::arg("id") = "", py::arg("name") = "", py::arg("arguments") = "")
        .def_readwrite("id", &ToolCall::id)
        .def_readwrite("name", &ToolCall::name)
        .def_readwrite("arguments", &ToolCall::arguments);
}

// tool_calls is copied into the message, so the new message does not share the caller's list.
// tool_status, tool_retryable, tool_effect_uncertain, reasoning and reasoning_details keep their
// defaults and are set through the properties.
ChatMessage make_chat_message(std::string role, std::string content, const ToolCallList& tool_calls,
                              std::string tool_call_id, std::string tool_name,
                              std::vector<std::string> image_urls) {
    ChatMessage message;
    message.role = std::move(role);
    message.content = std::move(content);
    message.tool_calls = tool_calls;
    message.tool_call_id = std::move(tool_call_id);
    message.tool_name = std::move(tool_name);
    message.image_urls = std::move(image_urls);
    return message;
}

void bind_chat_message(py::module_& module) {
    py::class_<ChatMessage, std::shared_ptr<ChatMessage>> cls(module, "ChatMessage",
                                                              kChatMessageDoc);
    cls.def("__repr__", repr_showing({"role", "content", "tool_calls"}));
    // The "ToolCallList()" text only labels the default in the signature. The default list is
    // built once when this binding runs and make_chat_message copies it, so each message gets its
    // own list. The tool_calls getter returns a reference under reference_internal, keeping the
    // message alive, while the setter copies the given list in.
    cls.def(py::init<>())
        .def(py::init(&make_chat_message), py::arg("role") = "", py::arg("content") = "",
             py::arg_v("tool_calls", ToolCallList(), "ToolCallList()"),
             py::arg("tool_call_id") = "", py::arg("tool_name") = "",
             py::arg("image_urls") = std::vector<std::string>())
        .def_readwrite("role", &ChatMessage::role)
        .def_readwrite("content", &ChatMessage::content)
        .def_property(
            "tool_calls", [](ChatMessage& message) -> ToolCallList& { return message.tool_calls; },
            [](ChatMessage& message, const ToolCallList& calls) { message.tool_calls = calls; },
            py::return_value_policy::reference_internal)
        .def_readwrite("tool_call_id", &ChatMessage::tool_call_id)
        .def_readwrite("tool_name", &ChatMessage::tool_name)
        .def_readwrite("tool_status", &ChatMessage::tool_status)
        .def_readwrite("tool_retryable", &ChatMessage::tool_retryable)
        .def_readwrite("tool_effect_uncertain", &ChatMessage::tool_effect_uncertain)
        .def_readwrite("image_urls", &ChatMessage::image_urls)
        .def_readwrite("reasoning", &ChatMessage::reasoning);
    def_json_member(cls, "reasoning_details", &ChatMessage::reasoning_details);
}

void bind_chat_tool(py::module_& module) {
    py::class_<ChatTool, std::shared_ptr<ChatTool>> cls(module, "ChatTool");
    cls.def("__repr__", repr_showing({"name", "description"}));
    cls.def(py::init<>())
        .def(py::init([](std::string name, std::string description, const py::object& parameters) {
                 // parameters is converted to json on every call, so the py::dict() default, built
                 // once here and shared by all calls, is never stored or changed.
                 return ChatTool{std::move(name), std::move(description),
                                 python_to_json(parameters)};
             }),
             py::arg("name") = "", py::arg("description") = "", py::arg("parameters") = py::dict())
        .def_readwrite("name", &ChatTool::name)
        .def_readwrite("description", &ChatTool::description);
    def_json_member(cls, "parameters", &ChatTool::parameters);
}

void bind_generated_artifact(py::module_& module) {
    // Unlike the other values here, GeneratedArtifact keeps pybind11's default unique_ptr holder.
    py::class_<GeneratedArtifact> cls(module, "GeneratedArtifact");
    cls.def("__repr__", repr_showing({"kind", "mime_type", "url", "file_id"}));
    cls.def(py::init<>())
        .def_readwrite("kind", &GeneratedArtifact::kind)
        .def_readwrite("mime_type", &GeneratedArtifact::mime_type)
        .def_readwrite("base64_data", &GeneratedArtifact::base64_data)
        .def_readwrite("url", &GeneratedArtifact::url)
        .def_readwrite("file_id", &GeneratedArtifact::file_id);
    def_json_member(cls, "metadata", &GeneratedArtifact::metadata);
}

}  // namespace

void bind_chat_values(py::module_& module) {
    // ToolCall is registered before ChatMessage, whose constructor takes a list of them.
    bind_tool_call(module);
    bind_chat_message(module);
    bind_chat_tool(module);
    bind_generated_artifact(module);
}

void bind_tool(py::module_& module) {
    // Only the class and its shared_ptr holder are bound, with no constructor or methods.
    // MCPTool's binding names it as base, so this must run before init_mcp.
    py::class_<Tool, std::shared_ptr<Tool>>(module, "Tool", kToolDoc);
}

}  // namespace brindlax::pybind
