#pragma once

// Where a run meets its hook runtime (GraphEngine::set_hook_runtime): every phase a run fires
// goes through fire_run_hooks. docs/hooks.md lists the phases, where they fire and what their
// events carry.

#include <asio/awaitable.hpp>
#include <functional>

#include "brindlax/graph/run_context.hpp"
#include "brindlax/hooks/hook_definition.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {

// Whether the run's hook runtime has hooks for `phase`.
bool run_hooks_handle(const RunContext& run, HookPhase phase);

// Fires `phase` with an event of the run (its owner scope and run id) whose data is the object
// `data()` builds, with "thread_id" and "step" added; `data` is called only when the phase has
// hooks. Throws HookBoundaryBlocked when a mandatory hook refuses: the caller does not pass the
// boundary.
asio::awaitable<void> fire_run_hooks(const RunContext& run, HookPhase phase,
                                     const std::function<json()>& data);

}  // namespace brindlax::graph
