#pragma once

// How a run's cancellation reaches the operations its nodes wait on: a tool call waiting on the
// tool pool, say, which cannot be told to stop but can stop being awaited.
//
// The run makes a cancel token of its own, linked to the caller's (cancelling the caller's
// cancels it) and bound to the run's executor, and connects one handler to the token's
// cancellation slot. Cancelling then posts the token's emission to the run's executor
// (CancelToken::cancel), where the handler emits asio's cancellation into every operation
// connected at that moment, each on its own executor. An operation connected once the run is
// cancelled is cancelled at once. What an operation does with the cancellation is its own: an
// awaited asio operation ends with operation_aborted.

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <memory>

#include "brindlax/cancel_token.hpp"

namespace brindlax::graph {

class RunCancellation {
  public:
    // `caller` may be null: then nothing ever cancels the run.
    RunCancellation(const std::shared_ptr<CancelToken>& caller, asio::any_io_executor run_executor);
    // Unbinds the run's token: an emission still on its way does nothing.
    ~RunCancellation();
    RunCancellation(const RunCancellation&) = delete;
    RunCancellation& operator=(const RunCancellation&) = delete;

    struct Operations;  // the operations connected now
    struct Operation;

    // One operation's hold on the run's cancellation, for as long as it lives.
    class Connection {
      public:
        Connection(std::shared_ptr<Operation> operation, std::shared_ptr<Operations> operations);
        ~Connection();
        Connection(Connection&&) noexcept = default;
        Connection& operator=(Connection&&) noexcept = default;

        // The slot to bind the operation to (asio::bind_cancellation_slot).
        asio::cancellation_slot slot();

      private:
        std::shared_ptr<Operation> operation_;
        std::shared_ptr<Operations> operations_;
    };

    // Connects an operation that runs on `executor`, a strand or a single-threaded context: its
    // cancellation is emitted there.
    Connection connect(asio::any_io_executor executor) const;

  private:
    std::shared_ptr<Operations> operations_;
    std::shared_ptr<CancelToken> token_;
};

}  // namespace brindlax::graph
