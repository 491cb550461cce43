#pragma once

// The JSON of the two wire dialects. Both share the JSON-RPC frame and most field names
// (messageId, contextId, artifactId, lastChunk, ...); they differ in method names, in how roles,
// task states and parts are written, in how a result says what it is (0.3: a "kind" member,
// 1.0: a wrapper member such as {"task": ...}) and in the version header 1.0 asks for. The
// shared reading and writing lives here; each dialect fills in its differences.
//
// Writing refuses a record the wire cannot carry with std::invalid_argument; reading refuses a
// malformed answer with std::runtime_error (json_fields.hpp).

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlax/a2a/agent_card.hpp"
#include "brindlax/a2a/send_params.hpp"
#include "brindlax/json.hpp"

namespace brindlax::a2a {

class WireFormat {
  public:
    virtual ~WireFormat() = default;

    virtual WireDialect dialect() const = 0;
    virtual std::string_view send_method() const = 0;
    virtual std::string_view stream_method() const = 0;
    virtual std::string_view get_task_method() const = 0;
    virtual std::string_view cancel_task_method() const = 0;
    // "name: value" lines every call of this dialect carries.
    virtual std::vector<std::string> header_lines() const = 0;

    // The params of a send. A message without an id gets a fresh one.
    json send_params(const MessageSendParams& params) const;
    json get_task_params(const std::string& task_id, int history_length) const;
    json cancel_task_params(const std::string& task_id) const;

    // A send's result: the task, or a message with which the agent answered instead.
    std::variant<Task, Message> read_send_result(const json& result) const;
    // The result of a get or a cancel.
    Task read_task(const json& value) const;
    // One event of a stream: an update, a task, or a message the agent answered with.
    std::variant<StreamEvent, Message> read_stream_event(const json& result) const;

  protected:
    enum class Payload { Task, Message, StatusUpdate, ArtifactUpdate };
    struct TypedPayload {
        Payload type;
        const json& value;
    };

    virtual std::string_view role_name(Role role) const = 0;
    virtual Role role_of(std::string_view name) const = 0;
    virtual TaskState state_of(std::string_view name) const = 0;
    virtual json write_part(const Part& part) const = 0;
    virtual Part read_part(const json& value) const = 0;
    // Adds what the dialect writes on every message besides its fields.
    virtual void tag_message(json& message) const = 0;
    virtual void write_blocking(json& configuration, bool blocking) const = 0;
    // What a result holds; refuses one that holds none of the four.
    virtual TypedPayload payload_of(const json& result) const = 0;
    // The 0.3 dialect says whether a status update is the last; 1.0 leaves it to the state.
    virtual bool is_final_update(const json& event, const TaskStatus& status) const = 0;

  private:
    json write_message(const Message& message) const;
    Message read_message(const json& value) const;
    Artifact read_artifact(const json& value) const;
    TaskStatus read_status(const json& value) const;
    TaskStatusUpdateEvent read_status_update(const json& value) const;
    TaskArtifactUpdateEvent read_artifact_update(const json& value) const;
};

const WireFormat& wire_format(WireDialect dialect);
const WireFormat& wire_v0_3();
const WireFormat& wire_v1_0();

// Kind names of parts shared by both dialects' readers and writers.
inline constexpr std::string_view kTextKind = "text";
inline constexpr std::string_view kFileKind = "file";
inline constexpr std::string_view kDataKind = "data";

// The kind a part is sent as: its own, or "text" for a part that names none. Refuses any other
// kind with std::invalid_argument.
std::string_view kind_to_send(const Part& part);

// A random message id (a version 4 UUID).
std::string new_message_id();

}  // namespace brindlax::a2a
