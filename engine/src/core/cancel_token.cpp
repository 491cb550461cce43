#include "brindlax/cancel_token.hpp"

#include <asio/post.hpp>
#include <stdexcept>
#include <utility>

namespace brindlax::graph {

void CancelToken::cancel() {
    if (is_cancelled()) return;
    std::shared_ptr<CancelToken> self = weak_from_this().lock();
    if (!stop_.request_stop()) return;  // another thread's cancel won
    {
        std::lock_guard lock(state_mutex_);
        if (executor_ && self) {
            asio::post(executor_, [self = std::move(self), generation = generation_] {
                self->emit_cancellation(generation);
            });
        }
    }
    for (const auto& linked : live_linked_tokens()) linked->cancel();
}

void CancelToken::bind(asio::any_io_executor executor) {
    if (weak_from_this().expired()) {
        throw std::logic_error(
            "A CancelToken must be owned by a shared_ptr to be bound to an executor");
    }
    std::lock_guard lock(state_mutex_);
    executor_ = std::move(executor);
    ++generation_;
}

void CancelToken::unbind() {
    std::lock_guard lock(state_mutex_);
    executor_ = asio::any_io_executor();
    ++generation_;
}

// A token shared by many runs links each run's own token: the ones that are gone make room.
void CancelToken::link(const std::shared_ptr<CancelToken>& other) {
    std::lock_guard lock(linked_mutex_);
    std::erase_if(linked_,
                  [](const std::weak_ptr<CancelToken>& linked) { return linked.expired(); });
    linked_.push_back(other);
}

std::vector<std::shared_ptr<CancelToken>> CancelToken::live_linked_tokens() {
    std::vector<std::shared_ptr<CancelToken>> live;
    std::lock_guard lock(linked_mutex_);
    for (const auto& weak : linked_) {
        auto token = weak.lock();
        if (token && token.get() != this) live.push_back(std::move(token));
    }
    return live;
}

// Runs on the bound executor's thread. Emissions for one token never overlap: a second one
// waits until the first has finished with the handler.
void CancelToken::emit_cancellation(std::uint64_t generation) {
    std::unique_lock lock(state_mutex_);
    emission_done_.wait(lock,
                        [&] { return !emitting_ || !executor_ || generation_ != generation; });
    if (!executor_ || generation_ != generation) return;
    emitting_ = true;
    lock.unlock();

    struct FinishEmission {
        CancelToken& token;
        ~FinishEmission() {
            {
                std::lock_guard finish_lock(token.state_mutex_);
                token.emitting_ = false;
            }
            token.emission_done_.notify_all();
        }
    } finish{*this};
    if (signal_.slot().has_handler()) signal_.emit(asio::cancellation_type::all);
}

}  // namespace brindlax::graph
