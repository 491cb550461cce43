#pragma once

// The tool thread pool: the process-wide threads on which calls of brindlax_engine.AsyncTool
// tools run, so that the engine thread awaiting such a call is free meanwhile.
//
// The pool is made by the first call of tool_thread_pool(), with as many threads as
// BRINDLAX_TOOL_THREADS asks for (read then, and never again), and is never resized. When
// Python exits (its atexit handlers), the pool stops: work that has not started is discarded
// and its threads are joined, each finishing the tool call it is in. A process forked from one
// that had made the pool has none of its threads: its first call makes a pool of the same size
// for it, and the copy is neither used nor joined.

#include <asio/thread_pool.hpp>
#include <cstddef>

namespace brindlax::pybind {

// The number of pool threads a BRINDLAX_TOOL_THREADS value asks for: the value read as strtol
// reads a base-10 integer (leading white space and a sign allowed, stopping at the first
// non-digit, saturating), when that is 1 to 1024; otherwise, and for null (unset), 32.
std::size_t tool_thread_count(const char* setting);

// The pool, made on first use; concurrent first callers wait for the one that makes it. Enters
// no Python, so a fork may come at any moment of it. When a thread cannot be started, the error
// propagates, no pool remains and the next call tries again. Throws std::runtime_error once the
// pool has been torn down.
asio::thread_pool& tool_thread_pool();

// Called once, at import, with the GIL held: registers the pool's teardown with atexit.
void prepare_tool_pool();

}  // namespace brindlax::pybind
