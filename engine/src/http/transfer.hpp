#pragma once

// One exchange's libcurl easy handle, and what passes between the event loop, which feeds it,
// and the coroutine that awaits the exchange, which reads it.
//
// The loop side (the libcurl callbacks, end(), stopped()) runs on the loop's thread; the reader
// side (next(), result()) on the awaiting coroutine's executor. They share only the state below,
// under its mutex. The reader's wake-up channel is the reader's own: the transfer may outlive
// the reader's executor (the loop may drop the last reference), so it keeps nothing bound to it.

#include <curl/curl.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "body_queue.hpp"
#include "brindlax/http/client.hpp"
#include "brindlax/http/exchange.hpp"

namespace brindlax::http {

// Why the reader ended a transfer before libcurl did.
enum class Stop { Cancelled, ReceiverStopped };

class Transfer {
  public:
    // Holds at most one wake-up (its value means nothing): the reader looks at the whole state
    // when it wakes.
    using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

    // What the reader takes at once: everything that arrived since it last looked.
    struct Batch {
        std::optional<std::pair<long, std::map<std::string, std::string>>> head;
        std::vector<std::string> chunks;
        bool over = false;     // nothing more will come
        bool resume = false;   // the body was paused for room, which the reader now made
        bool aborted = false;  // the awaiting operation was cancelled
    };

    // Sets the easy handle up for `request`, whose body must outlive the transfer. Throws
    // std::runtime_error when libcurl cannot make a handle; configured() tells whether it took
    // every option.
    Transfer(const Request& request, const ClientOptions& options);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const noexcept { return easy_; }
    bool configured() const noexcept { return configured_; }
    // Why configuring failed, as a Result.
    Result unconfigured(const Request& request) const;

    // Loop side: the transfer is over, libcurl ended it with `code`, or the reader stopped it.
    void end(CURLcode code);
    void stopped(Stop why);

    // Reader side. While a Reading lives, the loop wakes the reader through its channel.
    class Reading {
      public:
        Reading(Transfer& transfer, WakeChannel& wake);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

      private:
        Transfer& transfer_;
    };
    asio::awaitable<Batch> next(WakeChannel& wake);
    // How the exchange ended; call once next() has reported it over.
    Result result(std::exception_ptr receiver_error) const;

  private:
    static std::size_t on_header_line(char* buffer, std::size_t size, std::size_t count,
                                      void* transfer);
    static std::size_t on_body_bytes(char* buffer, std::size_t size, std::size_t count,
                                     void* transfer);
    static std::size_t read_request_body(char* buffer, std::size_t size, std::size_t count,
                                         void* transfer);
    bool configure(const Request& request);
    void wake();  // with mutex_ held

    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

    CURL* easy_ = nullptr;
    bool configured_ = false;
    Slist headers_;
    Slist resolved_;
    std::string ca_file_;
    // What of the request's body libcurl has not taken yet: it reads it once, with no way back to
    // the start (see configure()). Written by the loop before it ends the transfer.
    std::string_view body_left_;
    bool body_taken_ = false;  // libcurl began sending the body
    char error_text_[CURL_ERROR_SIZE] = {};
    const std::uint64_t max_head_bytes_;

    // The response head as the loop reads it; only the loop touches these.
    std::uint64_t head_bytes_ = 0;
    long status_ = 0;
    std::map<std::string, std::string> head_headers_;
    bool head_done_ = false;

    // Shared between the loop and the reader.
    mutable std::mutex mutex_;
    std::optional<std::pair<long, std::map<std::string, std::string>>> head_;
    BodyQueue body_;
    bool over_ = false;
    bool head_seen_ = false;
    bool head_too_large_ = false;
    CURLcode code_ = CURLE_OK;
    std::optional<Stop> stop_;
    WakeChannel* reader_ = nullptr;  // while the reader reads
};

// libcurl is set up once per process, before the first transfer.
void initialise_curl_once();

}  // namespace brindlax::http
