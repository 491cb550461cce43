// The 1.0 dialect: methods named like "SendMessage", roles and states as upper-case enum names,
// parts that hold one of text, raw bytes, url or data, results wrapped in a member that names
// their type, and the "A2A-Version: 1.0" header on every call.

#include <array>
#include <stdexcept>
#include <utility>

#include "json_fields.hpp"
#include "wire_format.hpp"

namespace brindlax::a2a {
namespace {

// Eight entries and none for Unknown, so Unknown only comes from a name that none of them matches.
constexpr std::array<std::pair<std::string_view, TaskState>, 8> kStateNames = {{
    {"TASK_STATE_SUBMITTED", TaskState::Submitted},
    {"TASK_STATE_WORKING", TaskState::Working},
    {"TASK_STATE_INPUT_REQUIRED", TaskState::InputRequired},
    {"TASK_STATE_COMPLETED", TaskState::Completed},
    {"TASK_STATE_CANCELED", TaskState::Canceled},
    {"TASK_STATE_FAILED", TaskState::Failed},
    {"TASK_STATE_REJECTED", TaskState::Rejected},
    {"TASK_STATE_AUTH_REQUIRED", TaskState::AuthRequired},
}};

class WireV1_0 final : public WireFormat {
  public:
    WireDialect dialect() const override { return WireDialect::V1_0; }
    std::string_view send_method() const override { return "SendMessage"; }
    std::string_view stream_method() const override { return "SendStreamingMessage"; }
    std::string_view get_task_method() const override { return "GetTask"; }
    std::string_view cancel_task_method() const override { return "CancelTask"; }
    std::vector<std::string> header_lines() const override { return {"A2A-Version: 1.0"}; }

  protected:
    std::string_view role_name(Role role) const override {
        // Every role but Agent is written as ROLE_USER.
        return role == Role::Agent ? "ROLE_AGENT" : "ROLE_USER";
    }

    Role role_of(std::string_view name) const override {
        // Any other name, the 0.3 "agent" included, reads as User.
        return name == "ROLE_AGENT" ? Role::Agent : Role::User;
    }

    TaskState state_of(std::string_view name) const override {
        // A linear walk over the eight names that needs an exact, case-sensitive match.
        for (const auto& [state_name, state] : kStateNames) {
            if (state_name == name) return state;
        }
        return TaskState::Unknown;
    }

    // The file record of the 0.3 dialect ({"bytes" | "uri", "name", "mimeType"}) maps onto the
    // part's own raw, url, filename and mediaType members.
    json write_part(const Part& part) const override {
        std::string_view kind = kind_to_send(part);
        json written = json::object();
        if (kind == kTextKind) {
            written["text"] = part.text;
        } else if (kind == kFileKind) {
            // write_file may set mediaType from the file's mimeType, and the line after the branch
            // then replaces it when the part has its own media type, so here the part's value
            // wins.
            write_file(part.file, written);
        } else {
            written["data"] = part.data;
        }
        if (!part.media_type.empty()) written["mediaType"] = part.media_type;
        if (!part.metadata.is_null()) written["metadata"] = part.metadata;
        return written;
    }

    Part read_part(const json& value) const override {
        constexpr std::string_view kRecord = "part";
        const json& object = fields::object(value, kRecord);
        Part part;
        // The media type is read for every kind, not only for files.
        part.media_type = fields::text(object, "mediaType", kRecord);
        part.metadata = fields::value(object, "metadata");
        // Text is checked first and data second, so a part holding both text and data reads as
        // text, and a part with neither is taken as a file.
        if (auto text = fields::optional_text(object, "text", kRecord)) {
            part.kind = kTextKind;
            part.text = std::move(*text);
        } else if (const json* data = fields::find(object, "data")) {
            part.kind = kDataKind;
            part.data = *data;
        } else {
            part.kind = kFileKind;
            part.file = read_file(object);
        }
        return part;
    }

    // 1.0 messages carry no type tag; payload_of learns the type from the wrapper member.
    void tag_message(json& /*message*/) const override {}

    void write_blocking(json& configuration, bool blocking) const override {
        // Blocking true writes nothing and leaves the configuration as it was, possibly empty.
        if (!blocking) configuration["returnImmediately"] = true;
    }

    TypedPayload payload_of(const json& result) const override {
        const json& object = fields::object(result, "result");
        // Members are tried in this order and the first one found wins; the payload is the wrapped
        // value, not the wrapper, so {"task": {...}} gives the inner object.
        if (const json* task = fields::find(object, "task")) return {Payload::Task, *task};
        if (const json* message = fields::find(object, "message")) {
            return {Payload::Message, *message};
        }
        if (const json* update = fields::find(object, "statusUpdate")) {
            return {Payload::StatusUpdate, *update};
        }
        if (const json* update = fields::find(object, "artifactUpdate")) {
            return {Payload::ArtifactUpdate, *update};
        }
        fields::refuse("result", "it holds no task, message, status update or artifact update");
    }

    bool is_final_update(const json& /*event*/, const TaskStatus& status) const override {
        // Finality comes only from the status's state, through task_state_is_settled; the event's
        // members are not looked at.
        return task_state_is_settled(status.state);
    }

  private:
    static void write_file(const json& file, json& written) {
        // A file that is not an object yields neither member and is refused below.
        const json* bytes = file.is_object() ? fields::find(file, "bytes") : nullptr;
        const json* uri = file.is_object() ? fields::find(file, "uri") : nullptr;
        if (bytes == nullptr && uri == nullptr) {
            throw std::invalid_argument(
                "an A2A file part's file is an object with \"bytes\" or \"uri\"");
        }
        // With both present, bytes is sent as raw and uri is dropped.
        if (bytes != nullptr) {
            written["raw"] = *bytes;
        } else {
            written["url"] = *uri;
        }
        // file is an object here, since bytes or uri was found in it.
        if (const json* name = fields::find(file, "name")) written["filename"] = *name;
        if (const json* type = fields::find(file, "mimeType")) written["mediaType"] = *type;
    }

    static json read_file(const json& part) {
        constexpr std::string_view kRecord = "file part";
        json file = json::object();
        // Rebuilt in the 0.3 file shape, so Part.file holds the same keys whichever dialect read
        // it, and write_file can map it back.
        if (auto raw = fields::optional_text(part, "raw", kRecord)) {
            file["bytes"] = std::move(*raw);
        } else if (auto url = fields::optional_text(part, "url", kRecord)) {
            file["uri"] = std::move(*url);
        } else {
            // A part with no text, data, raw or url is refused.
            fields::refuse("part", "it holds no text, raw bytes, url or data");
        }
        if (auto name = fields::optional_text(part, "filename", kRecord)) file["name"] = *name;
        // The media type lands both here and in the part's media_type read earlier.
        if (auto type = fields::optional_text(part, "mediaType", kRecord)) file["mimeType"] = *type;
        return file;
    }
};

}  // namespace

const WireFormat& wire_v1_0() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* format = new WireV1_0;
    return *format;
}

}  // namespace brindlax::a2a
