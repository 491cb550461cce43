/*
 * Drives a libcurl multi handle from an asio event loop. libcurl's socket callback names sockets
 * to watch, and `watch()`/`arm()` start asio waits on them. When a wait or the timer fires,
 * `act()` runs `curl_multi_socket_action`, and `collect_finished()` then hands each finished
 * transfer its `CURLcode`. Transfers enter through `post_start` and leave by finishing, by `stop`,
 * or by the session's destruction. `transfers_` keeps each `Transfer` alive while libcurl holds
 * its easy handle. Completion handlers hold only a `weak_ptr`, so handlers that run after the
 * session is gone do nothing.
 */
#include "session.hpp"

#include <unistd.h>

#include <asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace brindlax::http {

std::shared_ptr<Session> Session::make(const ClientOptions& options, asio::io_context& io) {
    // Whichever thread drops the last owner, the deleter posts the deletion to `io`, so `io` must
    // outlive the session and run that posted work.
    return std::shared_ptr<Session>(new Session(options, io), [&io](Session* session) {
        asio::post(io, [session] { delete session; });
    });
}

Session::Session(const ClientOptions& options, asio::io_context& io)
    : owner_(::getpid()), io_(io), multi_(curl_multi_init()), timer_(io) {
    if (!multi_) throw std::runtime_error("libcurl could not start a transfer");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Session::on_socket);
    // `this` is the user pointer that the static callbacks cast back to the session.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Session::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Zero leaves libcurl's default of no per-host limit.
    if (options.max_host_connections > 0) {
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(options.max_host_connections));
    }
}

Session::~Session() {
    // Cleared first so that removing handles and cleaning up below cannot call `set_timer` on a
    // session that is being torn down.
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [easy, transfer] : transfers_) {
        curl_multi_remove_handle(multi_, easy);
        // Each transfer still held is told it was cancelled, which marks it over and wakes its
        // reader.
        transfer->stopped(Stop::Cancelled);
    }
    for (auto& [socket, watch] : watches_) {
        watch->gone = true;
        // Releasing keeps the descriptor open for `curl_multi_cleanup` to close; `gone` makes any
        // pending wait handler return without acting.
        watch->descriptor.release();
    }
    watches_.clear();
    curl_multi_cleanup(multi_);  // closes the kept connections through on_close
}

bool Session::forked_away() const { return ::getpid() != owner_; }

void Session::post_start(std::shared_ptr<Transfer> transfer) {
    // `shared_from_this` keeps the session alive until the posted call has run.
    asio::post(io_, [self = shared_from_this(), transfer = std::move(transfer)] {
        self->start(transfer);
    });
}

void Session::post_stop(std::shared_ptr<Transfer> transfer, Stop why) {
    asio::post(io_, [self = shared_from_this(), transfer = std::move(transfer), why] {
        self->stop(transfer, why);
    });
}

void Session::post_resume(std::shared_ptr<Transfer> transfer) {
    asio::post(io_, [self = shared_from_this(), transfer = std::move(transfer)] {
        self->resume(transfer);
    });
}

void Session::start(const std::shared_ptr<Transfer>& transfer) {
    CURL* easy = transfer->easy();
    // Set before the handle is added so that every socket this transfer closes goes through
    // `on_close`, which drops its watch first.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Session::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // The entry is in the map before libcurl sees the handle; if adding fails it is erased and the
    // transfer ends with `CURLE_FAILED_INIT`.
    transfers_.emplace(easy, transfer);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfers_.erase(easy);
        transfer->end(CURLE_FAILED_INIT);
    }
}

// A transfer libcurl has finished already is left as it ended.
void Session::stop(const std::shared_ptr<Transfer>& transfer, Stop why) {
    const auto found = transfers_.find(transfer->easy());
    if (found == transfers_.end()) return;
    curl_multi_remove_handle(multi_, transfer->easy());
    transfers_.erase(found);
    transfer->stopped(why);
}

void Session::resume(const std::shared_ptr<Transfer>& transfer) {
    // A transfer that has already finished or been stopped is ignored.
    if (!transfers_.count(transfer->easy())) return;
    // Unpausing can deliver held data and even finish the transfer within this call, so finished
    // messages are collected right after.
    curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
    collect_finished();
}

void Session::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_finished();
}

void Session::collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        // Only `CURLMSG_DONE` carries a result.
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        // The handle leaves the multi even when no entry is found, as happens for one already
        // stopped.
        curl_multi_remove_handle(multi_, easy);
        const auto found = transfers_.find(easy);
        if (found == transfers_.end()) continue;
        // Held locally so the `Transfer` stays alive through `end()` after its map entry is
        // erased.
        const std::shared_ptr<Transfer> transfer = std::move(found->second);
        transfers_.erase(found);
        transfer->end(code);
    }
}

void Session::watch(curl_socket_t socket, int wanted) {
    // `operator[]` adds an empty slot for a new socket; a `Watch` made once is reused, and later
    // calls only change `wanted`.
    std::shared_ptr<Watch>& watch = watches_[socket];
    if (!watch) watch = std::make_shared<Watch>(io_, socket);
    watch->wanted = wanted;
    // `arm` starts only the directions not already waiting, so repeated calls never stack waits.
    arm(socket, watch);
}

// The descriptor gives the socket back without closing it: it is libcurl's.
void Session::forget(curl_socket_t socket) {
    const auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    found->second->gone = true;
    found->second->descriptor.release();
    watches_.erase(found);
}

void Session::arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
    using Wait = asio::posix::stream_descriptor::wait_type;
    // The pointer-to-member selects the `reading` or `writing` flag, so one lambda serves both
    // directions; the flag stays true while that wait is pending.
    const auto wait = [&](bool Watch::*waiting, Wait type, int event) {
        (*watch).*waiting = true;
        watch->descriptor.async_wait(type, [session = weak_from_this(), socket, watch, waiting,
                                            event](const asio::error_code& error) {
            (*watch).*waiting = false;
            if (error == asio::error::operation_aborted || watch->gone) return;
            const std::shared_ptr<Session> self = session.lock();
            if (!self) return;
            // A failed wait is reported to libcurl as `CURL_CSELECT_ERR`; a successful read wait
            // reports `CURL_CSELECT_IN`.
            self->act(socket, error ? CURL_CSELECT_ERR : event);
            // `act` may have made libcurl remove the socket; otherwise waiting resumes using the
            // current `wanted`.
            if (!watch->gone) self->arm(socket, watch);
        });
    };
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading)
        wait(&Watch::reading, Wait::wait_read, CURL_CSELECT_IN);
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing)
        wait(&Watch::writing, Wait::wait_write, CURL_CSELECT_OUT);
}

void Session::set_timer(long timeout_ms) {
    // Each call replaces the previous timer; the cancelled handler sees an error and returns.
    timer_.cancel();
    // libcurl passes -1 to delete the timer; 0 makes the wait complete as soon as the loop runs
    // it.
    if (timeout_ms < 0) return;
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([session = weak_from_this()](const asio::error_code& error) {
        if (error) return;
        if (const std::shared_ptr<Session> self = session.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
}

// libcurl's callbacks must not throw: a failure tells libcurl, which fails the transfer.
int Session::on_socket(CURL*, curl_socket_t socket, int what, void* session, void*) {
    auto& self = *static_cast<Session*>(session);
    try {
        if (what == CURL_POLL_REMOVE) {
            // Any other value asks for IN, OUT or both.
            self.forget(socket);
        } else {
            self.watch(socket, what);
        }
        return 0;
    } catch (...) {
        // For example, an allocation failure while creating a `Watch`.
        return -1;
    }
}

int Session::on_timer(CURLM*, long timeout_ms, void* session) {
    try {
        static_cast<Session*>(session)->set_timer(timeout_ms);
        return 0;
    } catch (...) {
        return -1;
    }
}

int Session::on_close(void* session, curl_socket_t socket) {
    // The watch is dropped before the close, so asio stops waiting on a descriptor number the
    // system may reuse; the result of `::close` goes back to libcurl.
    static_cast<Session*>(session)->forget(socket);
    return ::close(socket);
}

}  // namespace brindlax::http
