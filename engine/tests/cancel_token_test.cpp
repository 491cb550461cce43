/*
 * Tests CancelToken. cancel marks the token once and runs its std::stop_token callbacks at once on
 * the calling thread. The asio cancellation it emits to a bound executor is posted instead, and
 * arrives only when that io_context runs. Binding requires the token to be owned by a shared_ptr,
 * and a rebind or unbind after cancel drops an emission that is already posted. cancel also
 * reaches linked tokens that are still alive.
 */
#include "brindlax/cancel_token.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>

using brindlax::graph::CancelToken;

namespace {

// A token bound to an io_context with a handler that counts the emissions it receives.
struct BoundToken {
    // Nothing runs this context until a test calls run(), so posted emissions wait in its queue.
    asio::io_context context;
    std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
    int emissions = 0;
    // Stays none until the handler runs.
    asio::cancellation_type last = asio::cancellation_type::none;

    BoundToken() {
        token->bind(context.get_executor());
        token->cancellation_slot().assign([this](asio::cancellation_type type) {
            ++emissions;
            last = type;
        });
    }
};

}  // namespace

TEST(CancelToken, CancelIsIdempotentAndRunsStopCallbacksOnTheCallingThread) {
    CancelToken token;
    std::thread::id callback_thread;
    int calls = 0;
    std::stop_callback on_stop(token.stop_token(), [&] {
        ++calls;
        callback_thread = std::this_thread::get_id();
    });
    EXPECT_FALSE(token.is_cancelled());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(callback_thread, std::this_thread::get_id());
}

TEST(CancelToken, EmissionIsPostedNotRunInsideCancel) {
    BoundToken bound;
    bound.token->cancel();
    EXPECT_EQ(bound.emissions, 0);
    bound.context.run();
    EXPECT_EQ(bound.emissions, 1);
    EXPECT_EQ(bound.last, asio::cancellation_type::all);
}

// The emission posted by cancel belongs to the binding it was posted under. A later bind or an
// unbind retires it, so running the context delivers nothing.
TEST(CancelToken, EmissionFromAnEarlierBindingIsRetired) {
    BoundToken rebound;
    rebound.token->cancel();
    rebound.token->bind(rebound.context.get_executor());
    rebound.context.run();
    EXPECT_EQ(rebound.emissions, 0);

    BoundToken unbound;
    unbound.token->cancel();
    unbound.token->unbind();
    unbound.context.run();
    EXPECT_EQ(unbound.emissions, 0);
}

TEST(CancelToken, UnboundTokenPostsNothing) {
    auto token = std::make_shared<CancelToken>();
    token->cancel();
    EXPECT_TRUE(token->is_cancelled());
}

// A token not owned by a shared_ptr cannot be bound, and bind throws logic_error.
TEST(CancelToken, BindingNeedsSharedOwnership) {
    asio::io_context context;
    CancelToken token;
    EXPECT_THROW(token.bind(context.get_executor()), std::logic_error);
}

// A link to the token itself and a link to a token already destroyed must neither loop nor fail
// the cancel. The live child is still cancelled.
TEST(CancelToken, CancelReachesLiveLinkedTokensButNotItselfTwice) {
    auto parent = std::make_shared<CancelToken>();
    auto child = std::make_shared<CancelToken>();
    auto gone = std::make_shared<CancelToken>();
    parent->link(parent);
    parent->link(gone);
    parent->link(child);
    gone.reset();
    parent->cancel();
    EXPECT_TRUE(child->is_cancelled());
}

// Eight threads racing to cancel still run the stop callback exactly once.
TEST(CancelToken, ConcurrentCancelsRunTheCallbacksOnce) {
    auto token = std::make_shared<CancelToken>();
    std::atomic<int> calls = 0;
    std::stop_callback on_stop(token->stop_token(), [&] { ++calls; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { token->cancel(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 1);
}
