#include "event_loop.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

namespace brindlax::http {
namespace {

class EventLoop {
  public:
    EventLoop() : owner_(::getpid()), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

    // Stops after the handler that runs and joins the thread. The loop object itself is never
    // destroyed: a client released later in the exit may still post to it, which then does
    // nothing.
    void stop() {
        if (::getpid() != owner_) return;  // its thread is not in this process
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    asio::io_context& context() { return io_; }
    pid_t owner() const { return owner_; }

  private:
    const pid_t owner_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

struct CurrentLoop {
    std::mutex mutex;
    EventLoop* loop = nullptr;
    ~CurrentLoop() {
        if (loop) loop->stop();
    }
};

EventLoop& current() {
    static CurrentLoop current;
    std::lock_guard lock(current.mutex);
    if (!current.loop || current.loop->owner() != ::getpid()) current.loop = new EventLoop;
    return *current.loop;
}

}  // namespace

asio::io_context& event_loop() { return current().context(); }

}  // namespace brindlax::http
