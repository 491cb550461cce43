// How a provider call ended: a completion, or a failure with the partial completion of what
// arrived before it. Only the engine makes these records. Message and event lists read as new
// copies; nested records read as views that keep their owner alive.

#include <pybind11/stl.h>

#include <vector>

#include "brindlax/pybind/sdk_json.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"
#include "qarn/completion.hpp"
#include "qarn/error.hpp"
#include "qarn/failure.hpp"

namespace brindlax::pybind {
namespace {

using CompletionClass = py::class_<qarn::Completion>;
using PartialCompletionClass = py::class_<qarn::PartialCompletion>;

template <class Record>
std::vector<qarn::Message> copy_messages(const Record& record) {
    return record.messages;
}

template <class Record>
std::vector<qarn::RawWire> copy_raw_events(const Record& record) {
    return record.raw_events;
}

CompletionClass bind_completion(py::module_& module) {
    CompletionClass cls(module, "ProviderCompletion");
    cls.def("__repr__", repr_showing({"messages", "stop", "usage", "attempt"}));
    cls.def_property_readonly("messages", &copy_messages<qarn::Completion>)
        .def_readonly("stop", &qarn::Completion::stop)
        .def_readonly("usage", &qarn::Completion::usage)
        .def_readonly("attempt", &qarn::Completion::attempt)
        .def_property_readonly("raw_events", &copy_raw_events<qarn::Completion>);
    return cls;
}

PartialCompletionClass bind_partial_completion(py::module_& module) {
    PartialCompletionClass cls(module, "ProviderPartialCompletion");
    cls.def("__repr__", repr_showing({"messages", "usage", "stop"}));
    cls.def_property_readonly("messages", &copy_messages<qarn::PartialCompletion>)
        .def_readonly("usage", &qarn::PartialCompletion::usage)
        .def_readonly("stop", &qarn::PartialCompletion::stop)
        .def_property_readonly("raw_events", &copy_raw_events<qarn::PartialCompletion>);
    return cls;
}

void bind_failure(py::module_& module) {
    py::class_<qarn::Failure>(module, "ProviderFailure")
        .def("__repr__", repr_showing({"error", "partial"}))
        .def_readonly("error", &qarn::Failure::error)
        .def_readonly("partial", &qarn::Failure::partial);
}

// A class registered by an earlier step, to add properties to.
template <class Record>
py::class_<Record> registered_class(py::module_& module, const char* name) {
    return py::reinterpret_borrow<py::class_<Record>>(module.attr(name));
}

py::object retry_after_ms(const qarn::Error& error) {
    if (!error.retry_after_ms) return py::none();
    return py::int_(error.retry_after_ms->count());
}

}  // namespace

// The JSON documents and the retry hint come last, once every record class exists; their order
// is part of the fixed registration order.
void bind_completions(py::module_& module) {
    auto completion = bind_completion(module);
    auto partial = bind_partial_completion(module);
    bind_failure(module);

    auto stop_reason = registered_class<qarn::StopReason>(module, "ProviderStopReason");
    auto raw_wire = registered_class<qarn::RawWire>(module, "ProviderRawWire");
    def_sdk_json_readonly(stop_reason, "details", &qarn::StopReason::details);
    def_sdk_json_readonly(raw_wire, "payload", &qarn::RawWire::payload);
    def_sdk_json_readonly(completion, "wire_envelope", &qarn::Completion::wire_envelope);
    def_sdk_json_readonly(partial, "wire_envelope", &qarn::PartialCompletion::wire_envelope);
    registered_class<qarn::Error>(module, "ProviderError")
        .def_property_readonly("retry_after_ms", &retry_after_ms);
}

}  // namespace brindlax::pybind
