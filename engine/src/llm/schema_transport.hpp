#pragma once

// The transport of a schema provider's prepared requests: sends each over HTTP(S) and turns
// what comes back into an outcome.
//
// One call is up to the retry policy's attempts, each one HTTP exchange bounded by the request's
// deadline (or the options' default timeout) and stoppable by its cancel token, with a wait
// between attempts that the token also ends. send_async() waits without holding a thread; send()
// is the same call for a dispatching thread that blocks. A completed reply becomes a completion
// outcome. A call that fails throws ProviderOutcomeError with a failure
// outcome (its error, and whatever the last attempt produced before it failed) and the failure's
// cause; when the observer failed, ProviderObserverError. In stream mode the observer sees a
// Fail event before a failed call ends, unless it is the observer that failed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/http/client.hpp"
#include "brindlax/http/host_resolution.hpp"
#include "brindlax/llm/wire_codec.hpp"
#include "brindlax/prepared_provider_request.hpp"
#include "brindlax/safe_text.hpp"
#include "endpoint.hpp"
#include "operation_slots.hpp"
#include "qarn/descriptor/validated_descriptor.hpp"
#include "qarn/runtime/options.hpp"
#include "retry_schedule.hpp"

namespace brindlax::llm {

class ObserverGate;
class ReplyReader;
struct AttemptResult;
struct CallFailure;

class SchemaTransport : public ProviderTransport {
  public:
    SchemaTransport(const qarn::descriptor::ValidatedDescriptor& descriptor,
                    qarn::runtime::Options options, const WireCodec& codec);

    qarn::SharedOutcome send(PreparedProviderRequest request) override;
    asio::awaitable<qarn::SharedOutcome> send_async(PreparedProviderRequest request) override;

  private:
    asio::awaitable<AttemptResult> attempt(const PreparedProviderRequest& prepared,
                                           std::chrono::steady_clock::time_point deadline,
                                           ObserverGate& gate);
    asio::awaitable<std::vector<std::string>> resolved_entries();
    asio::awaitable<std::optional<CallFailure>> admission(
        std::chrono::steady_clock::time_point deadline,
        std::shared_ptr<graph::CancelToken> cancel_token);
    // Why the exchange failed on its way, or nothing when a response arrived whole.
    std::optional<CallFailure> transfer_failure(const http::Result& done,
                                                const ReplyReader& reader) const;
    // The failure an error status reports.
    CallFailure status_failure(const ReplyReader& reader) const;
    std::string error_words(const ReplyReader& reader, const ErrorDetails& details) const;
    static qarn::RetrySafety progress(const http::Result& done, const ReplyReader& reader);
    std::vector<std::string> header_lines(ProviderMode mode) const;

    Endpoint endpoint_;
    qarn::runtime::Options options_;
    const WireCodec& codec_;
    std::shared_ptr<const qarn::descriptor::DescriptorPolicy> policy_;  // keeps family_ alive
    const qarn::descriptor::FamilyRules& family_;
    DecodeContext decode_context_;
    http::HostResolution resolution_;
    http::Client client_;
    RetryBudget retry_budget_;
    OperationSlots slots_;
    const SentSecrets secrets_;  // cleaned from every text of the provider's in an error
};

}  // namespace brindlax::llm
