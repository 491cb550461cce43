/*
 * Runs an MCP server as a child process and carries newline-separated JSON-RPC between it and any
 * number of awaiting coroutines. A request files a PendingReply under its id, then send() posts
 * the line to the I/O thread, which alone owns the outbox, the read buffers and the ending flags.
 * That thread splits the child's output into lines and settles the matching reply under mutex_. An
 * exit, closed output, a failed write, an oversized line or a throwing handler all lead to
 * end_with(), which records why in ended_ and fails every waiting reply.
 */
#include "stdio_transport.hpp"

#include <unistd.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <exception>
#include <functional>
#include <stop_token>
#include <utility>

#include "brindlax/graph/errors.hpp"
#include "brindlax/mcp/types.hpp"
#include "brindlax/safe_text.hpp"
#include "json_rpc.hpp"

namespace brindlax::mcp {
namespace {

// A line longer than this ends the session: the server is not speaking the protocol.
constexpr std::size_t kMaxMessageBytes = 64u << 20;
// How much of the child's error output is kept for error messages.
constexpr std::size_t kErrorsTailBytes = 2048;
// How long the child has to write its last answers after it exited or closed its output.
constexpr std::chrono::milliseconds kEndingGrace{300};
// How long a child has to exit after it was asked to terminate.
constexpr std::chrono::milliseconds kTerminateGrace{1000};

// The I/O thread takes no signal meant for the process; a write to a child that is gone fails
// with EPIPE instead of raising SIGPIPE.
void block_signals_on_this_thread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Strips only trailing carriage returns, spaces and tabs, so a line ending in \r\n arrives without
// its \r.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

StdioTransport::StdioTransport(const std::vector<std::string>& argv)
    : owner_(::getpid()),
      child_(argv),
      input_(io_, child_.take_input()),
      output_(io_, child_.take_output()),
      errors_(io_, child_.take_errors()),
      exit_watch_(io_, child_.watch_exit()),
      grace_(io_) {
    // The reads and the exit watch are queued before the thread starts, so io_.run() has work and
    // does not return at once.
    read_output();
    read_errors();
    watch_exit();
    thread_ = std::thread([this] {
        block_signals_on_this_thread();
        serve();
    });
}

StdioTransport::~StdioTransport() {
    // Stopping io_ before join means no handler runs again. Only then is the input closed and the
    // child ended, with one second to exit after being asked to terminate.
    io_.stop();
    thread_.join();
    asio::error_code ignored;
    input_.close(ignored);  // a server that reads its input sees the end of it
    child_.end(kTerminateGrace);
}

asio::awaitable<json> StdioTransport::request(const json& request, Deadline deadline,
                                              std::shared_ptr<graph::CancelToken> cancel) {
    const auto executor = co_await asio::this_coro::executor;
    refuse_if_forked();
    auto reply = std::make_shared<PendingReply>(executor);
    const std::string key = id_key(request.at("id"));
    {
        const std::lock_guard lock(mutex_);
        // The ended_ check and the filing share one lock with end_with(), so a request is either
        // refused here or already filed when the session ends, and then failed there.
        if (ended_) throw MCPError(*ended_);
        pending_.emplace(key, Waiting{reply, request.at("method").get<std::string>()});
    }
    // The timer and the cancel callback each hold their own shared_ptr to the reply. Whichever of
    // them or the reader settles first wins, because PendingReply ignores later settlements.
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([reply](asio::error_code error) {
        if (!error) reply->fail(std::make_exception_ptr(RequestTimedOut()));
    });
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;
    if (cancel) {
        on_cancel.emplace(cancel->stop_token(), std::function<void()>([reply] {
                              reply->fail(std::make_exception_ptr(graph::CancelledException(
                                  "brindlax: run cancelled \u2014 during an MCP request")));
                          }));
    }
    // Sent only after filing, so no response can arrive before its entry exists.
    send(request);

    std::exception_ptr failure;
    json response;
    // The outcome is captured so that the timer is cancelled and the entry forgotten on both
    // paths. Forgetting drops pending_'s reference on this thread, and a late response then finds
    // no entry.
    try {
        response = co_await reply->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    timer.cancel();
    forget(key);
    if (failure) std::rethrow_exception(failure);
    co_return response;
}

asio::awaitable<void> StdioTransport::notify(const json& notification, Deadline) {
    refuse_if_forked();
    {
        const std::lock_guard lock(mutex_);
        if (ended_) throw MCPError(*ended_);
    }
    send(notification);
    co_return;
}

bool StdioTransport::forked_away() const { return ::getpid() != owner_; }

void StdioTransport::refuse_if_forked() const {
    if (forked_away())
        throw MCPError(
            "This MCP session's server belongs to the process that started it: a "
            "forked process needs a client of its own");
}

// message_text may throw here, on the caller's thread, before anything is queued. The outbox is
// touched only inside the posted handler, which drops lines once ending_ is set.
void StdioTransport::send(const json& message) {
    std::string line = message_text(message);
    line += '\n';
    asio::post(io_, [this, line = std::move(line)]() mutable {
        if (ending_) return;
        outbox_.push_back(std::move(line));
        if (!writing_) write_next();
    });
}

void StdioTransport::forget(const std::string& key) {
    const std::lock_guard lock(mutex_);
    pending_.erase(key);
}

// Nothing the server sends may end the process: a handler that throws ends the session, and the
// thread goes on until the transport goes.
void StdioTransport::serve() noexcept {
    for (;;) {
        try {
            // An exception escaping a handler leaves io_.run(); the session is failed and run() is
            // entered again, so the pending reads and the exit watch go on. A normal return ends
            // the thread.
            io_.run();
            return;
        } catch (const std::exception& error) {
            fail_session(error.what());
        } catch (...) {
            fail_session("an unknown failure");
        }
    }
}

void StdioTransport::fail_session(std::string_view what) noexcept {
    try {
        discarding_output_ = true;
        end_with("The MCP client could not go on reading the server \"" + child_.program() +
                 "\": " + safe_text(what, {}));
    } catch (...) {
    }
}

void StdioTransport::write_next() {
    // Keeps at most one async_write in flight. The buffer refers to outbox_.front(), which stays
    // valid because push_back on a deque keeps references, and the front is popped only after its
    // write completes.
    writing_ = !outbox_.empty();
    if (!writing_) return;
    asio::async_write(input_, asio::buffer(outbox_.front()),
                      [this](asio::error_code error, std::size_t) {
                          if (error) {
                              // The child stopped reading: nothing sent from now on arrives.
                              outbox_.clear();
                              writing_ = false;
                              end_soon();
                              return;
                          }
                          outbox_.pop_front();
                          write_next();
                      });
}

void StdioTransport::read_output() {
    output_.async_read_some(asio::buffer(output_chunk_),
                            [this](asio::error_code error, std::size_t size) {
                                if (error) {
                                    output_closed_ = true;
                                    child_ending();
                                    return;
                                }
                                take_lines(std::string_view(output_chunk_.data(), size));
                                read_output();
                            });
}

void StdioTransport::take_lines(std::string_view bytes) {
    if (discarding_output_) return;
    for (;;) {
        const std::size_t newline = bytes.find('\n');
        if (newline == std::string_view::npos) break;
        // With partial_line_ "x" and bytes "a\nb", the message "xa" is taken and "b" is kept for
        // the next chunk.
        partial_line_.append(bytes.substr(0, newline));
        take_message(partial_line_);
        partial_line_.clear();
        bytes.remove_prefix(newline + 1);
    }
    partial_line_.append(bytes);
    // Only the unfinished tail is measured against the limit of 64u << 20 bytes, reported as 64
    // MiB. After that, every chunk is ignored, but read_output keeps reading so the child never
    // blocks.
    if (partial_line_.size() > kMaxMessageBytes) {
        partial_line_.clear();
        discarding_output_ = true;
        end_with("The MCP server \"" + child_.program() + "\" sent a message of more than " +
                 std::to_string(kMaxMessageBytes >> 20) + " MiB");
    }
}

// A line that is not JSON is not a message, and the protocol leaves nothing to answer to it.
void StdioTransport::take_message(std::string_view line) {
    line = trimmed(line);
    if (line.empty()) return;
    const IncomingText incoming = read_incoming(line);
    if (!incoming.message) {
        // JSON that cannot be read fails only the request its top-level id names. Text without a
        // usable id is dropped.
        fail_unreadable(incoming.unreadable_id, incoming.why_unreadable);
    } else if (incoming.message->is_array()) {
        for (const json& element : *incoming.message) dispatch(element);
    } else {
        dispatch(*incoming.message);
    }
}

void StdioTransport::fail_unreadable(const json& id, std::string_view why) {
    if (id.is_null()) return;
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(id_key(id));
    if (found == pending_.end()) return;
    found->second.reply->fail(
        std::make_exception_ptr(unreadable_answer(found->second.method, why)));
}

void StdioTransport::dispatch(const json& message) {
    switch (kind_of(message)) {
        case MessageKind::Response: {
            // Settled under mutex_, the lock forget() takes, so the reply cannot be dropped while
            // it is being answered.
            const std::lock_guard lock(mutex_);
            const auto found = pending_.find(id_key(message["id"]));
            // Not found: late, its request gave up waiting.
            if (found != pending_.end()) found->second.reply->answer(message);
            return;
        }
        case MessageKind::Request:
            send(answer_to_server_request(message));
            return;
        case MessageKind::Notification:
        case MessageKind::Unknown:
            return;
    }
}

void StdioTransport::read_errors() {
    errors_.async_read_some(asio::buffer(errors_chunk_),
                            [this](asio::error_code error, std::size_t size) {
                                if (error) return;
                                errors_tail_.append(errors_chunk_.data(), size);
                                // Keeps the last 2048 bytes: a 2000-byte tail plus a 100-byte
                                // chunk gives 2100, and the first 52 are erased.
                                if (errors_tail_.size() > kErrorsTailBytes)
                                    errors_tail_.erase(0, errors_tail_.size() - kErrorsTailBytes);
                                read_errors();
                            });
}

void StdioTransport::watch_exit() {
    exit_watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](asio::error_code error) {
                               if (error) return;
                               exited_ = true;
                               child_ending();
                           });
}

// Once the child has both exited and closed its output the session ends; until then it ends
// after a grace, in which the answers it wrote last are still read.
void StdioTransport::child_ending() {
    if (exited_ && output_closed_) {
        end();
    } else {
        end_soon();
    }
}

void StdioTransport::end_soon() {
    // ending_ makes the grace start only once. end_with() also sets it and cancels grace_, whose
    // handler then sees an error and does nothing.
    if (ending_) return;
    ending_ = true;
    grace_.expires_after(kEndingGrace);
    grace_.async_wait([this](asio::error_code error) {
        if (!error) end();
    });
}

void StdioTransport::end() { end_with(ending_text()); }

void StdioTransport::end_with(std::string why) {
    ending_ = true;
    grace_.cancel();
    const std::lock_guard lock(mutex_);
    // Only the first reason is kept. Entries stay in pending_ until their requests forget them,
    // and replies already settled ignore this failure.
    if (!ended_) ended_ = std::move(why);
    for (auto& [key, waiting] : pending_)
        waiting.reply->fail(std::make_exception_ptr(MCPError(*ended_)));
}

std::string StdioTransport::ending_text() {
    std::string text = "The MCP server \"" + child_.program() + "\" ";
    // Without an exit description or closed output, the text reports stopped input, the case
    // end_soon() reaches after a failed write.
    if (auto exit = child_.exit_description()) {
        text += *exit;
    } else if (output_closed_) {
        text += "closed its output";
    } else {
        text += "stopped reading its input";
    }
    if (const std::string tail = safe_text(errors_tail_, {}, kErrorsTailBytes); !tail.empty())
        text += "; its last error output: " + tail;
    return text;
}

}  // namespace brindlax::mcp
