#pragma once

// One HTTP exchange with an agent: the request as the client sends it, the two ways of reading
// its answer (whole, or as server-sent events), and the failures of either as exceptions.

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/http/exchange.hpp"
#include "brindlax/http/sse_reader.hpp"
#include "brindlax/json.hpp"
#include "brindlax/safe_text.hpp"

namespace brindlax::a2a {

// A request as the client sends it.
struct AgentRequest {
    http::Method method = http::Method::Post;
    std::string url;
    std::string body;
    std::vector<std::string> headers;
    std::string what;  // names the call in errors: "SendMessage", "agent card"
};

// An answer read whole, at most 16 MiB.
class WholeAnswer final : public http::Receiver {
  public:
    void on_head(long status, const std::map<std::string, std::string>& headers) override;
    void on_body(std::string_view bytes) override;

    long status() const { return status_; }
    const std::string& body() const { return body_; }

  private:
    long status_ = 0;
    std::string body_;
};

// The answer of a streamed send: server-sent events while the agent streams, the data of each
// event that carries a message (http::is_message_event) handed to `on_data` as it completes, or a
// whole answer when the agent answers at once (an error, usually). Events are bounded like whole
// answers; the stream's length is not: the reader holds one event at a time.
class StreamAnswer final : public http::Receiver {
  public:
    // Returns true when the stream is over for the client: the exchange then ends.
    using OnData = std::function<bool(std::string_view data)>;

    explicit StreamAnswer(OnData on_data);

    void on_head(long status, const std::map<std::string, std::string>& headers) override;
    void on_body(std::string_view bytes) override;

    bool streaming() const { return streaming_; }
    const WholeAnswer& whole() const { return whole_; }

  private:
    OnData on_data_;
    http::SseReader reader_;
    WholeAnswer whole_;
    bool streaming_ = false;
};

// The exchange's time-out passed.
class ExchangeTimedOut : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The exchange failed on the way: its connection broke, most often.
class ExchangeFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws for an exchange that failed (ExchangeTimedOut naming `timeout` when it timed out,
// ExchangeFailed when it failed on the way); rethrows what a receiver threw, unless
// a StreamAnswer ended the stream itself.
void require_exchange_done(const http::Result& result, const AgentRequest& request,
                           std::chrono::seconds timeout);

// The JSON-RPC response of a whole answer. One with an HTTP error status counts if it carries a
// JSON-RPC error object; otherwise the status is the error, with the start of the body, cleaned
// of `secrets`.
json rpc_response(const WholeAnswer& answer, const AgentRequest& request,
                  const SentSecrets& secrets);

}  // namespace brindlax::a2a
