// ContextBudgetBlocked: a provider turn whose required context exceeds its token budget. A
// process-wide translator raises it with the engine's text as its only argument; its base is
// Exception, so a handler for RuntimeError does not catch it.

#include "brindlax/context/context_budget_blocked.hpp"

#include "context_registrations.hpp"

namespace brindlax::pybind {

void bind_context_budget_blocked(py::module_& module) {
    py::register_exception<ContextBudgetBlocked>(module, "ContextBudgetBlocked", PyExc_Exception);
}

}  // namespace brindlax::pybind
