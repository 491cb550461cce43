// hook_journal(runtime) lists the runtime's journal and hook_target(runtime, target_id) describes
// one target's contract, so the tests can see what a run's hooks did and how create_hook_runtime
// bound their targets.

#include "hook_probe.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "brindlax/hooks/hook_runtime.hpp"
#include "brindlax/pybind/json_conversion.hpp"

namespace py = pybind11;

namespace {

using brindlax::HookExecutionReceipt;
using brindlax::HookJournalEntry;
using brindlax::HookRuntime;

// Copies one receipt's fields into a dict, with the status given as its name rather than as the
// enum, so the tests compare plain strings.
py::dict receipt_dict(const HookExecutionReceipt& receipt) {
    const auto& data = receipt.data();
    py::dict result;
    result["attempt"] = data.attempt;
    result["status"] = std::string(brindlax::hook_execution_status_name(data.status));
    result["idempotency_key"] = data.idempotency_key;
    result["target_called"] = data.target_called;
    result["confirmed"] = data.confirmed;
    result["summary"] = data.summary;
    result["error"] = data.error;
    return result;
}

// One journal entry as a dict: the invocation's identifiers and phase name, its input converted to
// Python objects (or None when the invocation carries no input), the entry's overall status, and
// its receipts in the order the entry keeps them.
py::dict entry_dict(const HookJournalEntry& entry) {
    py::dict result;
    result["invocation_id"] = entry.invocation.invocation_id;
    result["definition_id"] = entry.invocation.definition_id;
    result["target_id"] = entry.invocation.target_id;
    result["phase"] = std::string(brindlax::hook_phase_name(entry.invocation.phase));
    const auto& input = entry.invocation.input;
    result["input"] = input ? brindlax::pybind::json_to_python(*input) : py::none();
    result["status"] = std::string(brindlax::hook_execution_status_name(entry.status));
    py::list receipts;
    for (const auto& receipt : entry.receipts) receipts.append(receipt_dict(receipt));
    result["receipts"] = receipts;
    return result;
}

// Reads only an InMemoryHookJournal. Any other journal raises std::invalid_argument, which
// pybind11 turns into a Python ValueError, instead of returning an empty list that would look like
// a run with no hooks.
py::list hook_journal(const std::shared_ptr<HookRuntime>& runtime) {
    const auto* journal =
        dynamic_cast<const brindlax::InMemoryHookJournal*>(&runtime->runner().journal());
    if (!journal) throw std::invalid_argument("the runtime's journal is not kept in memory");
    py::list entries;
    for (const auto& entry : journal->entries()) entries.append(entry_dict(entry));
    return entries;
}

// An unregistered target_id gives None. Otherwise the tool is really executed once, with an empty
// JSON object. A normal return leaves execute_error None. A std::logic_error, or any subclass such
// as std::invalid_argument, is kept as its message. Any other exception reaches Python. The tool's
// return value is discarded.
py::object hook_target(const std::shared_ptr<HookRuntime>& runtime, const std::string& target_id) {
    const auto contract = runtime->runner().registry().contract(target_id);
    if (!contract) return py::none();
    py::dict result;
    result["name"] = contract->tool->get_name();
    result["definition"] = py::cast(contract->tool->get_definition());
    result["capabilities"] = contract->required_capabilities;
    result["effect"] = py::cast(contract->effect);
    try {
        contract->tool->execute(brindlax::json::object());
        result["execute_error"] = py::none();
    } catch (const std::logic_error& error) {
        result["execute_error"] = std::string(error.what());
    }
    return result;
}

}  // namespace

void def_hook_probe(py::module_& module) {
    module.def("hook_journal", &hook_journal, py::arg("runtime"));
    module.def("hook_target", &hook_target, py::arg("runtime"), py::arg("target_id"));
}
