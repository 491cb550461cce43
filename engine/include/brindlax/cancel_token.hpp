#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <vector>

// Part of the core library, since provider calls are cancelled with it too; it keeps the graph
// namespace, where runs name it.
namespace brindlax::graph {

// Cooperative cancellation of a run, shared by the caller, the run and its provider requests.
//
// cancel() sets a flag that is never cleared, runs the stop callbacks registered on
// stop_token() on the cancelling thread, posts an emission of asio's cancellation type `all`
// to the executor the token is bound to (so the operation connected to cancellation_slot()
// is cancelled on its own thread), and cancels every linked token. An emission posted under an
// earlier binding finds a newer generation and does nothing.
class CancelToken : public std::enable_shared_from_this<CancelToken> {
  public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // One atomic read; never blocks.
    bool is_cancelled() const noexcept { return stop_.stop_requested(); }
    // Idempotent and safe from any thread; never waits for the emission.
    void cancel();

    // For std::stop_callback: callbacks run synchronously inside the winning cancel().
    std::stop_token stop_token() const noexcept { return stop_.get_token(); }

    // Binds the token to the executor of the operation it may cancel; the token must be owned
    // by a shared_ptr. Each bind or unbind retires emissions posted before it.
    void bind(asio::any_io_executor executor);
    void unbind();
    // Where the bound operation connects its cancellation handler.
    asio::cancellation_slot cancellation_slot() noexcept { return signal_.slot(); }

    // Cancelling this token also cancels `other` while it is alive.
    void link(const std::shared_ptr<CancelToken>& other);

  private:
    void emit_cancellation(std::uint64_t generation);
    std::vector<std::shared_ptr<CancelToken>> live_linked_tokens();

    std::stop_source stop_;
    std::mutex state_mutex_;
    std::condition_variable emission_done_;
    std::uint64_t generation_ = 0;
    bool emitting_ = false;
    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
    std::mutex linked_mutex_;
    std::vector<std::weak_ptr<CancelToken>> linked_;
};

// The run or call stopped because its cancel token was cancelled or its deadline passed.
class CancelledException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace brindlax::graph
