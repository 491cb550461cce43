// What a provider call reports besides its messages: how far the attempt got, the classified
// error of a failed call, why generation stopped and the raw wire events. Only the engine makes
// these records; Python reads them, nested records as views into their owner. Their JSON and
// retry-hint properties are added with the completion classes (completions.cpp).

#include <pybind11/stl.h>

#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"
#include "qarn/error.hpp"
#include "qarn/raw_wire.hpp"
#include "qarn/stop_reason.hpp"

namespace brindlax::pybind {

void bind_call_reports(py::module_& module) {
    using qarn::AttemptEvidence;
    py::class_<AttemptEvidence>(module, "ProviderAttemptEvidence")
        .def("__repr__", repr_showing({"attempts", "request_may_have_left", "response_head_seen",
                                       "prior_usage_unknown"}))
        .def_readonly("request_may_have_left", &AttemptEvidence::request_may_have_left)
        .def_readonly("request_body_bytes", &AttemptEvidence::request_body_bytes)
        .def_readonly("response_head_seen", &AttemptEvidence::response_head_seen)
        .def_readonly("transport_internal_resends", &AttemptEvidence::transport_internal_resends)
        .def_readonly("attempts", &AttemptEvidence::attempts)
        .def_readonly("prior_usage_unknown", &AttemptEvidence::prior_usage_unknown);
    py::class_<qarn::Error>(module, "ProviderError")
        .def("__repr__", repr_showing({"kind", "safe_message", "http_status"}))
        .def_readonly("kind", &qarn::Error::kind)
        .def_readonly("safe_message", &qarn::Error::safe_message)
        .def_readonly("retry_class", &qarn::Error::retry_class)
        .def_readonly("retry_safety", &qarn::Error::retry_safety)
        .def_readonly("http_status", &qarn::Error::http_status)
        .def_readonly("vendor_code", &qarn::Error::vendor_code)
        .def_readonly("attempt", &qarn::Error::attempt);
    py::class_<qarn::StopReason>(module, "ProviderStopReason")
        .def("__repr__", repr_showing({"kind", "raw"}))
        .def_readonly("kind", &qarn::StopReason::kind)
        .def_readonly("raw", &qarn::StopReason::raw)
        .def_readonly("sequence", &qarn::StopReason::sequence);
    py::class_<qarn::RawWire>(module, "ProviderRawWire")
        .def("__repr__", repr_showing({"type"}))
        .def_readonly("type", &qarn::RawWire::type);
}

}  // namespace brindlax::pybind
