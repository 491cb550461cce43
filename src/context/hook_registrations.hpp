#pragma once

// The registration steps of init_hooks, in the files beside this one.

#include <cstdint>
#include <memory>
#include <vector>

#include "brindlax/hooks/hook_definition.hpp"
#include "brindlax/pybind/init.hpp"

namespace brindlax {
class HookRuntime;
}

namespace brindlax::pybind {

// HookPhase, HookDelivery, HookFailureMode, HookIdempotency, HookPredicateKind,
// RuntimeEventField, HookInputMapperKind, ToolEffectClass, then HookPredicate, HookInputMapper,
// HookDefinitionData and HookDefinition (hook_definitions.cpp).
void bind_hook_definitions(py::module_& module);

// The function behind create_hook_runtime (python_hook_runtime.cpp): a hook runtime whose targets
// are the Python callables of `callbacks`, keyed by target id. Call with the GIL held.
std::shared_ptr<HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions,
                                                      py::dict callbacks, std::uint64_t timeout_ms);

}  // namespace brindlax::pybind
