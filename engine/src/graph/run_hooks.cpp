/*
 * Connects a run to its hook runtime. run_hooks_handle asks whether any hook covers a phase.
 * fire_run_hooks builds that phase's event from the run's ids and the caller's data, then awaits
 * the runtime's firing, so whatever the firing throws reaches the caller.
 */
#include "run_hooks.hpp"

#include <memory>
#include <string>
#include <utility>

#include "brindlax/hooks/hook_runtime.hpp"

namespace brindlax::graph {

bool run_hooks_handle(const RunContext& run, HookPhase phase) {
    return run.hook_runtime && run.hook_runtime->handles(phase);
}

asio::awaitable<void> fire_run_hooks(const RunContext& run, HookPhase phase,
                                     const std::function<json()>& data) {
    // Returning here, before data() is called, means a phase without hooks never builds its
    // payload.
    if (!run_hooks_handle(run, phase)) co_return;
    json details = data();
    // Set after data() runs, so these replace any keys of the same name that the builder returned.
    details["thread_id"] = run.thread_id;
    details["step"] = run.step;
    RuntimeEvent event{std::string(runtime_event_type(phase)), run.owner_scope, run.run_id,
                       std::make_shared<const json>(std::move(details))};
    // Both made outside the co_await expression: GCC 12 destroys an aggregate temporary made
    // inside one twice.
    ToolExecutionContext context{run.cancel_token, run.caller_context};
    auto firing = run.hook_runtime->fire(phase, std::move(event), std::move(context));
    co_await std::move(firing);
}

}  // namespace brindlax::graph
