// artifact_provider(name): an engine artifact provider whose requests script what it does, so
// the Python tests drive ArtifactProvider.execute in every mode. The request's input says:
//
//   "polls": n        a long-running operation succeeds at its n-th poll (negative: never)
//   "events": n       a stream emits n Progress events, then one Artifact event
//   "delay_ms": n     a stream waits this long before each event
//   "fail": code      the operation ends Failed with this error code
//   "throw": text     the provider's operation throws std::invalid_argument(text)
//
// Every operation's output reports what the provider saw and did: the request's operation,
// input and idempotency key, the polls made, the events emitted, whether cancel() was called.

#include "test_artifacts.hpp"

#include <pybind11/stl.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "brindlax/artifact_provider.hpp"

namespace py = pybind11;

namespace {

using brindlax::Artifact;
using brindlax::ArtifactEvent;
using brindlax::ArtifactEventKind;
using brindlax::ArtifactEventSink;
using brindlax::ArtifactOperation;
using brindlax::ArtifactOperationStatus;
using brindlax::ArtifactRequest;
using brindlax::json;

// Reads an integer script field from the request's input. A missing key, or a value that is not an
// integer such as "3" or 2.5, gives the fallback, so {"polls": "3"} behaves as if polls were
// absent.
std::int64_t script(const ArtifactRequest& request, const char* name, std::int64_t fallback) {
    const auto found = request.input.find(name);
    return found != request.input.end() && found->is_number_integer() ? found->get<std::int64_t>()
                                                                      : fallback;
}

class ScriptedArtifactProvider : public brindlax::ArtifactProvider {
  public:
    explicit ScriptedArtifactProvider(std::string name) : name_(std::move(name)) {}

    std::string get_name() const override { return name_; }

  protected:
    // A scripted throw happens before an id is taken. OneShot requests are finished at once, so
    // they succeed or fail without polling. Other modes get the Queued operation from begun and
    // advance through poll.
    asio::awaitable<ArtifactOperation> start(const ArtifactRequest& request) override {
        throw_if_scripted(request);
        ArtifactOperation operation = begun(request);
        if (request.mode == brindlax::ArtifactExecutionMode::OneShot) co_return finished(operation);
        co_return operation;
    }

    // Works only from the operation's output, because poll gets no request; begun copied
    // script_polls there. Each call counts one poll and reports Running until the count reaches
    // script_polls. With polls 3, the first two calls stay Running and the third finishes. With
    // polls 0 or absent, the first poll finishes. A negative value never finishes.
    asio::awaitable<ArtifactOperation> poll(const ArtifactOperation& latest) override {
        ArtifactOperation next = latest;
        const std::int64_t polls = next.output["polls"].get<std::int64_t>() + 1;
        next.output["polls"] = polls;
        next.status = ArtifactOperationStatus::Running;
        const std::int64_t done_at = next.output["script_polls"].get<std::int64_t>();
        if (done_at >= 0 && polls >= done_at) co_return finished(next);
        co_return next;
    }

    // Only marks cancel_requested in the output; the status and every other field stay as the
    // latest operation had them.
    asio::awaitable<ArtifactOperation> cancel(const ArtifactOperation& latest) override {
        ArtifactOperation answer = latest;
        answer.output["cancel_requested"] = true;
        co_return answer;
    }

    // Emits events + 1 events numbered from 1. Every sequence up to events keeps the default kind
    // with no artifact, and the last one is the Artifact event. With events 2, sequences 1 and 2
    // are plain, 3 carries the artifact, and output events ends at 3. An events value of -1 or
    // less emits nothing. The timer wait runs before every event, even with delay_ms 0.
    asio::awaitable<ArtifactOperation> stream(const ArtifactRequest& request,
                                              const ArtifactEventSink& emit) override {
        throw_if_scripted(request);
        ArtifactOperation operation = begun(request);
        const std::int64_t events = script(request, "events", 0);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (std::int64_t sequence = 1; sequence <= events + 1; ++sequence) {
            timer.expires_after(std::chrono::milliseconds(script(request, "delay_ms", 0)));
            co_await timer.async_wait(asio::use_awaitable);
            ArtifactEvent event;
            event.operation_id = operation.id;
            event.sequence = static_cast<std::uint64_t>(sequence);
            if (sequence > events) {
                event.kind = ArtifactEventKind::Artifact;
                event.artifact = artifact_named(request.operation);
            }
            emit(event);
            // Set only after emit returns, so the count covers the final Artifact event too.
            operation.output["events"] = sequence;
        }
        co_return finished(operation);
    }

  private:
    static void throw_if_scripted(const ArtifactRequest& request) {
        if (request.input.contains("throw")) {
            throw std::invalid_argument(request.input["throw"].get<std::string>());
        }
    }

    // The id counter is atomic and belongs to one provider object, so ids run op-1, op-2 and so on
    // across that provider's start and stream calls. The output carries the poll target and
    // failure code, because poll and finished later see only the operation.
    ArtifactOperation begun(const ArtifactRequest& request) {
        ArtifactOperation operation;
        operation.id = "op-" + std::to_string(++started_);
        operation.status = ArtifactOperationStatus::Queued;
        operation.output = {{"operation", request.operation},
                            {"input", request.input},
                            {"idempotency_key", request.idempotency_key},
                            {"polls", 0},
                            {"events", 0},
                            {"script_polls", script(request, "polls", 0)},
                            {"fail", request.input.value("fail", "")}};
        return operation;
    }

    // size_bytes is the length of the operation name, so an operation named "render" yields 6.
    static Artifact artifact_named(const std::string& operation) {
        Artifact artifact;
        artifact.identity = "artifact-of-" + operation;
        artifact.uri = "memory://" + operation;
        artifact.media_type = "text/plain";
        artifact.size_bytes = operation.size();
        return artifact;
    }

    // A non-empty fail code wins over success: the operation is Failed with that code and gets no
    // artifact. Otherwise it succeeds with exactly one artifact named after the operation.
    static ArtifactOperation finished(ArtifactOperation operation) {
        const std::string fail = operation.output["fail"].get<std::string>();
        if (!fail.empty()) {
            operation.status = ArtifactOperationStatus::Failed;
            operation.error_code = fail;
            operation.error_message = "scripted failure";
            return operation;
        }
        operation.status = ArtifactOperationStatus::Succeeded;
        operation.artifacts.push_back(
            artifact_named(operation.output["operation"].get<std::string>()));
        return operation;
    }

    std::string name_;
    std::atomic<std::uint64_t> started_ = 0;
};

}  // namespace

// Each call builds a new provider with its own id counter. Returning it as the base type lets
// Python hold it as an ArtifactProvider.
void def_test_artifacts(py::module_& module) {
    module.def("artifact_provider",
               [](std::string name) -> std::shared_ptr<brindlax::ArtifactProvider> {
                   return std::make_shared<ScriptedArtifactProvider>(std::move(name));
               });
}
