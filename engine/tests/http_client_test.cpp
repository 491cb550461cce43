// The HTTP layer's client against a small loopback server of the test's own: the methods the
// model providers never use, both ways of cancelling an exchange, exchanges that overlap on one
// thread, and the bounds of the body queue between the event loop and a receiver.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "body_queue.hpp"
#include "brindlax/http/client.hpp"

namespace {

using namespace std::chrono_literals;
using brindlax::http::BodyQueue;
using brindlax::http::Client;
using brindlax::http::End;
using brindlax::http::Method;
using brindlax::http::Receiver;
using brindlax::http::Request;
using brindlax::http::Result;

// Answers each connection on a thread of its own: reads the request head, and once
// `answer_after` requests have arrived (all of them at once, not one after another) writes what
// `respond` makes of the head. Requests still held when the server goes are never answered.
class LoopbackServer {
  public:
    static constexpr std::size_t kNever = SIZE_MAX;

    explicit LoopbackServer(std::function<std::string(const std::string&)> respond,
                            std::size_t answer_after = 1)
        : respond_(std::move(respond)), answer_after_(answer_after) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~LoopbackServer() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        arrived_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& answering : answering_) answering.join();
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    void accept_all() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::lock_guard lock(mutex_);
            answering_.emplace_back([this, connection] { answer(connection); });
        }
    }
    void answer(int connection) {
        std::string head;
        char byte = 0;
        while (!head.ends_with("\r\n\r\n") && ::read(connection, &byte, 1) == 1) head += byte;
        std::unique_lock lock(mutex_);
        heads_.push_back(head);
        arrived_.notify_all();
        arrived_.wait(lock, [&] { return closing_ || heads_.size() >= answer_after_; });
        const bool answering = !closing_;
        lock.unlock();
        if (answering) {
            const std::string response = respond_(head);
            (void)!::write(connection, response.data(), response.size());
        }
        ::close(connection);
    }

    std::function<std::string(const std::string&)> respond_;
    const std::size_t answer_after_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool closing_ = false;
    std::vector<std::thread> answering_;
    std::vector<std::string> heads_;
};

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

struct Collected : Receiver {
    long status = 0;
    std::string body;
    void on_head(long code, const std::map<std::string, std::string>&) override { status = code; }
    void on_body(std::string_view bytes) override { body.append(bytes); }
};

Request request_to(const std::string& url, Method method = Method::Get) {
    Request request;
    request.method = method;
    request.url = url;
    request.deadline = std::chrono::steady_clock::now() + 10s;
    request.use_proxy = false;
    return request;
}

TEST(HttpClient, SpeaksEachMethod) {
    LoopbackServer server([](const std::string&) { return ok("answer"); });
    Client client;
    for (const auto& [method, word] : std::vector<std::pair<Method, std::string>>{
             {Method::Get, "GET"}, {Method::Post, "POST"}, {Method::Delete, "DELETE"}}) {
        Collected received;
        Request request = request_to(server.url("/session"), method);
        request.body = "{}";
        const Result result = client.perform(request, received);
        EXPECT_EQ(result.end, End::Completed) << word;
        EXPECT_EQ(received.status, 200);
        EXPECT_EQ(received.body, "answer");
        EXPECT_TRUE(server.heads().back().starts_with(word + " /session HTTP/1.1")) << word;
    }
}

TEST(HttpClient, ACancelledTokenEndsAnExchangeAtOnce) {
    LoopbackServer server([](const std::string&) { return ok("never sent"); },
                          LoopbackServer::kNever);
    Client client;
    auto token = std::make_shared<brindlax::graph::CancelToken>();
    std::thread canceller([token] {
        std::this_thread::sleep_for(100ms);
        token->cancel();
    });
    Collected received;
    const Result result = client.perform(request_to(server.url()), received, token);
    canceller.join();
    EXPECT_EQ(result.end, End::Cancelled);
    EXPECT_TRUE(received.body.empty());
}

TEST(HttpClient, CancellingTheAwaitingOperationEndsAnExchangeAtOnce) {
    LoopbackServer server([](const std::string&) { return ok("never sent"); },
                          LoopbackServer::kNever);
    Client client;
    asio::io_context io;
    asio::cancellation_signal cancel;
    Collected received;
    const Request request = request_to(server.url());
    Result result;
    asio::co_spawn(io, client.exchange(request, received),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result r) {
                       result = std::move(r);
                   }));
    asio::steady_timer timer(io, 100ms);
    timer.async_wait([&](const asio::error_code&) { cancel.emit(asio::cancellation_type::all); });
    io.run();
    EXPECT_EQ(result.end, End::Cancelled);
}

// The server answers none of ten requests before all ten have arrived: awaited one after another
// they would never end.
TEST(HttpClient, ExchangesAwaitedOnOneThreadOverlap) {
    LoopbackServer server([](const std::string&) { return ok("done"); }, 10);
    Client client;
    asio::io_context io;
    const Request request = request_to(server.url());
    std::vector<Collected> received(10);
    std::atomic<int> completed = 0;
    for (auto& receiver : received) {
        asio::co_spawn(io, client.exchange(request, receiver), [&](std::exception_ptr, Result r) {
            if (r.end == End::Completed) ++completed;
        });
    }
    io.run();
    EXPECT_EQ(completed, 10);
}

TEST(HttpClient, AReceiverThatThrowsStopsTheExchange) {
    LoopbackServer server([](const std::string&) { return ok("unwanted"); });
    struct Refusing : Receiver {
        void on_head(long, const std::map<std::string, std::string>&) override {
            throw std::runtime_error("no, thanks");
        }
        void on_body(std::string_view) override { ADD_FAILURE() << "the body was delivered"; }
    } refusing;
    Client client;
    const Result result = client.perform(request_to(server.url()), refusing);
    ASSERT_EQ(result.end, End::ReceiverStopped);
    EXPECT_THROW(std::rethrow_exception(result.receiver_error), std::runtime_error);
}

TEST(BodyQueue, TakesChunksWhileItHasRoomAndAlwaysOneIntoAnEmptyQueue) {
    BodyQueue by_count(2, 1000);
    EXPECT_TRUE(by_count.push("a"));
    EXPECT_TRUE(by_count.push("b"));
    EXPECT_FALSE(by_count.push("c"));
    BodyQueue::Taken taken = by_count.take();
    EXPECT_EQ(taken.chunks, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(taken.resume);
    EXPECT_TRUE(by_count.push("c"));
    EXPECT_FALSE(by_count.take().resume);

    BodyQueue by_bytes(16, 4);
    EXPECT_TRUE(by_bytes.push("larger than the bound"));  // alone, it still gets through
    EXPECT_FALSE(by_bytes.push("x"));
    EXPECT_EQ(by_bytes.take().chunks.size(), 1u);
    EXPECT_TRUE(by_bytes.push("abcd"));
    EXPECT_FALSE(by_bytes.push("e"));
}

}  // namespace
