// ProviderOutcome: one provider call's outcome, shared with the engine and never changed. Every
// read builds new objects from the shared outcome; nothing is cached.

#include <pybind11/stl.h>

#include <variant>

#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"

namespace brindlax::pybind {
namespace {

// A new object owning a copy of the alternative Record of the outcome, or None.
template <class Record>
py::object copy_alternative(const ProviderOutcome& holder) {
    const auto* record = std::get_if<Record>(holder.outcome.get());
    if (!record) return py::none();
    return py::cast(Record(*record));
}

}  // namespace

void bind_provider_outcome(py::module_& module) {
    py::class_<ProviderOutcome>(module, "ProviderOutcome")
        .def("__repr__", repr_showing({"completion", "failure"}))
        .def_property_readonly("completion", &copy_alternative<qarn::Completion>)
        .def_property_readonly("failure", &copy_alternative<qarn::Failure>)
        .def_property_readonly(
            "messages",
            [](const ProviderOutcome& holder) { return qarn::outcome_messages(*holder.outcome); })
        .def_property_readonly(
            "usage",
            [](const ProviderOutcome& holder) { return qarn::outcome_usage(*holder.outcome); })
        .def_property_readonly("text", [](const ProviderOutcome& holder) {
            return qarn::outcome_text(*holder.outcome);
        });
}

}  // namespace brindlax::pybind
