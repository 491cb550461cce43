// What the A2A tests' agents never send: every task state in both dialects, and answers that
// break the format.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "task_assembly.hpp"
#include "wire_format.hpp"

namespace brindlax::a2a {
namespace {

// Tests how the two A2A wire dialects read task states, stream events and send results, and how
// TaskAssembly builds a task from streamed events and bounds its size. A table pairs each
// TaskState with its name in each dialect, and every state test walks that table, so a new state
// needs a row here. The wire tests hand small JSON answers to wire_v0_3() and wire_v1_0() and
// check either the value read or the runtime_error thrown. The assembly tests feed status, chunk
// and whole-task events built by small helpers, then check the resulting task or the error text
// raised once its counted size passes the bound.
struct StateName {
    TaskState state;
    // Lower-case, hyphenated name of the 0.3 dialect, which task_state_to_string also returns.
    const char* v0_3;
    // Prefixed upper-case name of the 1.0 dialect, where Unknown is spelled UNSPECIFIED.
    const char* v1_0;
};

// Each row is checked in both directions, from each dialect's name to the state and from the state
// to the 0.3 name, so no name may appear twice in its column.
constexpr StateName kStateNames[] = {
    {TaskState::Submitted, "submitted", "TASK_STATE_SUBMITTED"},
    {TaskState::Working, "working", "TASK_STATE_WORKING"},
    {TaskState::InputRequired, "input-required", "TASK_STATE_INPUT_REQUIRED"},
    {TaskState::Completed, "completed", "TASK_STATE_COMPLETED"},
    {TaskState::Canceled, "canceled", "TASK_STATE_CANCELED"},
    {TaskState::Failed, "failed", "TASK_STATE_FAILED"},
    {TaskState::Rejected, "rejected", "TASK_STATE_REJECTED"},
    {TaskState::AuthRequired, "auth-required", "TASK_STATE_AUTH_REQUIRED"},
    {TaskState::Unknown, "unknown", "TASK_STATE_UNSPECIFIED"},
};

// The smallest task answer the tests use: an id and a status state, enough for read_task to pick
// out the state under test.
json task_in(const char* state) { return {{"id", "t"}, {"status", {{"state", state}}}}; }

TEST(A2AWire, ReadsEveryTaskStateOfBothDialects) {
    for (const StateName& name : kStateNames) {
        EXPECT_EQ(wire_v0_3().read_task(task_in(name.v0_3)).status.state, name.state) << name.v0_3;
        EXPECT_EQ(wire_v1_0().read_task(task_in(name.v1_0)).status.state, name.state) << name.v1_0;
        // The 0.3 name is what task_state_to_string gives, whichever dialect read the task.
        EXPECT_EQ(task_state_to_string(name.state), name.v0_3);
    }
    // A 1.0 state name the reader does not know is read as Unknown instead of being refused.
    EXPECT_EQ(wire_v1_0().read_task(task_in("TASK_STATE_NEW_ONE")).status.state,
              TaskState::Unknown);
}

// std::get throws bad_variant_access if the reader returned its other alternative, which fails the
// calling test.
StreamEvent event_of(const WireFormat& format, const json& result) {
    return std::get<StreamEvent>(format.read_stream_event(result));
}

// 1.0 status updates carry no "final": a settled state is the last one.
TEST(A2AWire, AStatusUpdateOfTheNewDialectIsFinalOnceTheTaskSettles) {
    for (const StateName& name : kStateNames) {
        json update = {{"statusUpdate", {{"taskId", "t"}, {"status", {{"state", name.v1_0}}}}}};
        StreamEvent event = event_of(wire_v1_0(), update);
        // Only Submitted and Working leave more to come. Every other state, Unknown included, is
        // settled, so the update is final.
        bool settled = name.state != TaskState::Submitted && name.state != TaskState::Working;
        EXPECT_EQ(event.status_update->final, settled) << name.v1_0;
        EXPECT_EQ(event.is_final(), settled) << name.v1_0;
    }
}

// is_final depends on the event type. A Task event is final when it holds no task or a settled
// one. An artifact chunk is not final even when it is the last chunk, and neither is a status
// update with no update set.
TEST(A2AWire, IsFinalFollowsTheEventType) {
    StreamEvent task_event;
    task_event.type = StreamEvent::Type::Task;
    EXPECT_TRUE(task_event.is_final());  // no task: nothing is to come
    for (const StateName& name : kStateNames) {
        task_event.task = Task();
        task_event.task->status.state = name.state;
        EXPECT_EQ(task_event.is_final(),
                  name.state != TaskState::Submitted && name.state != TaskState::Working);
    }
    StreamEvent artifact_event;
    artifact_event.type = StreamEvent::Type::ArtifactUpdate;
    artifact_event.artifact_update = TaskArtifactUpdateEvent();
    artifact_event.artifact_update->last_chunk = true;
    EXPECT_FALSE(artifact_event.is_final());
    StreamEvent status_event;
    status_event.type = StreamEvent::Type::StatusUpdate;
    EXPECT_FALSE(status_event.is_final());
}

// Each 0.3 answer here has a field of the wrong JSON type, is not an object, or has an unknown
// kind. Each must throw runtime_error, and the dump names the case that did not.
TEST(A2AWire, RefusesAnswersOfTheWrongShape) {
    const json broken[] = {
        json::array(),
        {{"kind", "task"}, {"id", 7}},
        {{"kind", "task"}, {"history", "none"}},
        {{"kind", "task"}, {"status", {{"state", 1}}}},
        {{"kind", "telegram"}},
    };
    for (const json& result : broken) {
        EXPECT_THROW(wire_v0_3().read_send_result(result), std::runtime_error) << result.dump();
    }
    // A 1.0 send result with no key the reader knows is refused.
    EXPECT_THROW(wire_v1_0().read_send_result({{"nothing", true}}), std::runtime_error);
    // A message part with none of the known part fields is refused inside a stream event as well.
    EXPECT_THROW(wire_v1_0().read_stream_event({{"message", {{"parts", {{{"color", 1}}}}}}}),
                 std::runtime_error);
}

// Builds a Working status update for task t-1 in context c-1. A non-null message_id attaches a
// status message with that id, and null leaves the status without a message.
StreamEvent status_of(const char* message_id) {
    StreamEvent status;
    status.type = StreamEvent::Type::StatusUpdate;
    status.status_update = TaskStatusUpdateEvent{"t-1", "c-1", TaskStatus{}, false, json()};
    status.status_update->status.state = TaskState::Working;
    if (message_id != nullptr) {
        status.status_update->status.message = Message();
        status.status_update->status.message->message_id = message_id;
    }
    return status;
}

// Builds an artifact chunk with one text part. append true extends the artifact with that id, and
// false replaces it, which is why repeating a false chunk does not grow the task.
StreamEvent chunk_of(const char* artifact_id, bool append) {
    StreamEvent chunk;
    chunk.type = StreamEvent::Type::ArtifactUpdate;
    chunk.artifact_update = TaskArtifactUpdateEvent();
    chunk.artifact_update->artifact.artifact_id = artifact_id;
    chunk.artifact_update->artifact.parts = {Part::text_part("x")};
    chunk.artifact_update->append = append;
    return chunk;
}

// A Task event holding an empty task, which takes the place of whatever the assembly had built
// before.
StreamEvent whole_task() {
    StreamEvent task;
    task.type = StreamEvent::Type::Task;
    task.task = Task();
    return task;
}

TEST(A2ATaskAssembly, UpdatesWithoutATaskBuildOne) {
    Message sent = Message();
    sent.message_id = "m-1";
    // The 1000-byte bound is far above the 30 bytes these three events count, so no add throws
    // here.
    TaskAssembly assembly(sent, 1000);
    // With no Task event, the task's id, context and state can only come from this status update.
    assembly.add(status_of(nullptr), 10);
    // Nothing to append to yet: the first chunk starts the artifact.
    assembly.add(chunk_of("a", true), 10);
    // Appending to the artifact the first chunk started leaves one artifact holding two parts.
    assembly.add(chunk_of("a", true), 10);

    Task task = assembly.task();
    EXPECT_EQ(task.id, "t-1");
    EXPECT_EQ(task.context_id, "c-1");
    EXPECT_EQ(task.status.state, TaskState::Working);
    ASSERT_EQ(task.artifacts.size(), 1u);
    EXPECT_EQ(task.artifacts[0].parts.size(), 2u);
    // The sent message opens the history. The status update carried no message, so it adds nothing
    // to it.
    ASSERT_EQ(task.history.size(), 1u);
    EXPECT_EQ(task.history[0].message_id, "m-1");
}

// Returns the text of the runtime_error that add threw, or an empty string when add did not throw.
std::string held_past_bound(TaskAssembly& assembly, const StreamEvent& event, std::uint64_t bytes) {
    try {
        assembly.add(event, bytes);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// Events that replace what they repeat hold no more however many come; whatever grows the task
// counts, an appended chunk as much as a new message.
TEST(A2ATaskAssembly, BoundsWhatTheTaskHoldsNotTheEventsThatMakeIt) {
    TaskAssembly assembly(Message(), 100);
    // Each pass counts 10 for the task, 30 twice for message m-1 (once in the status and once in
    // the history) and 30 for artifact a, which makes 100. The repeated status and chunk replace
    // rather than add, and whole_task starts the next pass from 10, so a thousand passes stay at
    // the bound.
    for (int again = 0; again < 1000; ++again) {
        assembly.add(whole_task(), 10);
        assembly.add(status_of("m-1"), 30);  // held in the status and the history
        assembly.add(status_of("m-1"), 30);
        assembly.add(chunk_of("a", false), 30);
        assembly.add(chunk_of("a", false), 30);  // exactly at the bound
    }
    const std::string past = "the task the agent's stream makes is larger than 100 bytes";
    // Any growth from exactly 100 passes the bound, whether an appended byte, a replacing chunk
    // one byte larger, or a new artifact.
    EXPECT_EQ(held_past_bound(assembly, chunk_of("a", true), 1), past);
    EXPECT_EQ(held_past_bound(assembly, chunk_of("a", false), 31), past);
    EXPECT_EQ(held_past_bound(assembly, chunk_of("b", false), 1), past);
    // A new message id adds to the history even though it also replaces the status message.
    EXPECT_EQ(held_past_bound(assembly, status_of("m-2"), 16), past);
    EXPECT_EQ(held_past_bound(assembly, status_of("m-1"), 31), past);
    // A status with no message replaces one of the same counted size, so the total does not grow
    // and nothing is thrown.
    EXPECT_EQ(held_past_bound(assembly, status_of(nullptr), 30), "");
}

}  // namespace
}  // namespace brindlax::a2a
