#include "brindlax/http/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "brindlax/run_blocking.hpp"
#include "event_loop.hpp"
#include "session.hpp"
#include "transfer.hpp"

namespace brindlax::http {
namespace {

// Cancelling the token only posts the stop to the loop; it never waits.
struct StopWhenCancelled {
    std::shared_ptr<Session> session;
    std::shared_ptr<Transfer> transfer;
    void operator()() const { session->post_stop(transfer, Stop::Cancelled); }
};

// Hands what arrives to the receiver until the transfer is over. Once the receiver has thrown it
// is told nothing more, and the transfer is stopped.
asio::awaitable<Result> read_response(std::shared_ptr<Session> session,
                                      std::shared_ptr<Transfer> transfer, Receiver& receiver,
                                      std::shared_ptr<graph::CancelToken> cancel_token) {
    Transfer::WakeChannel wake(co_await asio::this_coro::executor, 1);
    const Transfer::Reading reading(*transfer, wake);
    session->post_start(transfer);
    std::optional<std::stop_callback<StopWhenCancelled>> on_cancel;
    if (cancel_token) {
        on_cancel.emplace(cancel_token->stop_token(), StopWhenCancelled{session, transfer});
    }
    std::exception_ptr receiver_error;
    for (;;) {
        Transfer::Batch batch = co_await transfer->next(wake);
        if (batch.aborted) session->post_stop(transfer, Stop::Cancelled);
        if (batch.resume) session->post_resume(transfer);
        if (!receiver_error) {
            try {
                if (batch.head) receiver.on_head(batch.head->first, batch.head->second);
                for (const std::string& chunk : batch.chunks) receiver.on_body(chunk);
            } catch (...) {
                receiver_error = std::current_exception();
                session->post_stop(transfer, Stop::ReceiverStopped);
            }
        }
        if (batch.over) break;
    }
    co_return transfer->result(receiver_error);
}

}  // namespace

Client::Client(ClientOptions options) : options_(options) {}

// The session goes on the loop (its deleter sees to that), once its last exchange is over too.
// One left behind by a fork is abandoned instead: its loop has no thread in this process.
Client::~Client() {
    if (session_ && session_->forked_away()) new std::shared_ptr<Session>(std::move(session_));
}

std::shared_ptr<Session> Client::session() {
    asio::io_context& loop = event_loop();  // whose lock is never held with this one
    std::lock_guard lock(mutex_);
    if (session_ && session_->forked_away()) new std::shared_ptr<Session>(std::move(session_));
    if (!session_) session_ = Session::make(options_, loop);
    return session_;
}

asio::awaitable<Result> Client::exchange(const Request& request, Receiver& receiver,
                                         std::shared_ptr<graph::CancelToken> cancel_token) {
    initialise_curl_once();
    Result result;
    if (std::chrono::steady_clock::now() >= request.deadline) {
        result.end = End::TimedOut;
        co_return result;
    }
    if (cancel_token && cancel_token->is_cancelled()) {
        result.end = End::Cancelled;
        co_return result;
    }
    auto transfer = std::make_shared<Transfer>(request, options_);
    if (!transfer->configured()) co_return transfer->unconfigured(request);
    // Read by a coroutine of its own, whose cancellation state is its own: once it has turned a
    // cancellation of the awaiting operation into a stop of the transfer, it waits, deaf to
    // further cancellation, until libcurl is done with the request and the receiver.
    asio::awaitable<Result> reading =
        read_response(session(), std::move(transfer), receiver, std::move(cancel_token));
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(executor, std::move(reading), asio::use_awaitable);
}

Result Client::perform(const Request& request, Receiver& receiver,
                       std::shared_ptr<graph::CancelToken> cancel_token) {
    return run_blocking(exchange(request, receiver, std::move(cancel_token)));
}

}  // namespace brindlax::http
