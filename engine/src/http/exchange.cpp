/*
 * Performs one HTTP exchange with libcurl on the calling thread, blocking until it ends. perform()
 * builds a Transfer, configure() sets every option and wires the header and body callbacks to an
 * ExchangeState, and run() drives the multi handle. run() stops when libcurl reports the transfer
 * done, when the cancel token fires or when the deadline passes. The callbacks pass the head and
 * body to the Receiver as they arrive and keep its exceptions in ExchangeState. perform() then
 * classifies the outcome into an End and records whether the request may have reached the peer.
 */
#include "brindlax/http/exchange.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace brindlax::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// If the lambda throws, std::call_once leaves the flag unset, so each later call retries
// curl_global_init until one succeeds.
void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist make_slist(const std::vector<std::string>& lines) {
    Slist list;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        // On failure the list built so far is still owned by `list` and is freed as the exception
        // unwinds.
        if (!grown) throw std::bad_alloc();
        // curl_slist_append returns the list's head, which after the first line is the pointer
        // already held. Releasing first keeps reset() from freeing the list it is about to hold
        // again. An empty `lines` gives a null Slist.
        list.release();
        list.reset(grown);
    }
    return list;
}

// The easy handle inside its own multi handle, taken apart in the order libcurl requires.
struct Transfer {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    bool added = false;

    // The member initialisers have already run, so either handle may be null here. release() frees
    // the other one itself, because a constructor that throws gets no destructor call.
    Transfer() {
        if (!multi || !easy) {
            release();
            throw std::runtime_error("libcurl could not start a transfer");
        }
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { release(); }

    void release() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        // Nulling the fields makes a second release(), such as the destructor's after an explicit
        // call, do nothing.
        added = false;
        easy = nullptr;
        multi = nullptr;
    }
};

// What the callbacks share with the exchange. Exceptions never cross libcurl's C frames: a
// callback that fails records why and makes libcurl stop the transfer.
struct ExchangeState {
    ExchangeState(Receiver& to, std::uint64_t head_limit)
        : receiver(to), max_head_bytes(head_limit) {}

    Receiver& receiver;
    std::uint64_t max_head_bytes;
    // Counts every header line of every response, including interim ones, against max_head_bytes.
    std::uint64_t head_bytes = 0;
    long status = 0;
    std::map<std::string, std::string> headers;
    // Set once the final head has been given to the receiver; header lines that arrive after that,
    // such as trailers, are ignored.
    bool head_seen = false;
    bool head_too_large = false;
    std::exception_ptr receiver_error;
};

// Strips leading blanks and tabs and trailing blanks, tabs, CR and LF, so a header value keeps
// neither its line ending nor the space around it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Reads at most the three characters after the first space, as digits. "HTTP/1.1 204 No Content"
// gives 204 and "HTTP/2 200" gives 200. A line with no space, or a non-digit in that range, gives
// 0, and "HTTP/1.1 20" gives 20.
long status_of(std::string_view status_line) {
    const std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos) return 0;
    long status = 0;
    for (std::size_t at = space + 1; at < status_line.size() && at < space + 4; ++at) {
        if (!std::isdigit(static_cast<unsigned char>(status_line[at]))) return 0;
        status = status * 10 + (status_line[at] - '0');
    }
    return status;
}

// Names are lowercased so lookups ignore case, a repeated header keeps only its last value, and a
// line without a colon is dropped.
void keep_header(ExchangeState& state, std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    state.headers[name] = std::string(trimmed(line.substr(colon + 1)));
}

std::size_t on_header_line(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto& state = *static_cast<ExchangeState*>(data);
    const std::size_t length = size * count;
    state.head_bytes += length;
    // Returning a count other than the length makes libcurl abort the transfer.
    if (state.head_bytes > state.max_head_bytes) {
        state.head_too_large = true;
        return 0;
    }
    const std::string_view line = trimmed(std::string_view(buffer, length));
    // A status line starts a new response and drops the headers kept so far, so an interim 100
    // response's headers never reach the receiver. The blank line that ends a response delivers
    // the head only when the status is at least 200, which also rules out a status of 0 from an
    // unreadable line.
    if (line.starts_with("HTTP/")) {  // a new response: an interim one may come first
        state.status = status_of(line);
        state.headers.clear();
    } else if (line.empty() && !state.head_seen && state.status >= 200) {
        try {
            state.receiver.on_head(state.status, state.headers);
        } catch (...) {
            state.receiver_error = std::current_exception();
            return 0;
        }
        // Set only after on_head has returned; a receiver that throws leaves head_seen false.
        state.head_seen = true;
    } else if (!state.head_seen) {
        keep_header(state, line);
    }
    return length;
}

// Returning 0 when the receiver throws stops the transfer, and perform() then reports
// ReceiverStopped.
std::size_t on_body_bytes(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto& state = *static_cast<ExchangeState*>(data);
    const std::size_t length = size * count;
    try {
        state.receiver.on_body(std::string_view(buffer, length));
    } catch (...) {
        state.receiver_error = std::current_exception();
        return 0;
    }
    return length;
}

// Adds the CA file to the trust store libcurl has already filled from the system's.
CURLcode add_trust_anchor(CURL*, void* ssl_context, void* data) {
    // The data is request.ca_file, passed through CURLOPT_SSL_CTX_DATA by configure().
    const auto& ca_file = *static_cast<const std::string*>(data);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (!store || X509_STORE_load_file(store, ca_file.c_str()) != 1) {
        // Clears OpenSSL's error queue so a failed load leaves no stale error for later TLS calls
        // on this thread; end_of() turns the returned code into CaFileUnreadable.
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

// Asks the libcurl loaded at run time, not the headers it was compiled against.
bool libcurl_speaks_http3() {
    return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP3) != 0;
}

// libcurl's setting for `version`, or nothing when this libcurl cannot speak it.
std::optional<long> curl_http_version(qarn::transport::HttpVersion version) {
    using qarn::transport::HttpVersion;
    switch (version) {
        case HttpVersion::Http1_1:
            return CURL_HTTP_VERSION_1_1;
        case HttpVersion::Http2PriorKnowledge:
            return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
        case HttpVersion::Http3Preferred:
            // Without HTTP/3 support, the preferred choice falls back to HTTP/2 over TLS.
            return libcurl_speaks_http3() ? CURL_HTTP_VERSION_3 : CURL_HTTP_VERSION_2TLS;
        case HttpVersion::Http3Only:
            // Returning nothing makes configure() fail, and perform() then reports Unsupported
            // with the HTTP/3 message.
            if (!libcurl_speaks_http3()) return std::nullopt;
            return CURL_HTTP_VERSION_3ONLY;
        case HttpVersion::Auto:
            break;
    }
    // Auto, and any value outside the enumeration, uses HTTP/2 over TLS.
    return CURL_HTTP_VERSION_2TLS;
}

long milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // Clamped to at least 1 ms because libcurl reads 0 as no timeout, so a deadline that has just
    // passed still times out. The upper bound of 2^30 ms, about 12 days, keeps the value within a
    // 32-bit long.
    return static_cast<long>(std::clamp<long long>(left, 1, 1LL << 30));
}

struct CurlSetup {
    Slist headers;
    Slist resolved;
};

// Sets every option of the transfer; false when libcurl refused one.
bool configure(CURL* easy, const Request& request, ExchangeState& state, char* error_text,
               CurlSetup& setup) {
    setup.headers = make_slist(request.headers);
    setup.resolved = make_slist(request.resolved);
    const long timeout_ms = milliseconds_until(request.deadline);
    const std::optional<long> version = curl_http_version(request.http_version);
    // The version is checked before any option is set, so an HTTP/3-only request on a libcurl
    // without HTTP/3 changes nothing.
    if (!version) return false;

    bool ok = true;
    // After the first refused option, `ok` stays false and the remaining calls skip
    // curl_easy_setopt.
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text);
    switch (request.method) {
        case Method::Get:
            set(CURLOPT_HTTPGET, 1L);
            break;
        case Method::Delete:
            set(CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case Method::Post:
            // Never a null pointer, which would make libcurl read the body from standard input.
            set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            break;
    }
    set(CURLOPT_HTTPHEADER, setup.headers.get());
    set(CURLOPT_HTTP_VERSION, *version);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header_line);
    set(CURLOPT_HEADERDATA, &state);
    set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
    set(CURLOPT_WRITEDATA, &state);
    // Only a non-empty resolve list is set.
    if (setup.resolved) set(CURLOPT_RESOLVE, setup.resolved.get());
    // An empty proxy string turns proxies off, including any taken from the environment.
    if (!request.use_proxy) set(CURLOPT_PROXY, "");
    if (!request.ca_file.empty()) {
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);  // a cached store would not hold the extra anchor
        set(CURLOPT_SSL_CTX_FUNCTION, &add_trust_anchor);
        set(CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&request.ca_file));
    }
    return ok;
}

// Only the codes listed get a specific End. Any other code is Broken, including the write error
// libcurl reports when a callback returns 0.
End end_of(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return End::Completed;
        case CURLE_OPERATION_TIMEDOUT:
            return End::TimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return End::ConnectFailed;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return End::TlsFailed;
        case CURLE_SSL_CACERT_BADFILE:
            return End::CaFileUnreadable;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_NOT_BUILT_IN:
            return End::Unsupported;
        default:
            return End::Broken;
    }
}

// Runs the transfer until it is done, cancelled or out of time.
struct RunResult {
    CURLcode code = CURLE_OK;
    // finished means libcurl reported the transfer done or the multi handle failed; code means
    // something only then. cancelled and timed_out mean the loop stopped first.
    bool finished = false;
    bool cancelled = false;
    bool timed_out = false;
    std::string multi_error;
};

RunResult run(Transfer& transfer, Clock::time_point deadline,
              const std::shared_ptr<graph::CancelToken>& cancel_token) {
    RunResult result;
    std::atomic<bool> cancelled{false};
    CURLM* multi = transfer.multi;
    // Cancelling only sets a flag and wakes the poll below; it never waits.
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;
    // The callback may run on another thread, so it only sets a flag and wakes the poll. on_cancel
    // is declared after `cancelled`, so it is destroyed first when run() returns. A
    // stop_callback's destructor waits for a callback that is running, so the callback never
    // touches `cancelled` after it is gone.
    if (cancel_token) {
        on_cancel.emplace(cancel_token->stop_token(), std::function<void()>([&cancelled, multi] {
                              cancelled.store(true);
                              curl_multi_wakeup(multi);
                          }));
    }
    for (;;) {
        int running = 0;
        const CURLMcode status = curl_multi_perform(multi, &running);
        // A multi-handle failure counts as finished with CURLE_RECV_ERROR, which end_of() makes
        // Broken; the multi error becomes the error text.
        if (status != CURLM_OK) {
            result.multi_error = curl_multi_strerror(status);
            result.code = CURLE_RECV_ERROR;
            result.finished = true;
            return result;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result.code = message->data.result;
                result.finished = true;
            }
        }
        // Completion is checked before cancellation and the deadline, so a transfer that finished
        // in the same pass counts as completed.
        if (result.finished) return result;
        if (cancelled.load()) {
            result.cancelled = true;
            return result;
        }
        // This deadline check ends the loop as TimedOut even when libcurl's own timeout has not
        // fired yet.
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            return result;
        }
        // Waits at most one second, or less when the deadline is closer, so the flag and the
        // deadline are rechecked even if no wakeup arrives. For example, 250 ms left gives a 250
        // ms wait.
        const int wait_ms = static_cast<int>(std::min(milliseconds_until(deadline), 1000L));
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
}

void read_evidence(CURL* easy, Result& result) {
    curl_off_t pretransfer_us = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // The request may have left once libcurl got past its pretransfer stage, sent any body byte or
    // received a head; a zero pretransfer time means it got no further.
    result.request_may_have_left = pretransfer_us > 0 || uploaded > 0 || result.head_seen;
    result.request_body_bytes = uploaded;
}

}  // namespace

Result perform(const Request& request, Receiver& receiver,
               const std::shared_ptr<graph::CancelToken>& cancel_token) {
    initialise_curl_once();
    Result result;
    // A deadline that has already passed returns TimedOut before any handle is created.
    if (Clock::now() >= request.deadline) {
        result.end = End::TimedOut;
        return result;
    }
    Transfer transfer;
    ExchangeState state(receiver, request.max_head_bytes);
    char error_text[CURL_ERROR_SIZE] = {};
    CurlSetup setup;
    // When an option is refused, the transfer is never run and the result is Unsupported.
    if (!configure(transfer.easy, request, state, error_text, setup)) {
        result.end = End::Unsupported;
        result.error_text = request.http_version == qarn::transport::HttpVersion::Http3Only
                                ? "HTTP/3 is not available in this build of libcurl"
                                : "libcurl refused a transfer option";
        return result;
    }
    if (curl_multi_add_handle(transfer.multi, transfer.easy) != CURLM_OK) {
        throw std::runtime_error("libcurl could not start a transfer");
    }
    // Marked as added so that release() removes the easy handle from the multi handle before
    // cleaning either one up.
    transfer.added = true;

    const RunResult ran = run(transfer, request.deadline, cancel_token);
    result.head_seen = state.head_seen;
    read_evidence(transfer.easy, result);
    // Prefers the multi error, then libcurl's error buffer, and for a finished transfer with
    // neither, the generic text for its code.
    result.error_text = !ran.multi_error.empty() ? ran.multi_error : std::string(error_text);
    if (result.error_text.empty() && ran.finished) result.error_text = curl_easy_strerror(ran.code);

    // The receiver's error and the oversized head are checked first because both stop the transfer
    // by having a callback return 0. libcurl reports that as a write error, which end_of() alone
    // would turn into Broken.
    if (state.receiver_error) {
        result.end = End::ReceiverStopped;
        result.receiver_error = state.receiver_error;
    } else if (state.head_too_large) {
        result.end = End::HeadTooLarge;
    } else if (ran.cancelled) {
        result.end = End::Cancelled;
    } else if (ran.timed_out) {
        result.end = End::TimedOut;
    } else {
        result.end = end_of(ran.code);
        // libcurl also calls a reply that is no HTTP at all (HTTP/0.9) an unsupported protocol:
        // once the request has left, that is the peer's fault, not this transfer's setup.
        if (ran.code == CURLE_UNSUPPORTED_PROTOCOL && result.request_may_have_left) {
            result.end = End::Broken;
        }
    }
    return result;
}

}  // namespace brindlax::http
