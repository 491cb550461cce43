// create_hook_runtime: a hook runtime whose targets are Python callables.
//
// The engine's registry names a tool for every hook target; here that is a PythonHookTarget,
// which only stands in the target's contract. Attempts run through the executor below, which
// calls the callable registered under the target id with (input, event type, event data) under
// the GIL, on the tool pool when the attempt is awaited on the async runtime's thread. The owner
// ties the lifetimes together: whoever holds the returned runtime holds the targets its contracts
// point to, and the dict of callbacks.

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlax/hooks/hook_runtime.hpp"
#include "brindlax/pybind/async_runtime.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/pool_call.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "hook_registrations.hpp"

namespace brindlax::pybind {
namespace {

// Stands for one hook target in its contract; it never runs as a tool.
class PythonHookTarget : public Tool {
  public:
    explicit PythonHookTarget(std::string target_id) : target_id_(std::move(target_id)) {}

    ChatTool get_definition() const override {
        ChatTool definition;
        definition.name = target_id_;
        definition.description = "Python lifecycle Hook target";
        definition.parameters = json{{"type", "object"}};
        return definition;
    }
    std::string execute(const json& /*arguments*/) override {
        throw std::logic_error("Python Hook targets execute only through HookExecutionBackend");
    }
    std::string get_name() const override { return target_id_; }

  private:
    std::string target_id_;
};

// Destroyed field by field in reverse order: the runtime (with the registry whose contracts
// point to the targets) goes before the targets.
struct PythonHookRuntimeOwner {
    std::vector<std::unique_ptr<PythonHookTarget>> targets;
    std::shared_ptr<HookRuntime> runtime;
};

using ContractMap = std::map<std::string, HookTargetContract, std::less<>>;

// The callables, held as the caller's own dict: later changes to it reach later attempts.
using Callbacks = std::shared_ptr<py::object>;

// How one call of a hook callback ended: a Python error makes a failed attempt.
struct CallbackEnd {
    HookExecutionStatus status = HookExecutionStatus::Succeeded;
    std::string error;
};

// An input that is the event's whole data (what the default mapper picks) is handed over as the
// data's own Python value: a request's window is converted once, not twice.
py::object converted_input(const HookInvocation& invocation, const json& details,
                           const py::object& data) {
    if (!invocation.input) return py::none();
    if (invocation.input.get() == &details) return data;
    return json_to_python(*invocation.input);
}

// Calls the callable registered for the invocation's target, under the GIL. Any exception other
// than a Python error leaves for the runner, and so does one that stops the run (PythonStop).
CallbackEnd call_callback(const Callbacks& callbacks, const HookInvocation& invocation,
                          const RuntimeEvent& event) {
    CallbackEnd end;
    try {
        call_python("a Python hook callback", [&] {
            py::object callable = (*callbacks)[py::str(invocation.target_id)];
            const json& details = runtime_event_data(event);
            py::object data = json_to_python(details);
            py::str type(event.type);
            callable(converted_input(invocation, details, data), type, data);
        });
    } catch (const PythonError& raised) {
        end.status = HookExecutionStatus::Failed;
        end.error = raised.what();
    }
    return end;
}

// One attempt. The engine thread that awaits it runs the callable to its end, holding the GIL
// only meanwhile; on the async runtime's thread, which every awaitable run shares, the callable
// runs on the tool pool instead, so a callback that blocks delays only its own run.
// Refers to the invocation and the event, which the runner keeps until the attempt ends; the work
// on the pool, which may outlive its awaiter, holds copies, whose input and data it shares.
asio::awaitable<HookExecutionAttempt> run_python_hook(Callbacks callbacks,
                                                      const HookInvocation& invocation,
                                                      const RuntimeEvent& event,
                                                      std::uint32_t attempt) {
    CallbackEnd end;
    if (!on_async_runtime_thread()) {
        end = call_callback(callbacks, invocation, event);
    } else {
        auto ended = std::make_shared<CallbackEnd>();
        // Made outside the co_await expression: GCC 12 destroys a temporary made inside one twice.
        auto on_pool = run_on_tool_pool([ended, callbacks, invocation, event] {
            *ended = call_callback(callbacks, invocation, event);
        });
        co_await std::move(on_pool);
        end = std::move(*ended);
    }
    const bool succeeded = end.status == HookExecutionStatus::Succeeded;
    HookExecutionAttempt made{
        HookExecutionReceipt::create({.invocation_id = invocation.invocation_id,
                                      .attempt = attempt,
                                      .status = end.status,
                                      .idempotency_key = invocation.invocation_id,
                                      .target_called = true,
                                      .confirmed = succeeded,
                                      .summary = succeeded ? "python hook completed" : end.error,
                                      .error = end.error})};
    co_return made;
}

HookExecutor python_hook_executor(Callbacks callbacks) {
    return [callbacks = std::move(callbacks)](const HookInvocation& invocation,
                                              const RuntimeEvent& event, std::uint32_t attempt,
                                              ToolExecutionContext /*context*/) {
        return run_python_hook(callbacks, invocation, event, attempt);
    };
}

// A target's contract gathers what all of its definitions ask: the union of their capabilities
// and the widest of their effects.
void add_to_contract(HookTargetContract& contract, const HookDefinitionData& data) {
    contract.required_capabilities.insert(data.required_capabilities.begin(),
                                          data.required_capabilities.end());
    contract.effect = std::max(contract.effect, data.effect);
}

void require_callbacks(const std::vector<HookDefinition>& definitions, const py::dict& callbacks) {
    for (const auto& definition : definitions) {
        const std::string& target = definition.data().target_id;
        const int found = PyDict_Contains(callbacks.ptr(), py::str(target).ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 0)
            throw std::invalid_argument("Missing Python Hook callback for target: " + target);
    }
}

}  // namespace

std::shared_ptr<HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions,
                                                      py::dict callbacks,
                                                      std::uint64_t timeout_ms) {
    if (timeout_ms == 0) throw std::invalid_argument("Hook timeout_ms must be positive");
    // Beyond this a count of milliseconds no longer fits the engine's signed duration.
    if (timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("Hook timeout_ms must be less than 2**63");
    require_callbacks(definitions, callbacks);

    auto owner = std::make_shared<PythonHookRuntimeOwner>();
    auto contracts = std::make_shared<ContractMap>();
    for (const auto& definition : definitions)
        add_to_contract((*contracts)[definition.data().target_id], definition.data());
    for (auto& [target_id, contract] : *contracts) {
        owner->targets.push_back(std::make_unique<PythonHookTarget>(target_id));
        contract.tool = owner->targets.back().get();
    }

    auto registry = std::make_shared<HookRegistry>(
        [contracts = std::shared_ptr<const ContractMap>(contracts)](
            std::string_view target_id) -> std::optional<HookTargetContract> {
            const auto found = contracts->find(target_id);
            if (found == contracts->end()) return std::nullopt;
            return found->second;
        },
        std::set<std::string>{});
    for (const auto& definition : definitions) registry->admit(definition);

    auto runner = std::make_shared<MandatoryHookRunner>(
        std::make_shared<InMemoryHookJournal>(), std::move(registry),
        python_hook_executor(hold_py(std::move(callbacks))), "hook-backend-runner");
    owner->runtime = std::make_shared<HookRuntime>(
        std::move(runner), std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)));
    HookRuntime* runtime = owner->runtime.get();
    return std::shared_ptr<HookRuntime>(std::move(owner), runtime);
}

}  // namespace brindlax::pybind
