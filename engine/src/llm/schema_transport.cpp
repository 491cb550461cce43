/*
 * Sends prepared provider requests over HTTP and turns each reply or failure into a shared
 * outcome. send_async first takes one of the provider's call slots. It then runs attempts, each
 * resolving the host, posting the encoded body and reading the reply through a ReplyReader. A
 * failure is classified from the transfer, then the HTTP status, then the reader's completion, and
 * retry_delay plus the shared retry budget decide whether to try again. A final failure is
 * reported to a streaming observer and thrown with the outcome attached. The slot pool, the retry
 * budget and the secrets used to scrub provider text are shared by every call through one
 * transport.
 */
#include "schema_transport.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

#include "brindlax/cancel_token.hpp"
#include "brindlax/cancellable_wait.hpp"
#include "brindlax/provider_outcome_error.hpp"
#include "brindlax/run_blocking.hpp"
#include "brindlax/safe_text.hpp"
#include "error_body.hpp"
#include "observer_gate.hpp"
#include "reply_reader.hpp"

namespace brindlax::llm {

using Clock = std::chrono::steady_clock;
using qarn::ErrorKind;
using qarn::RetryClass;
using qarn::RetrySafety;

// The observer flag stops any retry and makes throw_failure raise ProviderObserverError instead of
// ProviderOutcomeError.
struct CallFailure {
    qarn::Error error;
    std::exception_ptr cause;
    bool observer = false;  // the request's observer failed, not the provider
};

namespace {

// The descriptor can replace this header with one of the same name (header_lines).
constexpr const char* kUserAgent = "user-agent: brindlax_engine/0.13.1";

// How much of an error body that holds no message its failure shows.
constexpr std::size_t kErrorBodyStartBytes = 300;

// Always builds a non-observer failure; callers set the flag themselves.
CallFailure failure(ErrorKind kind, std::string message, RetryClass retry, RetrySafety safety,
                    std::exception_ptr cause) {
    qarn::Error error;
    error.kind = kind;
    error.safe_message = std::move(message);
    error.retry_class = retry;
    error.retry_safety = safety;
    return {std::move(error), std::move(cause), false};
}

// Gives a failure a cause even when nothing was thrown, such as one found from a status or a
// transfer end.
std::exception_ptr cause_text(const std::string& text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

// Once the request may have left, what libcurl says of the broken connection (a body it could
// not send again, say) matters less than what the caller must weigh: the provider may have acted
// on the request, or did, when part of its reply came. libcurl's words stay in the cause.
std::string broken_connection_text(RetrySafety safety, const std::string& detail) {
    // Only a request that surely never left gets libcurl's detail in its message; the other two
    // cases speak of the risk the caller carries.
    if (safety == RetrySafety::NotSent) return "The connection to the provider broke: " + detail;
    if (safety == RetrySafety::OutputObserved)
        return "The connection to the provider broke partway through its reply";
    return "The connection to the provider broke after the request was sent, so the provider may "
           "have acted on it";
}

// Cancellation and deadline failures carry a CancelledException as their cause.
std::exception_ptr stopped(const std::string& text) {
    return std::make_exception_ptr(graph::CancelledException(text));
}

// Holds one of the provider's call slots until the call is over.
class HeldSlot {
  public:
    // Release happens in the destructor, so the slot comes back on every way out of send_async,
    // including the exception from throw_failure.
    explicit HeldSlot(OperationSlots& slots) : slots_(slots) {}
    ~HeldSlot() { slots_.release(); }
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;

  private:
    OperationSlots& slots_;
};

std::optional<std::uint64_t> digits_value(std::string_view text) {
    // At most 12 digits keeps the value below 10^12, so neither the accumulation here nor
    // retry_hint's *1000 can overflow. An empty text, a sign, spaces or any other non-digit give
    // nothing.
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The provider's retry hint: retry-after-ms in milliseconds, or retry-after in whole seconds.
std::optional<std::chrono::milliseconds> retry_hint(
    const std::map<std::string, std::string>& headers) {
    if (const auto ms = headers.find("retry-after-ms"); ms != headers.end()) {
        std::string_view text = ms->second;
        // A fraction is dropped: "1500.7" gives 1500 ms. An unreadable retry-after-ms falls
        // through to retry-after.
        text = text.substr(0, text.find('.'));
        if (const auto value = digits_value(text)) return std::chrono::milliseconds(*value);
    }
    if (const auto seconds = headers.find("retry-after"); seconds != headers.end()) {
        // Only the delay-seconds form is read, so "120" gives 120000 ms; a text with non-digits,
        // such as a date, gives no hint.
        if (const auto value = digits_value(seconds->second)) {
            return std::chrono::milliseconds(*value * 1000);
        }
    }
    return std::nullopt;
}

qarn::configuration::ErrorClass status_class(const qarn::configuration::RuntimePolicy& policy,
                                             long status) {
    const auto& errors = policy.errors;
    if (const auto known = errors.statuses.find(static_cast<int>(status));
        known != errors.statuses.end()) {
        return known->second;
    }
    // An exact entry for the status wins. Otherwise 4xx uses client_default and every other status
    // uses server_default.
    return status >= 400 && status < 500 ? errors.client_default : errors.server_default;
}

// The deadline `timeout` from now. A timeout longer than the steady clock can count means no
// deadline at all, rather than one that wraps around into the past.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    const Clock::time_point now = Clock::now();
    // A non-positive timeout gives a deadline that has already come, which retry_delay treats as
    // leaving no time.
    if (timeout <= std::chrono::milliseconds(0)) return now;
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    // Example: with less room than the timeout before the clock's maximum, the deadline is the
    // maximum rather than a wrapped time.
    return timeout < room ? now + timeout : Clock::time_point::max();
}

// Whether a status says the request was turned away before the model produced anything.
bool rejected_before_output(long status) {
    // Every 4xx status, and 503 or 529. status_failure marks any other non-redirect status, such
    // as 500, as possibly accepted.
    return (status >= 400 && status < 500) || status == 503 || status == 529;
}

}  // namespace

// An attempt ends with either a completion or a failure. partial and http are kept in both cases
// for the final outcome and the attempt evidence.
struct AttemptResult {
    std::optional<qarn::Completion> completion;
    CallFailure failure;
    qarn::PartialCompletion partial;
    http::Result http;
};

namespace {

// Classifies what a reader, a codec or the observer threw while a reply was read.
CallFailure failure_from(std::exception_ptr thrown, RetrySafety safety,
                         const SentSecrets& secrets) {
    try {
        std::rethrow_exception(thrown);
    } catch (const ObserverFailed& observer) {
        // The observer's own kind and cause are kept, and the flag makes send_async stop without
        // retrying.
        CallFailure result =
            failure(observer.kind(), observer.what(), RetryClass::Never, safety, observer.cause());
        result.observer = true;
        return result;
    } catch (const ReplyLimitExceeded& limit) {
        return failure(ErrorKind::ResourceLimit, limit.what(), RetryClass::Never, safety, thrown);
    } catch (const http::SseLimitExceeded& limit) {
        return failure(ErrorKind::ResourceLimit, limit.what(), RetryClass::Never, safety, thrown);
    } catch (const StreamCutOff& cut) {
        // A cut-off stream is the only reader failure classed Transient; retry_delay still refuses
        // it once output was seen.
        return failure(ErrorKind::Truncated, cut.what(), RetryClass::Transient, safety, thrown);
    } catch (const MalformedReply& malformed) {
        return failure(ErrorKind::ProtocolCorrupt,
                       std::string("The provider's reply is malformed: ") + malformed.what(),
                       RetryClass::Never, safety, thrown);
    } catch (const ReportedFailure& reported) {
        // The provider's text may repeat the key or header values, so it is scrubbed. The cause is
        // rebuilt from the scrubbed message rather than keeping the thrown exception.
        const std::string message =
            "The provider reported a failure: " + secrets.cleaned(reported.what());
        CallFailure result = failure(ErrorKind::RemoteFailure, message, RetryClass::Unknown, safety,
                                     cause_text(message));
        // The vendor code is scrubbed with the same secrets, passing 100 as cleaned()'s second
        // argument.
        result.error.vendor_code = secrets.cleaned(reported.vendor_code(), 100);
        return result;
    } catch (const std::exception& other) {
        return failure(ErrorKind::ProtocolCorrupt,
                       "The provider's reply could not be read: " + secrets.cleaned(other.what()),
                       RetryClass::Never, safety, thrown);
    } catch (...) {
        return failure(ErrorKind::ProtocolCorrupt, "The provider's reply could not be read",
                       RetryClass::Never, safety, thrown);
    }
}

// Ends a failed call. A stream's observer hears of the failure first, unless it is what failed;
// if it fails on that Fail event, the exception tells of the observer while the outcome still
// tells how the call failed.
[[noreturn]] void throw_failure(CallFailure failed, qarn::PartialCompletion partial,
                                ObserverGate* stream_observer) {
    // The message and kind start as the failure's own. If the observer throws on the Fail event
    // they switch to the observer's, while the outcome built below still holds the call's error.
    std::string message = failed.error.safe_message;
    ErrorKind observer_kind = failed.error.kind;
    if (stream_observer && !failed.observer) {
        try {
            stream_observer->deliver(qarn::Fail{failed.error});
        } catch (const ObserverFailed& observer) {
            failed.observer = true;
            failed.cause = observer.cause();
            message = observer.what();
            observer_kind = observer.kind();
        }
    }
    auto outcome =
        std::make_shared<const qarn::Outcome>(qarn::Failure{failed.error, std::move(partial)});
    // An observer failure, whether found during the call or on Fail, is thrown as
    // ProviderObserverError with the observer's kind.
    if (failed.observer) {
        throw ProviderObserverError(message, std::move(outcome), failed.cause, observer_kind);
    }
    throw ProviderOutcomeError(message, std::move(outcome), failed.cause);
}

// What a provider may repeat of what requests carry: the key, and the descriptor's header values.
SentSecrets sent_secrets(const Endpoint& endpoint, const std::string& api_key) {
    SentSecrets secrets;
    secrets.add_key(api_key);
    for (const std::string& line : endpoint.header_lines) {
        // The value is the text after the first colon without leading spaces: "x-org: abc" records
        // "abc".
        std::string_view value = std::string_view(line).substr(line.find(':') + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        secrets.add_header_value(value);
    }
    return secrets;
}

}  // namespace

// Each transport owns its resolver, HTTP client, retry budget and slot pool. family_ is
// dereferenced unchecked, relying on SchemaProvider having verified it.
SchemaTransport::SchemaTransport(const qarn::descriptor::ValidatedDescriptor& descriptor,
                                 qarn::runtime::Options options, const WireCodec& codec)
    : endpoint_(endpoint_of(descriptor)),
      options_(std::move(options)),
      codec_(codec),
      policy_(descriptor.policy),
      family_(*policy_->find_family(descriptor.family)),  // the provider made sure it exists
      decode_context_{family_, options_.limits.semantic},
      resolution_(options_.transport.resolve, options_.transport.dns_ttl,
                  options_.transport.resolver_threads),
      client_(http::ClientOptions{.max_host_connections = options_.transport.max_host_connections,
                                  .queued_body_chunks = options_.limits.queued_body_chunks,
                                  .queued_body_bytes = options_.limits.queued_body_bytes}),
      retry_budget_(options_.retry_tokens, options_.retry_tokens_per_second),
      slots_(options_.limits.max_operations),
      secrets_(sent_secrets(endpoint_, options_.api_key)) {}

std::vector<std::string> SchemaTransport::header_lines(ProviderMode mode) const {
    // The accept header follows the mode: an event stream for Stream, JSON otherwise.
    std::vector<std::string> lines = {
        "content-type: application/json",
        mode == ProviderMode::Stream ? "accept: text/event-stream" : "accept: application/json",
        kUserAgent,
        "expect:",  // no 100-continue round trip before the body
    };
    // The descriptor's headers replace ours of the same name; none of them is the key's.
    for (const auto& line : endpoint_.header_lines) {
        // The prefix keeps the colon, so "accept:" removes only an accept header and not, say,
        // accept-language.
        const std::string_view name = std::string_view(line).substr(0, line.find(':') + 1);
        std::erase_if(lines, [&](const std::string& own) { return own.starts_with(name); });
        lines.push_back(line);
    }
    // The key header goes last and is left out when the key is empty.
    if (!options_.api_key.empty()) lines.push_back(api_key_header(endpoint_, options_.api_key));
    return lines;
}

asio::awaitable<std::vector<std::string>> SchemaTransport::resolved_entries() {
    // With no resolver, or a host that is already an address, no resolved entries are handed to
    // the client.
    if (!resolution_.has_resolver() || endpoint_.host_is_address)
        co_return std::vector<std::string>{};
    const std::vector<std::string> addresses = co_await resolution_.addresses(endpoint_.host);
    co_return std::vector<std::string>{resolve_entry(endpoint_, addresses)};
}

asio::awaitable<AttemptResult> SchemaTransport::attempt(const PreparedProviderRequest& prepared,
                                                        Clock::time_point deadline,
                                                        ObserverGate& gate) {
    const ProviderRequest& request = prepared.request();
    AttemptResult result;
    // The same encoded body is posted on every attempt; only the deadline is shared with the whole
    // call.
    http::Request exchange{.method = http::Method::Post,
                           .url = endpoint_.base_url + codec_.path(request),
                           .headers = header_lines(prepared.mode()),
                           .body = prepared.encoded_body(),
                           .resolved = {},
                           .ca_file = options_.ca_file,
                           .http_version = options_.http_version,
                           .deadline = deadline,
                           .max_head_bytes = options_.transport.max_head_bytes,
                           .use_proxy = endpoint_.https};
    std::exception_ptr resolver_failure;
    try {
        exchange.resolved = co_await resolved_entries();
    } catch (...) {
        resolver_failure = std::current_exception();
    }
    // A resolver failure means nothing was sent: NotSent and Transient, so retry_delay may try
    // again.
    if (resolver_failure) {
        result.failure =
            failure(ErrorKind::Transport, "The host-name resolver failed for " + endpoint_.host,
                    RetryClass::Transient, RetrySafety::NotSent, resolver_failure);
        co_return result;
    }

    // A fresh reader per attempt, while the observer gate is the same object across attempts.
    ReplyReader reader(codec_, decode_context_, options_.limits, prepared.mode(), gate);
    result.http = co_await client_.exchange(exchange, reader, request.cancel_token);
    result.partial = reader.partial();
    // The order matters: a broken or stopped transfer is reported first, then a failing status,
    // and only then may completion() throw on a reply that arrived whole.
    if (auto failed = transfer_failure(result.http, reader)) {
        result.failure = std::move(*failed);
    } else if (!reader.succeeded()) {
        result.failure = status_failure(reader);
    } else {
        try {
            result.completion = reader.completion();
        } catch (...) {
            result.failure =
                failure_from(std::current_exception(), progress(result.http, reader), secrets_);
        }
    }
    co_return result;
}

// How far the request got: what a retry of it would risk.
RetrySafety SchemaTransport::progress(const http::Result& done, const ReplyReader& reader) {
    // Seen output outranks everything; otherwise the client's view of whether the request may have
    // left decides.
    if (reader.output_seen()) return RetrySafety::OutputObserved;
    return done.request_may_have_left ? RetrySafety::PossiblyAccepted : RetrySafety::NotSent;
}

std::optional<CallFailure> SchemaTransport::transfer_failure(const http::Result& done,
                                                             const ReplyReader& reader) const {
    // Cancellation, deadline and oversized-head failures keep this progress. Connect, TLS, CA file
    // and unsupported failures are always NotSent.
    const RetrySafety safety = progress(done, reader);
    const std::string& detail = done.error_text;
    switch (done.end) {
        case http::End::Completed:
            return std::nullopt;
        case http::End::ReceiverStopped:
            try {
                std::rethrow_exception(done.receiver_error);
            } catch (const ErrorBodyKept&) {
                // The reader kept an error body, so status_failure classifies the failure from the
                // status and that body.
                return std::nullopt;  // the error status tells the rest
            } catch (...) {
                return failure_from(std::current_exception(), safety, secrets_);
            }
        case http::End::Cancelled:
            return failure(ErrorKind::Cancelled, "The provider call was cancelled",
                           RetryClass::Never, safety, stopped("The provider call was cancelled"));
        case http::End::TimedOut:
            return failure(ErrorKind::DeadlineExceeded, "The provider call's deadline passed",
                           RetryClass::Never, safety,
                           stopped("The provider call's deadline passed"));
        case http::End::HeadTooLarge:
            return failure(ErrorKind::ResourceLimit,
                           "The provider's response head is larger than " +
                               std::to_string(options_.transport.max_head_bytes) + " bytes",
                           RetryClass::Never, safety, nullptr);
        case http::End::ConnectFailed:
            // A failed connect is Transient, while a TLS failure is Never, since retrying the same
            // handshake is treated as pointless.
            return failure(ErrorKind::Transport, "Could not connect to the provider: " + detail,
                           RetryClass::Transient, RetrySafety::NotSent, cause_text(detail));
        case http::End::TlsFailed:
            return failure(ErrorKind::Transport,
                           "The TLS connection to the provider failed: " + detail,
                           RetryClass::Never, RetrySafety::NotSent, cause_text(detail));
        case http::End::CaFileUnreadable:
            return failure(ErrorKind::InvalidConfig,
                           "The CA file " + options_.ca_file + " could not be loaded",
                           RetryClass::Never, RetrySafety::NotSent, cause_text(detail));
        case http::End::Unsupported:
            return failure(ErrorKind::InvalidConfig, "The transport cannot send this: " + detail,
                           RetryClass::Never, RetrySafety::NotSent, cause_text(detail));
        case http::End::Broken:
            break;
    }
    // A broken connection is Truncated once output was seen, else Transport. Both are Transient,
    // but retry_delay refuses OutputObserved, and refuses PossiblyAccepted unless the policy
    // allows duplicate billing risk.
    return failure(reader.output_seen() ? ErrorKind::Truncated : ErrorKind::Transport,
                   broken_connection_text(safety, detail), RetryClass::Transient, safety,
                   cause_text(detail));
}

// What the server said about a failure: the message its error body carries, else the start of
// the body.
std::string SchemaTransport::error_words(const ReplyReader& reader,
                                         const ErrorDetails& details) const {
    // The error body's structured message wins. Otherwise one line of the kept body is scrubbed,
    // with cleaned_start when the body was cut short, then squeezed and cut to
    // kErrorBodyStartBytes.
    if (!details.message.empty()) return secrets_.cleaned(details.message);
    const std::string line = error_body_line(reader.error_body());
    constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
    const std::string cleaned = reader.error_body_cut() ? secrets_.cleaned_start(line, kWhole)
                                                        : secrets_.cleaned(line, kWhole);
    return safe_text(squeezed(cleaned), {}, kErrorBodyStartBytes);
}

CallFailure SchemaTransport::status_failure(const ReplyReader& reader) const {
    const long status = reader.status();
    const ErrorDetails details =
        error_body_details(codec_, reader.error_body(), options_.limits.sse);
    std::string message = "The provider answered HTTP " + std::to_string(status);
    if (const std::string words = error_words(reader, details); !words.empty()) {
        message += ": " + words;
    }
    CallFailure result;
    // A redirect is never retried, whatever the policy's classes say.
    if (status >= 300 && status < 400) {
        message += " (a redirect, which is not followed: requests carry the API key)";
        result = failure(ErrorKind::RemoteFailure, message, RetryClass::Never,
                         RetrySafety::RejectedBeforeOutput, cause_text(message));
    } else {
        // Example: 429 with the body message "slow down" gives "The provider answered HTTP 429:
        // slow down", the policy's kind and retry class for 429, RejectedBeforeOutput, and any
        // retry hint.
        const auto classified = status_class(*options_.policy, status);
        result = failure(classified.kind, message, classified.retry,
                         rejected_before_output(status) ? RetrySafety::RejectedBeforeOutput
                                                        : RetrySafety::PossiblyAccepted,
                         cause_text(message));
    }
    result.error.http_status = static_cast<std::int32_t>(status);
    result.error.vendor_code = secrets_.cleaned(details.vendor_code, 100);
    // retry_delay ends the call when this hint exceeds max_delay.
    result.error.retry_after_ms = retry_hint(reader.headers());
    return result;
}

// Takes one of the provider's call slots, waiting for one while max_operations calls are in
// flight; why the call cannot be sent when it gets none.
asio::awaitable<std::optional<CallFailure>> SchemaTransport::admission(
    Clock::time_point deadline, std::shared_ptr<graph::CancelToken> cancel_token) {
    const std::uint64_t slots = options_.limits.max_operations;
    // With zero slots no call could ever be admitted, so the call fails at once instead of
    // waiting.
    if (slots == 0) {
        co_return failure(ErrorKind::ResourceLimit,
                          "The provider takes no calls: its limits.max_operations is 0",
                          RetryClass::Never, RetrySafety::NotSent, nullptr);
    }
    const OperationSlots::Wait wait = co_await slots_.acquire(deadline, std::move(cancel_token));
    if (wait == OperationSlots::Wait::Admitted) co_return std::nullopt;
    // Any result other than Admitted or Cancelled is reported as the deadline passing.
    const bool cancelled = wait == OperationSlots::Wait::Cancelled;
    const std::string what =
        cancelled ? "The provider call was cancelled" : "The provider call's deadline passed";
    co_return failure(cancelled ? ErrorKind::Cancelled : ErrorKind::DeadlineExceeded,
                      what + " while it waited for one of the provider's " + std::to_string(slots) +
                          " call slots",
                      RetryClass::Never, RetrySafety::NotSent, stopped(what));
}

qarn::SharedOutcome SchemaTransport::send(PreparedProviderRequest prepared) {
    // Blocks the calling thread until send_async completes or throws.
    return run_blocking(send_async(std::move(prepared)));
}

asio::awaitable<qarn::SharedOutcome> SchemaTransport::send_async(PreparedProviderRequest prepared) {
    const ProviderRequest& request = prepared.request();
    // The request's own deadline wins; otherwise default_timeout counts from now, and that
    // deadline covers slot waiting, every attempt and every retry wait.
    const Clock::time_point deadline =
        request.deadline.value_or(deadline_after(options_.default_timeout));
    const qarn::runtime::RetryPolicy policy = request.retry.value_or(qarn::runtime::RetryPolicy{});
    const bool streamed = prepared.mode() == ProviderMode::Stream;
    // Only a streamed call passes the request's observer; a plain call gets a gate with an empty
    // observer and none is handed to throw_failure.
    ObserverGate gate(streamed ? request.observer : ProviderObserver(), request.observer_limits);
    qarn::AttemptEvidence evidence;
    AttemptResult last;
    const std::optional<CallFailure> unadmitted =
        co_await admission(deadline, request.cancel_token);
    std::optional<HeldSlot> slot;
    if (unadmitted) {
        last.failure = *unadmitted;
    } else {
        // The slot is held only once admitted, and the loop runs only while it is held.
        slot.emplace(slots_);
    }
    for (bool go = slot.has_value(); go;) {
        last = co_await attempt(prepared, deadline, gate);
        evidence.attempts += 1;
        evidence.request_may_have_left |= last.http.request_may_have_left;
        // attempts and request_may_have_left accumulate over attempts, while body bytes and
        // head_seen describe the last attempt only.
        evidence.request_body_bytes = last.http.request_body_bytes;
        evidence.response_head_seen = last.http.head_seen;
        if (last.completion) {
            last.completion->attempt = evidence;
            co_return std::make_shared<const qarn::Outcome>(std::move(*last.completion));
        }
        const qarn::Error& error = last.failure.error;
        // An observer failure is never retried, whatever its retry class.
        const auto delay = last.failure.observer
                               ? std::nullopt
                               : retry_delay(error, policy, evidence.attempts, deadline);
        // A budget token is taken only after retry_delay allows a retry, so a refused retry spends
        // none. An empty budget ends the call with the last failure.
        go = delay && retry_budget_.take();
        if (!go) break;
        // Once a possibly accepted attempt is retried, the provider may have billed it, so earlier
        // usage is recorded as unknown.
        evidence.prior_usage_unknown |= error.retry_safety == RetrySafety::PossiblyAccepted;
        // A cancellation during the wait replaces the last failure, keeping that failure's retry
        // safety.
        if (!co_await graph::wait_unless_cancelled(*delay, request.cancel_token)) {
            last.failure = failure(
                ErrorKind::Cancelled, "The provider call was cancelled while it waited to retry",
                RetryClass::Never, error.retry_safety, stopped("The provider call was cancelled"));
            break;
        }
    }

    // throw_failure never returns, so a call that did not complete always ends by throwing with
    // this evidence on its error.
    last.failure.error.attempt = evidence;
    throw_failure(std::move(last.failure), std::move(last.partial), streamed ? &gate : nullptr);
}

}  // namespace brindlax::llm
