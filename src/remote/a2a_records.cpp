// The A2A value records: parts, messages, artifacts, task statuses, tasks and agent cards.
// Python builds the first five by assigning members; agent cards come from discovery and read
// only.

#include <pybind11/stl.h>

#include <string>
#include <string_view>

#include "a2a_members.hpp"
#include "a2a_registrations.hpp"
#include "brindlax/a2a/agent_card.hpp"
#include "brindlax/a2a/task.hpp"
#include "brindlax/pybind/exception_cause.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/value_repr.hpp"

namespace brindlax::pybind {

using namespace brindlax::a2a;

namespace {

constexpr const char* kPartDoc = "Text, file or data fragment; media_type is a 1.0 field.";
constexpr const char* kMessageDoc = "Owned user-or-agent turn; assign detached parts to update it.";
constexpr const char* kTaskDoc =
    "Native task result with status, artifacts and full message history.";
constexpr const char* kAgentCardDoc =
    "Discovery observation; client caches its independent native copy.";

// Text parts longer than this many bytes are cut short in the repr and end with "...".
constexpr std::size_t kPartReprTextBytes = 40;

// The first `limit` bytes of UTF-8 text, shortened to the last whole character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    // When the text is longer than `limit`, `text[limit]` is in range and is the first byte that
    // would be dropped.
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // UTF-8 continuation bytes have the form 10xxxxxx. Stepping back over them stops on a
    // character's first byte, which the cut then excludes. For example, with a limit of 40 and a
    // three-byte character at bytes 39 to 41, `end` falls back to 39 and the whole character is
    // dropped.
    return text.substr(0, end);
}

// Reprs show text that Python may have stored as arbitrary bytes: they are decoded leniently,
// so showing a record never raises.
py::str part_repr(const Part& part) {
    std::string repr = "<a2a.Part kind=" + part.kind;
    if (part.kind == "text") {
        std::string_view snippet = utf8_prefix(part.text, kPartReprTextBytes);
        repr += " text=\"" + std::string(snippet);
        // The ellipsis appears only when the snippet is shorter than the full text.
        if (snippet.size() < part.text.size()) repr += "...";
        repr += "\"";
    }
    return engine_error_text((repr + ">").c_str());
}

py::str task_repr(const Task& task) {
    return engine_error_text(
        ("<a2a.Task id=" + task.id + " state=" + task_state_to_string(task.status.state) + ">")
            .c_str());
}

py::str agent_card_repr(const AgentCard& card) {
    return engine_error_text(("<a2a.AgentCard name=" + card.name + " url=" + card.url +
                              " skills=[" + std::to_string(card.skills.size()) + "]>")
                                 .c_str());
}

// An optional string Python sees as str: "" reads for absent, and writing "" makes it absent.
template <class Class, class Record>
void def_empty_means_absent(Class& cls, const char* name,
                            std::optional<std::string> Record::*member) {
    // A record that holds an empty but present string reads as "", and it becomes absent if that
    // "" is written back.
    cls.def_property(
        name, [member](const Record& record) { return (record.*member).value_or(std::string()); },
        [member](Record& record, std::string text) {
            record.*member = text.empty() ? std::nullopt : std::optional(std::move(text));
        });
}

void bind_part(py::module_& a2a) {
    // `kind` and `text` are plain strings that Python reads and writes directly. `file`, `data`
    // and `metadata` go through the JSON member helpers.
    py::class_<Part> cls(a2a, "Part", kPartDoc);
    cls.def(py::init<>())
        .def_static("text_part", &Part::text_part, py::arg("text"))
        .def_readwrite("kind", &Part::kind)
        .def_readwrite("text", &Part::text);
    def_json_member(cls, "file", &Part::file);
    def_json_member(cls, "data", &Part::data);
    def_json_member(cls, "metadata", &Part::metadata);
    cls.def_readwrite("media_type", &Part::media_type).def("__repr__", &part_repr);
}

void bind_message(py::module_& a2a) {
    py::class_<Message> cls(a2a, "Message", kMessageDoc);
    cls.def("__repr__", repr_showing({"message_id", "role", "parts"}));
    cls.def(py::init<>())
        .def_readwrite("message_id", &Message::message_id)
        .def_readwrite("role", &Message::role);
    // `message.parts` reads as a new list of copies. `message.parts.append(p)` leaves the message
    // unchanged; assigning a whole list is what updates it.
    def_record_list(cls, "parts", &Message::parts);
    def_empty_means_absent(cls, "task_id", &Message::task_id);
    def_empty_means_absent(cls, "context_id", &Message::context_id);
    // With pybind11/stl.h, these vector members also read as new Python lists, so they change only
    // when assigned as a whole.
    cls.def_readwrite("reference_task_ids", &Message::reference_task_ids)
        .def_readwrite("extensions", &Message::extensions);
    def_json_member(cls, "metadata", &Message::metadata);
}

void bind_artifact(py::module_& a2a) {
    py::class_<Artifact> cls(a2a, "Artifact");
    cls.def("__repr__", repr_showing({"artifact_id", "name", "parts"}));
    cls.def(py::init<>()).def_readwrite("artifact_id", &Artifact::artifact_id);
    // Artifact parts follow the same rule as Message parts: read as copies, replaced by assigning
    // a whole list.
    def_record_list(cls, "parts", &Artifact::parts);
    cls.def_readwrite("name", &Artifact::name).def_readwrite("description", &Artifact::description);
    def_json_member(cls, "metadata", &Artifact::metadata);
}

void bind_task_status(py::module_& a2a) {
    py::class_<TaskStatus> cls(a2a, "TaskStatus");
    cls.def("__repr__", repr_showing({"state", "message"}));
    cls.def(py::init<>()).def_readwrite("state", &TaskStatus::state);
    // `status.message` reads as None or a new copy. Editing that copy does nothing until it is
    // assigned back.
    def_optional_record(cls, "message", &TaskStatus::message);
    cls.def_readwrite("timestamp", &TaskStatus::timestamp);
}

void bind_task(py::module_& a2a) {
    py::class_<Task> cls(a2a, "Task", kTaskDoc);
    cls.def(py::init<>())
        .def_readwrite("id", &Task::id)
        .def_readwrite("context_id", &Task::context_id)
        .def_readwrite("status",
                       &Task::status);  // a view: task.status.state = ... changes the task
    def_record_list(cls, "artifacts", &Task::artifacts);
    def_record_list(cls, "history", &Task::history);
    def_json_member(cls, "metadata", &Task::metadata);
    // A read-only shortcut for `task.status.state`; state changes go through `status`.
    cls.def_property_readonly("state", [](const Task& task) { return task.status.state; })
        .def("__repr__", &task_repr);
}

}  // namespace

void bind_a2a_enums(py::module_& a2a) {
    // The enums are registered before the records that use them as member types.
    py::enum_<WireDialect>(a2a, "WireDialect")
        .value("V0_3", WireDialect::V0_3)
        .value("V1_0", WireDialect::V1_0);
    py::enum_<TaskState>(a2a, "TaskState")
        .value("Submitted", TaskState::Submitted)
        .value("Working", TaskState::Working)
        .value("InputRequired", TaskState::InputRequired)
        .value("Completed", TaskState::Completed)
        .value("Canceled", TaskState::Canceled)
        .value("Failed", TaskState::Failed)
        .value("Rejected", TaskState::Rejected)
        .value("AuthRequired", TaskState::AuthRequired)
        .value("Unknown", TaskState::Unknown);
    py::enum_<Role>(a2a, "Role").value("User", Role::User).value("Agent", Role::Agent);
}

void bind_a2a_task_records(py::module_& a2a) {
    bind_part(a2a);
    bind_message(a2a);
    bind_artifact(a2a);
    bind_task_status(a2a);
    bind_task(a2a);
}

void bind_a2a_card_records(py::module_& a2a) {
    // Interfaces can be built and edited in Python, unlike the card that holds them.
    py::class_<AgentInterface>(a2a, "AgentInterface")
        .def("__repr__", repr_showing({"url", "protocol_binding", "protocol_version", "tenant"}))
        .def(py::init<>())
        .def_readwrite("url", &AgentInterface::url)
        .def_readwrite("protocol_binding", &AgentInterface::protocol_binding)
        .def_readwrite("protocol_version", &AgentInterface::protocol_version)
        .def_readwrite("tenant", &AgentInterface::tenant);

    py::class_<AgentCard> cls(a2a, "AgentCard", kAgentCardDoc);
    // An empty card can be constructed, but every field below is read-only, so Python cannot fill
    // it in.
    cls.def(py::init<>())
        .def_readonly("name", &AgentCard::name)
        .def_readonly("description", &AgentCard::description)
        .def_readonly("url", &AgentCard::url)
        .def_readonly("version", &AgentCard::version)
        .def_readonly("protocol_version", &AgentCard::protocol_version)
        .def_readonly("preferred_transport", &AgentCard::preferred_transport)
        .def_readonly("default_input_modes", &AgentCard::default_input_modes)
        .def_readonly("default_output_modes", &AgentCard::default_output_modes)
        .def_readonly("streaming", &AgentCard::streaming)
        .def_readonly("push_notifications", &AgentCard::push_notifications)
        .def_readonly("extended_card", &AgentCard::extended_card)
        .def_readonly("supports_authenticated_extended",
                      &AgentCard::supports_authenticated_extended);
    // The interfaces read as new copies, and there is no setter.
    def_readonly_record_list(cls, "supported_interfaces", &AgentCard::supported_interfaces);
    cls.def_readonly("skills", &AgentCard::skills);
    // The card's raw JSON is exposed read-only through the JSON member helper.
    def_readonly_json_member(cls, "raw", &AgentCard::raw);
    cls.def("__repr__", &agent_card_repr);
}

}  // namespace brindlax::pybind
