#pragma once

// A client's libcurl multi handle, driven by the HTTP layer's event loop through libcurl's
// socket interface: the loop watches the sockets libcurl names and runs its timer, and tells
// libcurl when either fires.
//
// The post_ functions may be called from any thread: each only posts its work to the loop.
// Everything else runs on the loop's thread. A session is deleted on the loop too (make() gives
// it a deleter that posts the deletion), so none of its asio objects is ever touched elsewhere.

#include <curl/curl.h>
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>

#include "brindlax/http/client.hpp"
#include "transfer.hpp"

namespace brindlax::http {

class Session : public std::enable_shared_from_this<Session> {
  public:
    // A session driven by `loop`, the HTTP layer's event loop (event_loop.hpp).
    static std::shared_ptr<Session> make(const ClientOptions& options, asio::io_context& loop);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void post_start(std::shared_ptr<Transfer> transfer);
    void post_stop(std::shared_ptr<Transfer> transfer, Stop why);
    void post_resume(std::shared_ptr<Transfer> transfer);

    // Whether this process was forked from the one whose loop drives the session.
    bool forked_away() const;

  private:
    // One socket libcurl asked the loop to watch.
    struct Watch {
        Watch(asio::io_context& io, curl_socket_t fd) : descriptor(io) {
            asio::error_code ignored;
            descriptor.assign(fd, ignored);
        }
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
        bool reading = false;
        bool writing = false;
        bool gone = false;  // libcurl is done with the socket
    };

    Session(const ClientOptions& options, asio::io_context& io);

    void start(const std::shared_ptr<Transfer>& transfer);
    void stop(const std::shared_ptr<Transfer>& transfer, Stop why);
    void resume(const std::shared_ptr<Transfer>& transfer);
    void act(curl_socket_t socket, int events);
    void collect_finished();
    void watch(curl_socket_t socket, int wanted);
    void forget(curl_socket_t socket);
    void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch);
    void set_timer(long timeout_ms);

    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* session, void*);
    static int on_timer(CURLM* multi, long timeout_ms, void* session);
    static int on_close(void* session, curl_socket_t socket);

    const pid_t owner_;
    asio::io_context& io_;
    CURLM* multi_;
    asio::steady_timer timer_;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace brindlax::http
