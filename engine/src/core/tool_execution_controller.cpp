#include "brindlax/tool_execution_controller.hpp"

#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <mutex>

#include "tool_execution_ledger.hpp"

namespace brindlax {
namespace {

using State = ToolExecutionEntry::State;

// One wake-up for one waiting coroutine. fire() may come from any thread, before or after the
// wait begins; the coroutine is always resumed through its executor, never inside fire(), so
// it never runs inside the ledger's caller (a stop callback, or a call releasing its turn).
// While it waits, the executor counts it as outstanding work.
class Wakeup {
  public:
    void fire() {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            fired_ = true;
            resume = std::move(resume_);
        }
        if (resume) resume();
    }

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) {
                auto executor = asio::prefer(asio::get_associated_executor(handler),
                                             asio::execution::outstanding_work.tracked);
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                std::function<void()> resume = [executor, held] {
                    asio::post(executor, [held] {
                        auto complete = std::move(*held);
                        complete();
                    });
                };
                std::unique_lock lock(mutex_);
                if (!fired_) {
                    resume_ = std::move(resume);
                    return;
                }
                lock.unlock();
                resume();
            },
            token);
    }

  private:
    std::mutex mutex_;
    bool fired_ = false;
    std::function<void()> resume_;
};

ToolExecutionTicket ticket_for(const ToolCall& call, const ToolExecutionPolicy& policy) {
    ToolExecutionTicket ticket;
    ticket.tool_name = call.name;
    ticket.concurrency = policy.concurrency;
    ticket.resource_key = policy.resource_key(call.name);
    ticket.capacity = policy.capacity;
    ticket.max_pending = policy.max_pending;
    if (policy.concurrency == ToolConcurrency::SingleFlight) {
        // Identical calls: the same resource and byte for byte the same arguments.
        ticket.flight = ticket.resource_key + '\0' + call.arguments;
    }
    return ticket;
}

bool waits(State state) { return state == State::Waiting || state == State::Following; }

std::string cancelled_text(const std::string& tool_name) {
    return "Tool \"" + tool_name + "\" was cancelled while it waited for its turn";
}

}  // namespace

ToolAdmission::ToolAdmission(std::shared_ptr<ToolExecutionLedger> ledger,
                             std::shared_ptr<ToolExecutionEntry> entry)
    : ledger_(std::move(ledger)), entry_(std::move(entry)) {}

ToolAdmission& ToolAdmission::operator=(ToolAdmission&& other) noexcept {
    if (this != &other) {
        leave();
        ledger_ = std::move(other.ledger_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

ToolAdmission::~ToolAdmission() { leave(); }

// The owner reads its entry without the ledger's lock: once admitted, only the owner changes
// it, and the admitting read of its state took the lock.
const std::any* ToolAdmission::shared_result() const noexcept {
    return entry_ && entry_->state == State::Shared ? entry_->result.get() : nullptr;
}

bool ToolAdmission::leads_flight() const noexcept { return entry_ && entry_->leads_flight; }

void ToolAdmission::share_result(std::any result) {
    if (entry_) ledger_->share(*entry_, std::move(result));
}

void ToolAdmission::leave() noexcept {
    if (entry_) ledger_->leave(entry_);
    entry_.reset();
}

ToolExecutionController::ToolExecutionController(ToolExecutionControllerConfig config)
    : policies_(config.policies ? std::move(config.policies)
                                : std::make_shared<ToolExecutionPolicyRegistry>()) {}

std::shared_ptr<ToolExecutionController> ToolExecutionController::process_default() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* controller =
        new std::shared_ptr<ToolExecutionController>(std::make_shared<ToolExecutionController>());
    return *controller;
}

asio::awaitable<ToolAdmission> ToolExecutionController::admit(ToolCall call,
                                                              std::stop_token stop) const {
    if (stop.stop_requested()) throw ToolCallCancelled(cancelled_text(call.name));
    const auto& ledger = policies_->ledger_;
    auto wakeup = std::make_shared<Wakeup>();
    // From here on, every way out (the coroutine destroyed mid-wait included) leaves the
    // ledger unless the admission is handed to the caller.
    auto ticket = ticket_for(call, policies_->resolve(call.name));
    ToolAdmission admission(ledger, ledger->enter(std::move(ticket), [wakeup] { wakeup->fire(); }));
    auto entry = admission.entry_;
    if (waits(ledger->state_of(*entry))) {
        std::stop_callback on_stop(stop, [ledger, entry] { ledger->leave(entry); });
        co_await wakeup->async_wait(asio::use_awaitable);
    }
    const State state = ledger->state_of(*entry);
    if (state == State::Refused) throw ToolCallRefused(entry->refusal);
    // Withdrawn, or stopped just as its turn came: either way the call must not run.
    if (state == State::Withdrawn || stop.stop_requested()) {
        throw ToolCallCancelled(cancelled_text(call.name));
    }
    co_return std::move(admission);
}

}  // namespace brindlax
