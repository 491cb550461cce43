#pragma once

// A client of one agent that speaks A2A as JSON-RPC over HTTP.
//
// Discovery reads the agent card at `<base_url>/.well-known/agent-card.json`. The card names
// the wire dialect (0.3 or 1.0) and the JSON-RPC endpoint; a call made before any card decided
// the dialect probes: it tries 1.0 and falls back to 0.3 when the agent does not know the 1.0
// method, and the dialect that answered is kept. A forced discovery forgets the selection.
//
// Each request is bounded by the time-out as a whole, a stream from its request to its last
// event. The authorization header goes only to the origin of the base URL (scheme, host and
// port), never to an endpoint that a card names elsewhere; redirects are not followed; TLS peers
// are verified.
//
// A send returns the task. An agent that answers with a message instead stands for a Completed
// task whose status carries that message.
//
// Safe to share between threads: settings and the discovered card are guarded, and no lock is
// held while a call waits on the network or on a stream callback.
//
// Every call takes a cancel token (may be empty): cancelling it cuts the call's exchange short,
// and the call ends with graph::CancelledException.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brindlax/a2a/agent_card.hpp"
#include "brindlax/a2a/rpc_error.hpp"
#include "brindlax/a2a/send_params.hpp"
#include "brindlax/a2a/task.hpp"
#include "brindlax/cancel_token.hpp"

namespace brindlax::a2a {

// Called with each event of a streamed send, in order, on the thread that called
// send_message_stream. Returning true stops the stream: the call then returns the task as the
// events so far describe it. An exception thrown here stops the stream and leaves the stream
// call as it is.
using StreamCallback = std::function<bool(const StreamEvent&)>;

class A2AClient {
  public:
    static constexpr std::chrono::seconds kDefaultTimeout{60};

    // Refuses anything but an absolute http or https URL with std::invalid_argument.
    explicit A2AClient(std::string base_url);
    ~A2AClient();
    A2AClient(const A2AClient&) = delete;
    A2AClient& operator=(const A2AClient&) = delete;

    // Zero or less: calls wait without a time limit.
    void set_timeout(std::chrono::seconds timeout);
    // The whole value of the Authorization header ("Bearer ..."); empty sends none.
    void set_authorization_header(std::string authorization_header);
    std::optional<WireDialect> wire_dialect() const;
    std::string base_url() const;

    // The cached card, or a newly fetched one when there is none or `force` is set. A fetched
    // card selects the dialect it names (or none, leaving the choice to a probe).
    AgentCard fetch_agent_card(bool force, std::shared_ptr<graph::CancelToken> cancel = nullptr);

    // Sends a text message from the user. An empty task or context id leaves it out.
    Task send_message_sync(const std::string& text, const std::string& task_id,
                           const std::string& context_id,
                           std::shared_ptr<graph::CancelToken> cancel = nullptr);
    Task send_message_sync(const MessageSendParams& params,
                           std::shared_ptr<graph::CancelToken> cancel = nullptr);

    // The stream ends where the agent ends it: with its close, a status update marked final or a
    // task in a terminal state. A task event in another state, such as the waiting task an agent
    // may open a continuation with, does not end it.
    Task send_message_stream(const std::string& text, StreamCallback on_event,
                             const std::string& task_id, const std::string& context_id,
                             std::shared_ptr<graph::CancelToken> cancel = nullptr);
    Task send_message_stream(const MessageSendParams& params, StreamCallback on_event,
                             std::shared_ptr<graph::CancelToken> cancel = nullptr);

    // `history_length` above 0 limits the history to that many of the latest messages.
    Task get_task(const std::string& task_id, int history_length,
                  std::shared_ptr<graph::CancelToken> cancel = nullptr);
    Task cancel_task(const std::string& task_id,
                     std::shared_ptr<graph::CancelToken> cancel = nullptr);

  private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace brindlax::a2a
