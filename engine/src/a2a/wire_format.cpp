/*
 * Writes request params and reads results in the JSON that both A2A dialects share, calling the
 * dialect's virtual hooks for roles, states, parts, message tags, the blocking option, result
 * typing and the final flag. Reading goes through the fields helpers, which refuse malformed
 * input; writing leaves out optional members that are empty or null. It also picks the dialect
 * object for a WireDialect, settles the kind a part is sent as and makes random message ids.
 */
#include "wire_format.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "json_fields.hpp"

namespace brindlax::a2a {

std::string_view kind_to_send(const Part& part) {
    // An empty kind is sent as text; a kind such as "image" throws before anything is written.
    if (part.kind.empty() || part.kind == kTextKind) return kTextKind;
    if (part.kind == kFileKind) return kFileKind;
    if (part.kind == kDataKind) return kDataKind;
    throw std::invalid_argument("an A2A part's kind is \"text\", \"file\" or \"data\", not \"" +
                                part.kind + "\"");
}

const WireFormat& wire_format(WireDialect dialect) {
    // Any dialect other than V1_0 gets the 0.3 format.
    return dialect == WireDialect::V1_0 ? wire_v1_0() : wire_v0_3();
}

std::string new_message_id() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes returns 1 on success; any other result throws.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes for an A2A message id");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string id;
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups, 36 characters in all.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        char hex[3];
        // Each byte gives two lower-case hex digits; the third char of hex holds the terminator
        // snprintf writes.
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        id += hex;
    }
    return id;
}

json WireFormat::send_params(const MessageSendParams& params) const {
    json message = write_message(params.message);
    // Only the written JSON gets the id; params.message is left as is, so two writes of one
    // id-less message carry different ids.
    if (params.message.message_id.empty()) message["messageId"] = new_message_id();
    json written = {{"message", std::move(message)}};
    // A configuration with no option set is still written, as an empty object.
    if (params.configuration) {
        const MessageSendConfiguration& options = *params.configuration;
        json configuration = json::object();
        if (!options.accepted_output_modes.empty()) {
            configuration["acceptedOutputModes"] = options.accepted_output_modes;
        }
        // The dialect decides how blocking looks: 0.3 always writes the flag, while 1.0 writes
        // returnImmediately only when blocking is false.
        if (options.blocking) write_blocking(configuration, *options.blocking);
        if (options.history_length) configuration["historyLength"] = *options.history_length;
        written["configuration"] = std::move(configuration);
    }
    // Null metadata is left out.
    if (!params.metadata.is_null()) written["metadata"] = params.metadata;
    return written;
}

json WireFormat::get_task_params(const std::string& task_id, int history_length) const {
    json written = {{"id", task_id}};
    // A length of zero or less leaves historyLength out.
    if (history_length > 0) written["historyLength"] = history_length;
    return written;
}

json WireFormat::cancel_task_params(const std::string& task_id) const { return {{"id", task_id}}; }

std::variant<Task, Message> WireFormat::read_send_result(const json& result) const {
    TypedPayload payload = payload_of(result);
    switch (payload.type) {
        case Payload::Task:
            return read_task(payload.value);
        case Payload::Message:
            return read_message(payload.value);
        // Status and artifact updates are not a send's result, so they are refused along with any
        // other type.
        default:
            fields::refuse("send result", "it is neither a task nor a message");
    }
}

Task WireFormat::read_task(const json& value) const {
    constexpr std::string_view kRecord = "task";
    const json& object = fields::object(value, kRecord);
    Task task;
    task.id = fields::text(object, "id", kRecord);
    task.context_id = fields::text(object, "contextId", kRecord);
    // A task without a status keeps a default-built TaskStatus.
    if (const json* status = fields::find(object, "status")) task.status = read_status(*status);
    task.artifacts = fields::list(object, "artifacts", kRecord,
                                  [this](const json& item) { return read_artifact(item); });
    task.history = fields::list(object, "history", kRecord,
                                [this](const json& item) { return read_message(item); });
    task.metadata = fields::value(object, "metadata");
    return task;
}

std::variant<StreamEvent, Message> WireFormat::read_stream_event(const json& result) const {
    TypedPayload payload = payload_of(result);
    StreamEvent event;
    switch (payload.type) {
        // A message is returned on the variant's Message side, not as a StreamEvent; each of the
        // other three types fills the member that matches it.
        case Payload::Message:
            return read_message(payload.value);
        case Payload::Task:
            event.type = StreamEvent::Type::Task;
            event.task = read_task(payload.value);
            break;
        case Payload::StatusUpdate:
            event.type = StreamEvent::Type::StatusUpdate;
            event.status_update = read_status_update(payload.value);
            break;
        case Payload::ArtifactUpdate:
            event.type = StreamEvent::Type::ArtifactUpdate;
            event.artifact_update = read_artifact_update(payload.value);
            break;
    }
    return event;
}

json WireFormat::write_message(const Message& message) const {
    json written = {{"messageId", message.message_id}, {"role", role_name(message.role)}};
    json parts = json::array();
    // Each part goes through the dialect's write_part, which throws std::invalid_argument for a
    // kind other than text, file or data.
    for (const Part& part : message.parts) parts.push_back(write_part(part));
    written["parts"] = std::move(parts);
    // An empty task or context id is left out just as an absent one is.
    if (message.task_id && !message.task_id->empty()) written["taskId"] = *message.task_id;
    if (message.context_id && !message.context_id->empty()) {
        written["contextId"] = *message.context_id;
    }
    if (!message.reference_task_ids.empty()) {
        written["referenceTaskIds"] = message.reference_task_ids;
    }
    if (!message.extensions.empty()) written["extensions"] = message.extensions;
    if (!message.metadata.is_null()) written["metadata"] = message.metadata;
    // 0.3 adds its "kind" member here; 1.0 adds nothing.
    tag_message(written);
    return written;
}

Message WireFormat::read_message(const json& value) const {
    constexpr std::string_view kRecord = "message";
    const json& object = fields::object(value, kRecord);
    Message message;
    message.message_id = fields::text(object, "messageId", kRecord);
    // role_of reads any name other than the dialect's agent name as User.
    message.role = role_of(fields::text(object, "role", kRecord));
    message.parts = fields::list(object, "parts", kRecord,
                                 [this](const json& item) { return read_part(item); });
    message.task_id = fields::optional_text(object, "taskId", kRecord);
    message.context_id = fields::optional_text(object, "contextId", kRecord);
    message.reference_task_ids = fields::texts(object, "referenceTaskIds", kRecord);
    message.extensions = fields::texts(object, "extensions", kRecord);
    message.metadata = fields::value(object, "metadata");
    return message;
}

Artifact WireFormat::read_artifact(const json& value) const {
    constexpr std::string_view kRecord = "artifact";
    const json& object = fields::object(value, kRecord);
    Artifact artifact;
    artifact.artifact_id = fields::text(object, "artifactId", kRecord);
    artifact.parts = fields::list(object, "parts", kRecord,
                                  [this](const json& item) { return read_part(item); });
    artifact.name = fields::optional_text(object, "name", kRecord);
    artifact.description = fields::optional_text(object, "description", kRecord);
    artifact.metadata = fields::value(object, "metadata");
    return artifact;
}

TaskStatus WireFormat::read_status(const json& value) const {
    constexpr std::string_view kRecord = "task status";
    const json& object = fields::object(value, kRecord);
    TaskStatus status;
    status.state = state_of(fields::text(object, "state", kRecord));
    if (const json* message = fields::find(object, "message")) {
        status.message = read_message(*message);
    }
    status.timestamp = fields::optional_text(object, "timestamp", kRecord);
    return status;
}

TaskStatusUpdateEvent WireFormat::read_status_update(const json& value) const {
    constexpr std::string_view kRecord = "status update";
    const json& object = fields::object(value, kRecord);
    TaskStatusUpdateEvent event;
    event.task_id = fields::text(object, "taskId", kRecord);
    event.context_id = fields::text(object, "contextId", kRecord);
    if (const json* status = fields::find(object, "status")) event.status = read_status(*status);
    // Read after the status, because the 1.0 dialect decides finality from the status's state
    // alone.
    event.final = is_final_update(object, event.status);
    event.metadata = fields::value(object, "metadata");
    return event;
}

TaskArtifactUpdateEvent WireFormat::read_artifact_update(const json& value) const {
    constexpr std::string_view kRecord = "artifact update";
    const json& object = fields::object(value, kRecord);
    TaskArtifactUpdateEvent event;
    event.task_id = fields::text(object, "taskId", kRecord);
    event.context_id = fields::text(object, "contextId", kRecord);
    // Without an artifact member the event keeps a default-built Artifact.
    if (const json* artifact = fields::find(object, "artifact")) {
        event.artifact = read_artifact(*artifact);
    }
    event.append = fields::flag(object, "append", kRecord);
    event.last_chunk = fields::flag(object, "lastChunk", kRecord);
    event.metadata = fields::value(object, "metadata");
    return event;
}

}  // namespace brindlax::a2a
