#pragma once

// What one send carries, and the events a streamed send reports.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/a2a/message.hpp"
#include "brindlax/a2a/task.hpp"
#include "brindlax/json.hpp"

namespace brindlax::a2a {

struct MessageSendConfiguration {
    std::vector<std::string> accepted_output_modes;
    // Absent: the agent's default, which is to answer once the task has settled.
    std::optional<bool> blocking;
    std::optional<std::int32_t> history_length;
};

struct MessageSendParams {
    Message message;
    std::optional<MessageSendConfiguration> configuration;
    json metadata;
};

struct TaskStatusUpdateEvent {
    std::string task_id;
    std::string context_id;
    TaskStatus status;
    // The 0.3 dialect sends it; for the 1.0 dialect, which does not, the client sets it when
    // the new state is settled.
    bool final = false;
    json metadata;
};

struct TaskArtifactUpdateEvent {
    std::string task_id;
    std::string context_id;
    Artifact artifact;
    bool append = false;  // the parts extend the artifact of the same id instead of replacing it
    bool last_chunk = false;
    json metadata;
};

// One server-sent event of a streamed send. A message the agent answers with instead of a task
// arrives as a Task event (see A2AClient).
struct StreamEvent {
    enum class Type : std::int32_t { StatusUpdate = 0, ArtifactUpdate = 1, Task = 2 };

    Type type = Type::Task;
    std::optional<TaskStatusUpdateEvent> status_update;
    std::optional<TaskArtifactUpdateEvent> artifact_update;
    std::optional<a2a::Task> task;

    // Whether the task has settled with this event. A stream may go on after a settled task
    // that is not terminal (ends_stream).
    bool is_final() const {
        switch (type) {
            case Type::StatusUpdate:
                return status_update && status_update->final;
            case Type::Task:
                return !task || task_state_is_settled(task->status.state);
            default:
                return false;
        }
    }

    // Whether the agent ends the stream with this event: a status update marked final, or a task
    // in a state it can no longer leave. A task in another state does not end it: agents may open
    // a turn that continues a task waiting for input with the task as it stands, then go on.
    bool ends_stream() const {
        switch (type) {
            case Type::StatusUpdate:
                return status_update && status_update->final;
            case Type::Task:
                return !task || task_state_is_terminal(task->status.state);
            default:
                return false;
        }
    }
};

}  // namespace brindlax::a2a
