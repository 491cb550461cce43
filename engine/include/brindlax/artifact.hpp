#pragma once

// Generated-artifact operations: a request that asks a provider for content once, as a stream
// of events, or as a long-running job that is polled; the operation record that reports where
// such a job stands; and durable references to the content it produced. Plain values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/cancel_token.hpp"
#include "brindlax/json.hpp"

namespace brindlax {

// How a provider delivers its result.
enum class ArtifactExecutionMode : std::uint8_t { OneShot = 0, Stream = 1, LongRunning = 2 };

// Where an operation stands, whatever the provider calls it.
enum class ArtifactOperationStatus : std::uint8_t {
    Queued = 0,
    Running = 1,
    Succeeded = 2,
    Failed = 3,
    Cancelled = 4,
    TimedOut = 5
};

// What one event of a streaming provider reports.
enum class ArtifactEventKind : std::uint8_t { Progress = 0, Artifact = 1, State = 2 };

// A durable reference to generated content; the bytes stay at `uri`.
struct Artifact {
    std::string identity;
    std::string uri;
    std::string media_type;
    std::uint64_t size_bytes = 0;
    json metadata = json::object();
};

// One ordered event of a streaming provider.
struct ArtifactEvent {
    ArtifactEventKind kind = ArtifactEventKind::Progress;
    std::string operation_id;
    std::uint64_t sequence = 0;
    std::optional<Artifact> artifact;
    json data = json::object();
};

// The bound on polling one long-running request: at most `max_attempts` polls, `interval`
// apart (a negative interval counts as none).
struct ArtifactPollPolicy {
    std::uint32_t max_attempts = 60;
    std::chrono::milliseconds interval{1000};
};

// The request envelope. Its cancel token is shared with whoever may cancel the operation.
struct ArtifactRequest {
    std::string operation;
    json input = json::object();
    std::string idempotency_key;
    ArtifactExecutionMode mode = ArtifactExecutionMode::OneShot;
    ArtifactPollPolicy poll;
    std::shared_ptr<graph::CancelToken> cancel_token;
};

// The latest or terminal state of one operation.
struct ArtifactOperation {
    std::string id;
    ArtifactOperationStatus status = ArtifactOperationStatus::Queued;
    std::vector<Artifact> artifacts;
    json output = json::object();
    std::string error_code;
    std::string error_message;

    // Succeeded, Failed, Cancelled or TimedOut: the operation will not change any more.
    bool terminal() const;
    bool succeeded() const;
    // Failed or TimedOut: the operation ended without its result, not at anyone's request.
    bool failed() const;
};

}  // namespace brindlax
