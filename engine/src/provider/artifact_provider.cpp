/*
 * Runs an artifact request to its end according to its mode. execute blocks while run's coroutine
 * completes on a private io_context. OneShot calls start once. Stream passes each event through a
 * sink that checks for cancellation first. LongRunning starts the operation, then polls at
 * request.poll.interval until the operation is terminal, the token is cancelled (which asks the
 * provider to cancel) or max_attempts polls have run.
 */
#include "brindlax/artifact_provider.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace brindlax {
namespace {

using Status = ArtifactOperationStatus;

bool is_cancelled(const ArtifactRequest& request) {
    // A request without a token is never cancelled.
    return request.cancel_token && request.cancel_token->is_cancelled();
}

// Keeps the operation's other fields and overwrites only its status, error code and message.
ArtifactOperation stopped(ArtifactOperation operation, Status status, std::string code,
                          std::string message) {
    operation.status = status;
    operation.error_code = std::move(code);
    operation.error_message = std::move(message);
    return operation;
}

// Thrown through a provider's stream when the request is cancelled between two events.
struct StreamCancelled {
    // Lets the Cancelled result name the operation the interrupted event belonged to.
    std::string operation_id;
};

// Waits `interval`, or less when the request's token is cancelled meanwhile.
asio::awaitable<void> wait_unless_cancelled(const ArtifactRequest& request,
                                            std::chrono::milliseconds interval) {
    const auto executor = co_await asio::this_coro::executor;
    // Shared with the waking callback, which may run after this wait has ended.
    auto timer = std::make_shared<asio::steady_timer>(
        executor, std::max(interval, std::chrono::milliseconds::zero()));
    std::optional<std::stop_callback<std::function<void()>>> wake;
    if (request.cancel_token) {
        wake.emplace(request.cancel_token->stop_token(),
                     [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    }
    // A cancelled wait is expected; callers check the token again afterwards.
    asio::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

bool ArtifactOperation::terminal() const {
    // Any other status counts as still in progress, and run_long keeps polling it.
    return status == Status::Succeeded || status == Status::Failed || status == Status::Cancelled ||
           status == Status::TimedOut;
}

bool ArtifactOperation::succeeded() const { return status == Status::Succeeded; }

bool ArtifactOperation::failed() const {
    // TimedOut counts as failed, while Cancelled is neither failed nor succeeded.
    return status == Status::Failed || status == Status::TimedOut;
}

ArtifactOperation ArtifactProvider::execute(ArtifactRequest request,
                                            const ArtifactEventSink& on_event) {
    // Each call has its own context, and context.run() returns once the coroutine's completion
    // handler has run.
    asio::io_context context;
    std::optional<ArtifactOperation> result;
    std::exception_ptr failure;
    asio::co_spawn(context, run(std::move(request), on_event),
                   [&](std::exception_ptr error, ArtifactOperation operation) {
                       if (error) {
                           failure = error;
                       } else {
                           result = std::move(operation);
                       }
                   });
    context.run();
    if (failure) std::rethrow_exception(failure);
    // Exactly one of failure and result is set by the handler, so result holds a value here.
    return std::move(*result);
}

asio::awaitable<ArtifactOperation> ArtifactProvider::run(ArtifactRequest request,
                                                         ArtifactEventSink on_event) {
    if (is_cancelled(request)) {
        // The operation is default-built, so it carries no id.
        co_return stopped({}, Status::Cancelled, "cancelled",
                          "The request was cancelled before its operation started");
    }
    switch (request.mode) {
        case ArtifactExecutionMode::Stream:
            co_return co_await run_stream(request, on_event);
        case ArtifactExecutionMode::LongRunning:
            co_return co_await run_long(request);
        case ArtifactExecutionMode::OneShot:
            // OneShot leaves the switch and reaches start below, as does any mode the switch does
            // not name.
            break;
    }
    co_return co_await start(request);
}

asio::awaitable<ArtifactOperation> ArtifactProvider::run_stream(const ArtifactRequest& request,
                                                                const ArtifactEventSink& on_event) {
    const ArtifactEventSink emit = [&](const ArtifactEvent& event) {
        // Checking before delivery means no event reaches on_event once the token is cancelled.
        // The throw unwinds out of the provider's stream.
        if (is_cancelled(request)) throw StreamCancelled{event.operation_id};
        if (on_event) on_event(event);
    };
    std::optional<StreamCancelled> cancelled;
    try {
        co_return co_await stream(request, emit);
    } catch (const StreamCancelled& stop) {
        cancelled = stop;
    }
    // Only the catch leads here, so cancelled is always set.
    ArtifactOperation operation;
    operation.id = cancelled->operation_id;
    co_return stopped(std::move(operation), Status::Cancelled, "cancelled",
                      "The request was cancelled while its operation streamed");
}

asio::awaitable<ArtifactOperation> ArtifactProvider::run_long(const ArtifactRequest& request) {
    ArtifactOperation latest = co_await start(request);
    // polls counts the polls made after start. With max_attempts 3, three polls run, and a fourth
    // non-terminal pass times out. With 0, the operation times out right after start unless start
    // already finished.
    for (std::uint32_t polls = 0; !latest.terminal(); ++polls) {
        if (is_cancelled(request)) {
            ArtifactOperation answer = co_await cancel(latest);
            // The provider's own terminal answer (say, Succeeded before the cancel took effect) is
            // returned unchanged. Otherwise the operation is marked Cancelled here.
            if (answer.terminal()) co_return answer;
            co_return stopped(std::move(answer), Status::Cancelled, "cancelled",
                              "The request was cancelled while its operation ran");
        }
        if (polls >= request.poll.max_attempts) {
            co_return stopped(std::move(latest), Status::TimedOut, "poll_timeout",
                              "The operation did not finish within " +
                                  std::to_string(request.poll.max_attempts) + " polls");
        }
        co_await wait_unless_cancelled(request, request.poll.interval);
        // Skipping the poll sends the loop back to the cancellation branch with latest unchanged.
        if (is_cancelled(request)) continue;  // asks the provider to stop, above
        latest = co_await poll(latest);
    }
    co_return latest;
}

}  // namespace brindlax
