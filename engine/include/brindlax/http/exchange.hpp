#pragma once

// The vocabulary of one HTTP exchange: what is sent (Request), who reads the response
// (Receiver) and how the exchange ended (Result). A Client (client.hpp) carries exchanges out.
//
// TLS peers are always verified; a CA file only adds a trust anchor to the system's. Redirects
// are never followed (requests may carry credentials), and only http and https are spoken.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/transport/http_version.hpp"

namespace brindlax::http {

enum class Method { Get, Post, Delete };

struct Request {
    Method method = Method::Post;
    std::string url;
    // "name: value" lines. They may carry credentials: nothing here writes them anywhere else.
    std::vector<std::string> headers;
    std::string_view body;  // sent with a POST; must live until the exchange is over
    // Addresses chosen for the host ahead of time, as libcurl's "host:port:address,..." entries.
    std::vector<std::string> resolved;
    std::string ca_file;  // empty: the system's trust store alone
    qarn::transport::HttpVersion http_version = qarn::transport::HttpVersion::Auto;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t max_head_bytes = 65536;
    bool use_proxy = true;  // false for loopback endpoints, which no proxy should see
};

// Receives the response, on the executor of the coroutine that awaits the exchange. Its
// functions may throw: the exchange stops and reports the exception.
class Receiver {
  public:
    virtual ~Receiver() = default;
    // The status and headers (names in lower case) of the final response.
    virtual void on_head(long status, const std::map<std::string, std::string>& headers) = 0;
    virtual void on_body(std::string_view bytes) = 0;
};

// How an exchange ended.
enum class End {
    Completed,         // the whole response arrived
    Cancelled,         // the cancel token, or the awaiting operation's cancellation, stopped it
    TimedOut,          // the deadline passed
    ReceiverStopped,   // the receiver threw; `receiver_error` holds what
    HeadTooLarge,      // the status line and headers passed max_head_bytes
    ConnectFailed,     // no connection: the host was not found or refused it
    TlsFailed,         // the TLS handshake or the peer's verification failed
    CaFileUnreadable,  // the CA file could not be loaded
    Unsupported,       // this libcurl cannot do what was asked (an HTTP version, for example)
    Broken,            // the connection failed while the request or response was under way
};

struct Result {
    End end = End::Completed;
    std::string error_text;  // libcurl's explanation when the exchange failed
    std::exception_ptr receiver_error;
    bool request_may_have_left = false;
    std::int64_t request_body_bytes = 0;
    bool head_seen = false;
};

}  // namespace brindlax::http
