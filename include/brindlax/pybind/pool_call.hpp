#pragma once

// Work that must not hold the thread awaiting it (a Python callable that may block, awaited on
// the async runtime's thread, which every awaitable run shares) runs on the tool pool
// (tool_pool.hpp) while its awaiter is free:
//
//     auto result = std::make_shared<std::string>();
//     co_await run_on_tool_pool([result, tool] { *result = call_the_tool(*tool); });
//
// The work owns what it reads: its awaiter may stop waiting (the awaiting operation was
// cancelled), and then work that has not started does not start, and work that runs finishes on
// its pool thread with its outcome dropped.

#include <asio/awaitable.hpp>
#include <functional>

namespace brindlax::pybind {

// Rethrows what the work threw. Throws asio::system_error operation_aborted when the awaiting
// operation is cancelled, before the work starts or while it runs.
asio::awaitable<void> run_on_tool_pool(std::function<void()> work);

}  // namespace brindlax::pybind
