#pragma once

// The stdio transport: the server is a child process, and JSON-RPC messages travel over its
// standard input and output, one message per line.
//
// One I/O thread per transport writes queued messages to the child, reads its output and its
// error output (kept only as a short tail for error messages, but always read, so the child never
// blocks on a full pipe) and watches for its exit. Requests are filed under their ids, so any
// number may wait at once, answered in whatever order the server answers them.
//
// The session ends when the child has exited or closed its output (after a short grace, so that
// answers it wrote last are still read): every waiting request and every later one fails with
// MCPError saying how the child ended, with the tail of its error output. Destroying the
// transport ends the child (terminate, a short wait, kill) and reaps it.

#include <sys/types.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "pending_reply.hpp"
#include "transport.hpp"

namespace brindlax::mcp {

class StdioTransport final : public Transport {
  public:
    // Starts the server. Throws as ChildProcess does.
    explicit StdioTransport(const std::vector<std::string>& argv);
    ~StdioTransport() override;

    asio::awaitable<json> request(const json& request, Deadline deadline,
                                  std::shared_ptr<graph::CancelToken> cancel) override;
    asio::awaitable<void> notify(const json& notification, Deadline deadline) override;
    bool forked_away() const override;

  private:
    // Throws MCPError in a forked process: the server and the I/O thread are the parent's.
    void refuse_if_forked() const;
    void send(const json& message);
    void forget(const std::string& key);

    // On the I/O thread.
    void serve() noexcept;
    void fail_session(std::string_view what) noexcept;
    void write_next();
    void read_output();
    void take_lines(std::string_view bytes);
    void take_message(std::string_view line);
    void dispatch(const json& message);
    void fail_unreadable(const json& id, std::string_view why);
    void read_errors();
    void watch_exit();
    void child_ending();
    void end_soon();
    void end();
    void end_with(std::string why);
    std::string ending_text();

    const pid_t owner_;  // the process that started the server
    ChildProcess child_;
    asio::io_context io_;
    asio::posix::stream_descriptor input_;
    asio::posix::stream_descriptor output_;
    asio::posix::stream_descriptor errors_;
    asio::posix::stream_descriptor exit_watch_;
    asio::steady_timer grace_;

    std::mutex mutex_;  // guards the two below
    // Each waiting request's reply, by id. The I/O thread settles a reply only under the lock and
    // never owns one: a request files and drops its own, on its own thread, so that a reply, whose
    // channel lives in the request's executor, never outlives that executor.
    struct Waiting {
        std::shared_ptr<PendingReply> reply;
        std::string method;
    };
    std::map<std::string, Waiting> pending_;
    std::optional<std::string> ended_;  // why no request can be answered any more

    // The I/O thread's own.
    std::deque<std::string> outbox_;
    bool writing_ = false;
    std::array<char, 65536> output_chunk_;
    std::string partial_line_;
    bool discarding_output_ = false;  // after a message too long to read
    std::array<char, 4096> errors_chunk_;
    std::string errors_tail_;
    bool output_closed_ = false;
    bool exited_ = false;
    bool ending_ = false;

    std::thread thread_;
};

}  // namespace brindlax::mcp
