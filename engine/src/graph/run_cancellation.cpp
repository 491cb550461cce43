/*
 * Fans a run's cancellation out to each connected asynchronous operation. The caller's token is
 * linked to a token owned by the run, whose slot handler cancels every connected Operation. Each
 * Operation's signal is emitted by a post onto that operation's own executor. A Connection
 * registers at connect and removes itself on destruction, and one made after cancellation is
 * cancelled at once.
 */
#include "brindlax/graph/run_cancellation.hpp"

#include <asio/post.hpp>
#include <list>
#include <mutex>
#include <utility>

namespace brindlax::graph {

struct RunCancellation::Operation {
    asio::any_io_executor executor;
    asio::cancellation_signal signal;  // touched only on `executor`

    void cancel(const std::shared_ptr<Operation>& self) {
        // The posted lambda holds `self`, so the Operation lives until the emission runs, even if
        // its Connection is already gone.
        asio::post(executor, [self] { self->signal.emit(asio::cancellation_type::all); });
    }
};

// Shared by the run, its connections and the handler on the run's token, which may outlive the
// run by an emission that was on its way.
struct RunCancellation::Operations {
    std::mutex mutex;  // guards the members below
    bool cancelled = false;
    std::list<std::shared_ptr<Operation>> connected;

    void cancel_all() {
        std::lock_guard lock(mutex);
        // The flag is set under the same lock that connect takes. An operation connecting at the
        // same moment is therefore either in the list when it is walked or sees the flag and
        // cancels itself.
        cancelled = true;
        for (const auto& operation : connected) operation->cancel(operation);
    }
};

RunCancellation::RunCancellation(const std::shared_ptr<CancelToken>& caller,
                                 asio::any_io_executor run_executor)
    : operations_(std::make_shared<Operations>()), token_(std::make_shared<CancelToken>()) {
    // With no caller token, the run's token is left unbound and no handler is assigned.
    if (!caller) return;
    token_->bind(std::move(run_executor));
    token_->cancellation_slot().assign(
        [operations = operations_](asio::cancellation_type) { operations->cancel_all(); });
    caller->link(token_);
    // When the caller is already cancelled at construction, the run's token is cancelled at once.
    if (caller->is_cancelled()) token_->cancel();
}

RunCancellation::~RunCancellation() { token_->unbind(); }

RunCancellation::Connection RunCancellation::connect(asio::any_io_executor executor) const {
    auto operation = std::make_shared<Operation>();
    operation->executor = std::move(executor);
    {
        std::lock_guard lock(operations_->mutex);
        operations_->connected.push_back(operation);
        if (operations_->cancelled) operation->cancel(operation);
    }
    return Connection(std::move(operation), operations_);
}

RunCancellation::Connection::Connection(std::shared_ptr<Operation> operation,
                                        std::shared_ptr<Operations> operations)
    : operation_(std::move(operation)), operations_(std::move(operations)) {}

RunCancellation::Connection::~Connection() {
    if (!operations_) return;  // moved from
    std::lock_guard lock(operations_->mutex);
    operations_->connected.remove(operation_);
}

asio::cancellation_slot RunCancellation::Connection::slot() { return operation_->signal.slot(); }

}  // namespace brindlax::graph
