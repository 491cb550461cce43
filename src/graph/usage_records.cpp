// The records a run shares with its host while it goes on: UsageAccumulator, ProviderOutcomes and
// ProviderLoopHistory (shared with the engine), and the values their snapshots give,
// ProviderBudgetAuthority and ProviderLoopEntry. Each shared record guards itself; a snapshot
// copies under its lock and converts to Python after releasing it, and nothing here releases the
// GIL: the locks are never held while Python runs.

#include <pybind11/stl.h>

#include <memory>

#include "brindlax/graph/provider_records.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "brindlax/usage_accumulator.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::ProviderLoopHistory;
using graph::ProviderOutcomes;
using Authority = UsageAccumulator::AuthoritySnapshot;

constexpr const char* kUsageAccumulatorDoc =
    "Nullable provider reports, separate from conservative budget reservations.";

void bind_provider_budget_authority(py::module_& module) {
    py::class_<Authority>(module, "ProviderBudgetAuthority")
        .def_readonly("charged", &Authority::charged)
        .def_readonly("reserved", &Authority::reserved)
        .def_readonly("provider_effects", &Authority::provider_effects)
        .def_readonly("reports", &Authority::reports)
        .def_readonly("has_report", &Authority::has_report);
}

void bind_usage_accumulator(py::module_& module) {
    py::class_<UsageAccumulator, std::shared_ptr<UsageAccumulator>>(module, "UsageAccumulator",
                                                                    kUsageAccumulatorDoc)
        .def(py::init<>())
        .def("add", &UsageAccumulator::add, py::arg("usage"))
        .def("observe", &UsageAccumulator::observe, py::arg("usage"))
        .def("snapshot", &UsageAccumulator::snapshot)
        .def("authority_snapshot", &UsageAccumulator::authority_snapshot)
        .def_property_readonly("total_tokens_wide", &UsageAccumulator::total_tokens_wide);
}

void bind_provider_outcomes(py::module_& module) {
    py::class_<ProviderOutcomes, std::shared_ptr<ProviderOutcomes>>(module, "ProviderOutcomes")
        .def(py::init<>())
        .def("snapshot", &ProviderOutcomes::snapshot);
}

void bind_provider_loop_history(py::module_& module) {
    using Entry = ProviderLoopHistory::Entry;
    py::class_<Entry>(module, "ProviderLoopEntry")
        .def("__repr__", repr_showing({"messages", "turns", "client_calls_ready"}))
        .def_property_readonly("messages", [](const Entry& entry) { return entry.messages; })
        .def_readonly("turns", &Entry::turns)
        .def_readonly("client_calls_ready", &Entry::client_calls_ready);
    py::class_<ProviderLoopHistory, std::shared_ptr<ProviderLoopHistory>>(module,
                                                                          "ProviderLoopHistory")
        .def(py::init<>())
        .def("snapshot", &ProviderLoopHistory::snapshot);
}

}  // namespace

void bind_usage_records(py::module_& module) {
    bind_provider_budget_authority(module);
    bind_usage_accumulator(module);
    bind_provider_outcomes(module);
    bind_provider_loop_history(module);
}

}  // namespace brindlax::pybind
