#pragma once

// The engine's generated-artifact provider: an async-native interface that concrete adapters
// implement over their own transport, and execute(), the blocking bridge that drives one
// request through it in any of the three modes.
//
//     OneShot      start() once; its operation is the result.
//     Stream       stream(), whose events are handed on in order; its final operation is the
//                  result.
//     LongRunning  start(), then poll() every poll.interval until the operation is terminal,
//                  at most poll.max_attempts times; past that the result is the latest state
//                  marked TimedOut (error code "poll_timeout").
//
// The request's cancel token stops every mode: before the operation starts (Cancelled, error
// code "cancelled"), while a long-running operation is waited for (cancel() is asked to stop it;
// the result is what it answers, marked Cancelled unless it is terminal already), and between
// two events of a stream (Cancelled). Exceptions of the provider's operations leave execute().

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "brindlax/artifact.hpp"

namespace brindlax {

using ArtifactEventSink = std::function<void(const ArtifactEvent&)>;

class ArtifactProvider {
  public:
    virtual ~ArtifactProvider() = default;

    virtual std::string get_name() const = 0;

    // Runs the request to its result on the calling thread, which it blocks. `on_event` (may be
    // empty) receives a stream's events on that thread.
    ArtifactOperation execute(ArtifactRequest request, const ArtifactEventSink& on_event);

  protected:
    // Starts the request's operation; for a one-shot request, runs it to its end.
    virtual asio::awaitable<ArtifactOperation> start(const ArtifactRequest& request) = 0;
    // The current state of a started operation.
    virtual asio::awaitable<ArtifactOperation> poll(const ArtifactOperation& latest) = 0;
    // Asks the provider to stop a started operation; its state after the asking.
    virtual asio::awaitable<ArtifactOperation> cancel(const ArtifactOperation& latest) = 0;
    // Runs a streaming request, emitting its events in order through `emit`; the final state.
    virtual asio::awaitable<ArtifactOperation> stream(const ArtifactRequest& request,
                                                      const ArtifactEventSink& emit) = 0;

  private:
    asio::awaitable<ArtifactOperation> run(ArtifactRequest request, ArtifactEventSink on_event);
    asio::awaitable<ArtifactOperation> run_stream(const ArtifactRequest& request,
                                                  const ArtifactEventSink& on_event);
    asio::awaitable<ArtifactOperation> run_long(const ArtifactRequest& request);
};

}  // namespace brindlax
