#include "event_loop.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

#include "brindlax/fork_safety.hpp"

namespace brindlax::http {
namespace {

class EventLoop {
  public:
    EventLoop() : owner_(::getpid()), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

    asio::io_context& context() { return io_; }
    pid_t owner() const { return owner_; }

  private:
    const pid_t owner_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The loop of this process. Neither it nor its thread is ever stopped or destroyed: transfers may
// still run on it while the process exits (a run that goes on in C++ after Python has finished).
struct CurrentLoop {
    ForkSafeMutex mutex;
    EventLoop* loop = nullptr;
};

// Made at load (fork_safety.hpp); the loop itself on first use.
CurrentLoop& current_loop() {
    static auto* current = new CurrentLoop;
    return *current;
}
[[maybe_unused]] const bool current_loop_made = (current_loop(), true);

EventLoop& current() {
    CurrentLoop& current = current_loop();
    std::lock_guard lock(current.mutex);
    if (!current.loop || current.loop->owner() != ::getpid()) current.loop = new EventLoop;
    return *current.loop;
}

}  // namespace

asio::io_context& event_loop() { return current().context(); }

}  // namespace brindlax::http
