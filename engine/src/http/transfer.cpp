/*
 * Wraps one libcurl easy handle for a single request. The constructor sets every option through
 * `configure()`. On the loop thread, libcurl's callbacks record the final response head, with its
 * status and lowercased headers, and queue body chunks. Each such step wakes the registered reader
 * channel, and state shared with the reader is guarded by `mutex_`. The reader registers a channel
 * through `Reading`, then loops on `next()` to take the head, body chunks and end flag. The
 * session calls `end()` or `stopped()` when the transfer finishes, after which `result()` maps the
 * code and flags to an `End` with diagnostics.
 */
#include "transfer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace brindlax::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only spaces and tabs are cut from the front, but CR and LF also go from the back, so header
// lines lose their line ending.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" gives 404 and "HTTP/2
// 200" gives 200; a non-digit among them gives 0.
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

// A line without a colon is ignored; names are lowercased, and a repeated header keeps its last
// value.
void keep_header(std::map<std::string, std::string>& headers, std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers[name] = std::string(trimmed(line.substr(colon + 1)));
}

// Adds the CA file to the trust store libcurl has already filled from the system's.
CURLcode add_trust_anchor(CURL*, void* ssl_context, void* data) {
    const auto& ca_file = *static_cast<const std::string*>(data);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    // The OpenSSL error queue is cleared so the failure does not linger into later calls; `end_of`
    // maps this code to `CaFileUnreadable`.
    if (!store || X509_STORE_load_file(store, ca_file.c_str()) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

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
            // Preferred falls back to HTTP/2 over TLS; `Http3Only` below has no fallback.
            return libcurl_speaks_http3() ? CURL_HTTP_VERSION_3 : CURL_HTTP_VERSION_2TLS;
        case HttpVersion::Http3Only:
            if (!libcurl_speaks_http3()) return std::nullopt;
            return CURL_HTTP_VERSION_3ONLY;
        case HttpVersion::Auto:
            break;
    }
    return CURL_HTTP_VERSION_2TLS;
}

long milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // Clamped to 1 ms through 2^30 ms: a deadline already past gives 1 rather than 0, which
    // libcurl reads as no timeout; for example, -500 becomes 1.
    return static_cast<long>(std::clamp<long long>(left, 1, 1LL << 30));
}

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
            // Every other code, including an abort by a callback, counts as broken.
            return End::Broken;
    }
}

}  // namespace

void initialise_curl_once() {
    static std::once_flag once;
    // If the lambda throws, `call_once` leaves the flag unset, so a later call tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

Transfer::Transfer(const Request& request, const ClientOptions& options)
    : easy_(curl_easy_init()),
      ca_file_(request.ca_file),
      max_head_bytes_(request.max_head_bytes),
      body_(options.queued_body_chunks, options.queued_body_bytes) {
    if (!easy_) throw std::runtime_error("libcurl could not start a transfer");
    // A refused option is recorded in `configured_` rather than thrown; `unconfigured()` builds
    // the `Result` for that case.
    configured_ = configure(request);
}

Transfer::~Transfer() { curl_easy_cleanup(easy_); }

namespace {

template <class Slist>
Slist make_slist(const std::vector<std::string>& lines) {
    // `curl_slist_append` returns the head of the whole list, so the old pointer is released
    // before `reset` to keep the deleter from freeing it; on a NULL return, `list` still owns what
    // was built and frees it while unwinding.
    Slist list;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        list.release();
        list.reset(grown);
    }
    return list;
}

}  // namespace

// Sets every option of the transfer; false when libcurl refused one.
bool Transfer::configure(const Request& request) {
    // Kept as members because libcurl uses these lists by pointer for the whole transfer.
    headers_ = make_slist<Slist>(request.headers);
    resolved_ = make_slist<Slist>(request.resolved);
    const long timeout_ms = milliseconds_until(request.deadline);
    const std::optional<long> version = curl_http_version(request.http_version);
    // `Http3Only` without HTTP/3 support fails here, before any option is set.
    if (!version) return false;

    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
        // Once one option is refused, the short-circuit skips every later `setopt`.
        ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text_);
    switch (request.method) {
        case Method::Get:
            set(CURLOPT_HTTPGET, 1L);
            break;
        case Method::Delete:
            set(CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case Method::Post:
            // libcurl sends a request again on a fresh connection when a kept-alive one closes
            // without a word of answer, though the server may have read and acted on it. Read
            // through a callback that cannot rewind, a body that went out once fails the
            // transfer instead (CURLE_SEND_FAIL_REWIND); a connection that died before the body
            // was sent is still retried.
            body_left_ = request.body;
            set(CURLOPT_POST, 1L);
            set(CURLOPT_READFUNCTION, &Transfer::read_request_body);
            set(CURLOPT_READDATA, this);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            break;
    }
    set(CURLOPT_HTTPHEADER, headers_.get());
    set(CURLOPT_HTTP_VERSION, *version);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body_bytes);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_PRIVATE, this);
    // Preset resolutions are passed only when the request lists some.
    if (resolved_) set(CURLOPT_RESOLVE, resolved_.get());
    // An empty proxy string makes libcurl use no proxy, even one named in the environment.
    if (!request.use_proxy) set(CURLOPT_PROXY, "");
    // The CA file adds an anchor to the default store instead of replacing it.
    if (!ca_file_.empty()) {
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);  // a cached store would not hold the extra anchor
        set(CURLOPT_SSL_CTX_FUNCTION, &add_trust_anchor);
        set(CURLOPT_SSL_CTX_DATA, &ca_file_);
    }
    return ok;
}

Result Transfer::unconfigured(const Request& request) const {
    Result result;
    result.end = End::Unsupported;
    result.error_text = request.http_version == qarn::transport::HttpVersion::Http3Only
                            ? "HTTP/3 is not available in this build of libcurl"
                            : "libcurl refused a transfer option";
    return result;
}

// Exceptions never cross libcurl's C frames: the callbacks only record and queue.
std::size_t Transfer::on_header_line(char* buffer, std::size_t size, std::size_t count,
                                     void* data) {
    auto& self = *static_cast<Transfer*>(data);
    const std::size_t length = size * count;
    // Every header line of every response, interim ones included, counts against one cap;
    // returning 0 makes libcurl fail the transfer, and `result()` reports `HeadTooLarge`.
    self.head_bytes_ += length;
    if (self.head_bytes_ > self.max_head_bytes_) {
        std::lock_guard lock(self.mutex_);
        self.head_too_large_ = true;
        return 0;
    }
    const std::string_view line = trimmed(std::string_view(buffer, length));
    // A new status line resets the status and headers, so the headers of a 1xx response are
    // discarded.
    if (line.starts_with("HTTP/")) {  // a new response: an interim one may come first
        self.status_ = status_of(line);
        self.head_headers_.clear();
    } else if (line.empty() && !self.head_done_ && self.status_ >= 200) {
        self.head_done_ = true;
        std::lock_guard lock(self.mutex_);
        self.head_.emplace(self.status_, std::move(self.head_headers_));
        self.head_seen_ = true;
        self.wake();
    } else if (!self.head_done_) {
        keep_header(self.head_headers_, line);
    }
    return length;
}

// A chunk the queue has no room for pauses the transfer; libcurl offers it again once the reader
// has made room.
std::size_t Transfer::on_body_bytes(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto& self = *static_cast<Transfer*>(data);
    const std::size_t length = size * count;
    std::lock_guard lock(self.mutex_);
    // `push` refuses when the queue is full.
    if (!self.body_.push(std::string_view(buffer, length))) return CURL_WRITEFUNC_PAUSE;
    self.wake();
    return length;
}

std::size_t Transfer::read_request_body(char* buffer, std::size_t size, std::size_t count,
                                        void* data) {
    auto& self = *static_cast<Transfer*>(data);
    // Marks the body as handed to libcurl, which `result()` counts as a sign the request may have
    // left.
    self.body_taken_ = true;
    // Fills up to the buffer's size, and returns 0 once the body is used up to end it.
    const std::size_t taken = std::min(size * count, self.body_left_.size());
    std::memcpy(buffer, self.body_left_.data(), taken);
    self.body_left_.remove_prefix(taken);
    return taken;
}

void Transfer::end(CURLcode code) {
    std::lock_guard lock(mutex_);
    // Set under the mutex before waking, so `next()` sees it when it rechecks.
    over_ = true;
    code_ = code;
    wake();
}

void Transfer::stopped(Stop why) {
    std::lock_guard lock(mutex_);
    over_ = true;
    stop_ = why;
    wake();
}

void Transfer::wake() {
    // Does nothing while no reader is registered; every caller holds `mutex_`, which also guards
    // `reader_`.
    if (reader_) reader_->try_send(asio::error_code{}, 0);
}

Transfer::Reading::Reading(Transfer& transfer, WakeChannel& wake) : transfer_(transfer) {
    std::lock_guard lock(transfer_.mutex_);
    // The channel pointer is valid only while this `Reading` lives; the destructor clears it under
    // the mutex so `wake` never touches a destroyed channel.
    transfer_.reader_ = &wake;
}

Transfer::Reading::~Reading() {
    std::lock_guard lock(transfer_.mutex_);
    transfer_.reader_ = nullptr;
}

asio::awaitable<Transfer::Batch> Transfer::next(WakeChannel& wake) {
    Batch batch;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Returns as soon as any of head, body or end is present, handing over all of them at
            // once.
            if (head_ || !body_.empty() || over_) {
                batch.head = std::move(head_);
                head_.reset();
                BodyQueue::Taken taken = body_.take();
                batch.chunks = std::move(taken.chunks);
                // The queue's resume signal is passed on only while the transfer is still running,
                // since an ended transfer has nothing to unpause.
                batch.resume = taken.resume && !over_;
                batch.over = over_;
                co_return batch;
            }
        }
        asio::error_code error;
        try {
            co_await wake.async_receive(asio::redirect_error(asio::use_awaitable, error));
        } catch (const asio::system_error&) {
            error = asio::error::operation_aborted;  // cancelled before the wait began
        }
        // Other errors fall through, and the loop rechecks the state.
        if (error == asio::error::operation_aborted) {
            // From now on only the loop's word that the transfer is over ends the waiting.
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            batch.aborted = true;
            co_return batch;
        }
    }
}

Result Transfer::result(std::exception_ptr receiver_error) const {
    std::lock_guard lock(mutex_);
    Result result;
    result.head_seen = head_seen_;
    curl_off_t pretransfer_us = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // Any sign counts: pretransfer time, uploaded bytes, a head, or a body read by libcurl; a
    // connect failure before any of these gives false.
    result.request_may_have_left = pretransfer_us > 0 || uploaded > 0 || head_seen_ || body_taken_;
    result.request_body_bytes = uploaded;
    result.error_text = error_text_;
    // libcurl's error buffer is preferred; the code's generic text is used only when the session
    // did not stop the transfer.
    if (result.error_text.empty() && !stop_) result.error_text = curl_easy_strerror(code_);

    // The receiver's error comes first, then an oversized head, then a stop, then libcurl's code.
    if (receiver_error) {
        result.end = End::ReceiverStopped;
        result.receiver_error = std::move(receiver_error);
    } else if (head_too_large_) {
        result.end = End::HeadTooLarge;
    } else if (stop_) {
        result.end = End::Cancelled;
    } else {
        result.end = end_of(code_);
        // libcurl also calls a reply that is no HTTP at all (HTTP/0.9) an unsupported protocol:
        // once the request has left, that is the peer's fault, not this transfer's setup.
        if (code_ == CURLE_UNSUPPORTED_PROTOCOL && result.request_may_have_left) {
            result.end = End::Broken;
        }
    }
    return result;
}

}  // namespace brindlax::http
