#pragma once

// The task a send answers with, put together from what the agent sent: a task as it stands, a
// message instead of a task, or the events of a stream one by one.

#include <optional>

#include "brindlax/a2a/send_params.hpp"

namespace brindlax::a2a {

// An agent may answer with a message instead of a task. That answer is the task's whole
// outcome: a Completed task (id and context from the message, often empty) whose status
// carries the message, with the sent and the received message as its history.
Task task_of_reply(const Message& sent, Message reply);

class TaskAssembly {
  public:
    explicit TaskAssembly(Message sent) : sent_(std::move(sent)) {}

    // Takes in the next event: a task replaces the task so far, a status update sets the
    // status (and adds its message to the history), an artifact update adds the artifact or,
    // when it appends, extends the artifact of the same id.
    void add(const StreamEvent& event);
    bool has_task() const { return task_.has_value(); }
    // The task so far; the sent message opens the history of a task no event gave whole.
    Task task() const;

  private:
    void add_status(const TaskStatusUpdateEvent& update);
    void add_artifact(const TaskArtifactUpdateEvent& update);
    Task& task_to_update(const std::string& task_id, const std::string& context_id);

    Message sent_;
    std::optional<Task> task_;
};

}  // namespace brindlax::a2a
