// The 0.3 dialect: methods "message/send" and friends, lower-case roles and kebab-case states,
// and a "kind" member on every part, message, task and event.

#include <stdexcept>

#include "json_fields.hpp"
#include "wire_format.hpp"

namespace brindlax::a2a {
namespace {

class WireV0_3 final : public WireFormat {
  public:
    WireDialect dialect() const override { return WireDialect::V0_3; }
    std::string_view send_method() const override { return "message/send"; }
    std::string_view stream_method() const override { return "message/stream"; }
    std::string_view get_task_method() const override { return "tasks/get"; }
    std::string_view cancel_task_method() const override { return "tasks/cancel"; }
    // 0.3 calls carry no extra header lines.
    std::vector<std::string> header_lines() const override { return {}; }

  protected:
    std::string_view role_name(Role role) const override {
        // Every role but Agent is written as "user".
        return role == Role::Agent ? "agent" : "user";
    }

    Role role_of(std::string_view name) const override {
        // Any name other than "agent", the empty name included, reads as User.
        return name == "agent" ? Role::Agent : Role::User;
    }

    TaskState state_of(std::string_view name) const override {
        // Tries every TaskState up to Unknown through task_state_to_string, so the 0.3 state names
        // are exactly those strings; a name such as "paused" matches none and gives Unknown.
        for (int state = 0; state <= static_cast<int>(TaskState::Unknown); ++state) {
            if (task_state_to_string(static_cast<TaskState>(state)) == name) {
                return static_cast<TaskState>(state);
            }
        }
        return TaskState::Unknown;
    }

    json write_part(const Part& part) const override {
        // kind_to_send throws for an unknown kind before any member is written.
        std::string_view kind = kind_to_send(part);
        json written = {{"kind", kind}};
        if (kind == kTextKind) {
            written["text"] = part.text;
        } else if (kind == kFileKind) {
            written["file"] = file_of(part);
        } else {
            // Data goes out as it stands, null included.
            written["data"] = part.data;
        }
        if (!part.metadata.is_null()) written["metadata"] = part.metadata;
        return written;
    }

    Part read_part(const json& value) const override {
        constexpr std::string_view kRecord = "part";
        const json& object = fields::object(value, kRecord);
        Part part;
        part.kind = fields::text(object, "kind", kRecord);
        part.text = fields::text(object, "text", kRecord);
        part.file = fields::value(object, "file");
        // The media type is taken from the file's mimeType, and file_of puts it back when writing.
        if (part.file.is_object()) part.media_type = fields::text(part.file, "mimeType", "file");
        part.data = fields::value(object, "data");
        part.metadata = fields::value(object, "metadata");
        return part;
    }

    void tag_message(json& message) const override { message["kind"] = "message"; }

    void write_blocking(json& configuration, bool blocking) const override {
        // 0.3 writes the flag for false and true alike.
        configuration["blocking"] = blocking;
    }

    TypedPayload payload_of(const json& result) const override {
        const json& object = fields::object(result, "result");
        // The result object itself is the payload, and only its kind member says which type it is:
        // "status-update" gives StatusUpdate.
        std::string kind = fields::text(object, "kind", "result");
        if (kind == "task") return {Payload::Task, object};
        if (kind == "message") return {Payload::Message, object};
        if (kind == "status-update") return {Payload::StatusUpdate, object};
        if (kind == "artifact-update") return {Payload::ArtifactUpdate, object};
        fields::refuse("result", "its kind \"" + kind + "\" is not one the client knows");
    }

    bool is_final_update(const json& event, const TaskStatus& /*status*/) const override {
        // Finality comes from the event's own final flag; the status is not looked at.
        return fields::flag(event, "final", "status update");
    }

  private:
    // A file part carries its media type inside the file.
    static json file_of(const Part& part) {
        // Anything other than an object, null included, is refused.
        if (!part.file.is_object()) {
            throw std::invalid_argument(
                "an A2A file part's file is an object with \"bytes\" or \"uri\"");
        }
        json file = part.file;
        // The file's own mimeType wins: a file with "text/plain" keeps it even when the part's
        // media type is "image/png".
        if (!part.media_type.empty() && !file.contains("mimeType")) {
            file["mimeType"] = part.media_type;
        }
        return file;
    }
};

}  // namespace

const WireFormat& wire_v0_3() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* format = new WireV0_3;
    return *format;
}

}  // namespace brindlax::a2a
