/*
 * Turns an agent's answer into one Task: task_of_reply wraps a message reply, and TaskAssembly
 * folds stream events into a task it keeps. Status and artifact updates reach that task through
 * task_to_update, which starts from the sent message when no whole task has come. start_from
 * rebuilds the id indexes each time a task is taken whole. Every change is counted through hold
 * against max_bytes_.
 */
#include "task_assembly.hpp"

#include <stdexcept>
#include <utility>

namespace brindlax::a2a {

Task task_of_reply(const Message& sent, Message reply) {
    Task task;
    task.id = reply.task_id.value_or(std::string());
    // The reply's context wins, then the sent message's, else empty: a reply without one and a
    // sent message with "c1" give "c1".
    task.context_id = reply.context_id.value_or(sent.context_id.value_or(std::string()));
    task.status.state = TaskState::Completed;
    // The history copies reply before the next line moves it into the status; swapped, the history
    // would hold a moved-from message.
    task.history = {sent, reply};
    task.status.message = std::move(reply);
    return task;
}

TaskAssembly::TaskAssembly(Message sent, std::uint64_t max_bytes)
    : sent_(std::move(sent)), max_bytes_(max_bytes) {}

// An event whose payload is missing for its type is dropped and counts no bytes.
void TaskAssembly::add(const StreamEvent& event, std::uint64_t event_bytes) {
    switch (event.type) {
        case StreamEvent::Type::Task:
            if (event.task) add_task(*event.task, event_bytes);
            break;
        case StreamEvent::Type::StatusUpdate:
            if (event.status_update) add_status(*event.status_update, event_bytes);
            break;
        case StreamEvent::Type::ArtifactUpdate:
            if (event.artifact_update) add_artifact(*event.artifact_update, event_bytes);
            break;
    }
}

Task TaskAssembly::task() const {
    if (task_) return *task_;
    Task task;
    task.history.push_back(sent_);
    return task;
}

// A task given whole is counted as a whole: the parts of it that later events replace are
// counted again, never less than they hold.
void TaskAssembly::add_task(const Task& task, std::uint64_t bytes) {
    // A whole task replaces everything counted so far: 500 held, then a 300-byte task, leaves 300.
    held_bytes_ = 0;
    hold(0, bytes);
    start_from(task);
}

// The status is replaced, and so is what it was counted at; a message new to the history is
// held twice, there and in the status.
void TaskAssembly::add_status(const TaskStatusUpdateEvent& update, std::uint64_t bytes) {
    Task& task = task_to_update(update.task_id, update.context_id);
    const std::optional<Message>& message = update.status.message;
    const bool new_message = message && !message_ids_.contains(message->message_id);
    // A new message is counted once in the status and once in the history: an old status of 100
    // and a new one of 120 with a new message give held - 100 + 240.
    hold(status_bytes_, new_message ? 2 * bytes : bytes);
    // Only the status copy is recorded, so a later status releases 120 and the history copy stays
    // counted.
    status_bytes_ = bytes;
    task.status = update.status;
    if (!new_message) return;
    message_ids_.insert(message->message_id);
    task.history.push_back(*message);
}

void TaskAssembly::add_artifact(const TaskArtifactUpdateEvent& update, std::uint64_t bytes) {
    Task& task = task_to_update(update.task_id, update.context_id);
    const Artifact& artifact = update.artifact;
    const auto kept = artifact_at_.find(artifact.artifact_id);
    // An id not seen yet is added whole, even when the update says it appends.
    if (kept == artifact_at_.end()) {
        hold(0, bytes);
        artifact_at_.emplace(artifact.artifact_id, task.artifacts.size());
        task.artifacts.push_back(artifact);
        artifact_bytes_.push_back(bytes);
        return;
    }
    Artifact& same_id = task.artifacts[kept->second];
    std::uint64_t& counted = artifact_bytes_[kept->second];
    if (update.append) {
        hold(0, bytes);
        same_id.parts.insert(same_id.parts.end(), artifact.parts.begin(), artifact.parts.end());
        // Appending adds to the count: 50 counted plus a 30-byte append gives 80, which a later
        // replacement releases whole.
        counted += bytes;
    } else {
        hold(counted, bytes);
        same_id = artifact;
        counted = bytes;
    }
}

Task& TaskAssembly::task_to_update(const std::string& task_id, const std::string& context_id) {
    // The first update with no task yet starts from task(), so the sent message's id is indexed
    // and a status carrying that id is not added to the history again.
    if (!task_) start_from(task());
    if (task_->id.empty()) task_->id = task_id;
    if (task_->context_id.empty()) task_->context_id = context_id;
    return *task_;
}

void TaskAssembly::start_from(Task task) {
    task_ = std::move(task);
    message_ids_.clear();
    for (const Message& message : task_->history) message_ids_.insert(message.message_id);
    artifact_at_.clear();
    for (std::size_t at = 0; at < task_->artifacts.size(); ++at)
        artifact_at_.try_emplace(task_->artifacts[at].artifact_id, at);
    artifact_bytes_.assign(task_->artifacts.size(), 0);
    status_bytes_ = 0;
}

void TaskAssembly::hold(std::uint64_t released, std::uint64_t taken) {
    // Example: held 400, released 100 and taken 250 give 550; with a bound of 500 this throws and
    // held_bytes_ stays 400.
    const std::uint64_t held = held_bytes_ - released + taken;
    if (held > max_bytes_) {
        throw std::runtime_error("the task the agent's stream makes is larger than " +
                                 std::to_string(max_bytes_) + " bytes");
    }
    held_bytes_ = held;
}

}  // namespace brindlax::a2a
