#pragma once

// One request to a model provider: what to send (model, messages, tools, controls) and how the
// call runs (mode, deadline, retries, cancellation, an observer of its events). A plain value:
// every provider call takes its own copy.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/caller_context.hpp"
#include "brindlax/cancel_token.hpp"
#include "brindlax/chat.hpp"
#include "brindlax/provider_controls.hpp"
#include "brindlax/provider_mode.hpp"
#include "brindlax/provider_observer.hpp"
#include "brindlax/provider_observer_limits.hpp"
#include "brindlax/request_messages.hpp"
#include "qarn/message.hpp"
#include "qarn/runtime/retry_policy.hpp"

namespace brindlax {

class ProviderRequest {
  public:
    std::string model;
    ChatToolList tools;
    ProviderControls controls;

    ProviderMode mode = ProviderMode::Collect;
    // Absolute, so the copies a call makes keep the same deadline and time spent before the
    // call counts against it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<qarn::runtime::RetryPolicy> retry;   // empty: the provider's own policy
    std::shared_ptr<graph::CancelToken> cancel_token;  // may be empty
    ProviderObserver observer;                         // may be empty
    ProviderObserverLimits observer_limits;
    // What the caller carries along to the callbacks of the call: a tracer's, for one (may be
    // empty; caller_context.hpp).
    CallerContext caller_context;

  private:
    friend const RequestMessages& provider_request_messages(const ProviderRequest& request);
    friend void set_provider_request_messages(ProviderRequest& request, RequestMessages messages);

    // A conversation can be long and carry images: copies of a request share one list, which is
    // never changed in place, only replaced.
    std::shared_ptr<const RequestMessages> messages_;
};

// The messages to send, in order.
const RequestMessages& provider_request_messages(const ProviderRequest& request);
void set_provider_request_messages(ProviderRequest& request, RequestMessages messages);
void set_provider_request_messages(ProviderRequest& request, std::vector<qarn::Message> messages);

}  // namespace brindlax
