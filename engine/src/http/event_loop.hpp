#pragma once

// The event loop of the HTTP layer: one thread per process on which every client's transfers
// move their bytes. Nothing but libcurl and the loop's own bookkeeping runs there: no receiver,
// no caller's code, no Python.
//
// The first use makes it; it is never stopped or destroyed, so transfers go on while the process
// exits, until it ends. A process forked from the one that made it has none of its
// thread: there the first use makes a loop of its own and leaves the copy untouched.

#include <asio/io_context.hpp>

namespace brindlax::http {

// This process's loop.
asio::io_context& event_loop();

}  // namespace brindlax::http
