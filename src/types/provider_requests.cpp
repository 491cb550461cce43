// ProviderRequest and PreparedProviderRequest. Neither can be built from Python: requests come
// from make_provider_request, prepared requests from a provider's prepare (or from turn
// assembly). A request is a value each Python object owns; a prepared request is a one-shot
// handle shared with whatever engine code holds it.

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brindlax/prepared_provider_request.hpp"
#include "brindlax/provider_request.hpp"
#include "brindlax/pybind/deadline.hpp"
#include "brindlax/pybind/prepared_handle.hpp"
#include "brindlax/pybind/provider_observer.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

// Attached as the docstring of the encoded_body property below.
constexpr const char* kEncodedBodyDoc =
    "Sensitive admitted wire body; not a portable replay authority.";

// No py::init is bound, so Python cannot build a ProviderRequest directly.
void bind_provider_request(py::module_& module) {
    py::class_<ProviderRequest>(module, "ProviderRequest")
        .def("__repr__",
             repr_showing({"mode", "messages", "timeout_ms", "retry", "observer_limits"}))
        .def_readwrite("mode", &ProviderRequest::mode)
        .def_property(
            "cancel_token", [](const ProviderRequest& request) { return request.cancel_token; },
            [](ProviderRequest& request, std::shared_ptr<graph::CancelToken> token) {
                request.cancel_token = std::move(token);
            })
        .def_readwrite("observer_limits", &ProviderRequest::observer_limits)
        .def_property(
            "messages",
            [](const ProviderRequest& request) {
                // The getter returns copies, so editing the returned list leaves the request
                // unchanged; assign the whole list to change it.
                return provider_request_messages(request).copies();
            },
            [](ProviderRequest& request, std::vector<qarn::Message> messages) {
                // The whole message list is replaced through the shared helper, not appended to.
                set_provider_request_messages(request, std::move(messages));
            })
        .def_property(
            "on_event",
            [](const ProviderRequest& request) {
                // Reads the stored observer back as a Python object through the shared converter.
                return provider_observer_to_python(request.observer);
            },
            [](ProviderRequest& request, const py::object& observer) {
                // The Python object is wrapped by provider_observer before it is stored as the
                // request's observer.
                request.observer = provider_observer(observer);
            })
        .def_property(
            "timeout_ms", [](const ProviderRequest& request) { return ms_until(request.deadline); },
            [](ProviderRequest& request, std::optional<std::int64_t> ms) {
                // The timeout is stored as an absolute deadline, not as the number given, and the
                // getter reports ms_until of that deadline; None clears the deadline.
                request.deadline = ms ? std::optional(deadline_after_ms(*ms)) : std::nullopt;
            })
        .def_property(
            "retry", [](const ProviderRequest& request) { return request.retry; },
            [](ProviderRequest& request, std::optional<qarn::runtime::RetryPolicy> retry) {
                // None clears the request's retry policy.
                request.retry = std::move(retry);
            });
}

// A reader of the request inside a handle; a consumed handle raises.
template <class Read>
auto held(Read read) {
    // Captures the reader by value and applies it to handle.get(), so every property built this
    // way checks the handle before reading.
    return [read](const PreparedHandle& handle) { return read(handle.get()); };
}

void bind_prepared_provider_request(py::module_& module) {
    using Prepared = PreparedProviderRequest;
    // Held by shared_ptr so Python and engine code share one handle; once taken, consumed reports
    // true and the held properties raise.
    py::class_<PreparedHandle, std::shared_ptr<PreparedHandle>>(module, "PreparedProviderRequest")
        .def_property_readonly("consumed", &PreparedHandle::consumed)
        .def_property_readonly(
            "valid",
            [](const PreparedHandle& handle) { return !handle.consumed() && handle.get().valid(); })
        .def_property_readonly("error", held([](const Prepared& p) { return p.error(); }))
        .def_property_readonly("family",
                               held([](const Prepared& p) { return std::string(p.family()); }))
        .def_property_readonly("model", held([](const Prepared& p) { return p.model(); }))
        .def_property_readonly("encoded_body",
                               held([](const Prepared& p) { return p.encoded_body(); }),
                               kEncodedBodyDoc)
        .def_property_readonly("mode", held([](const Prepared& p) { return p.mode(); }))
        .def_property_readonly("is_cancelled",
                               held([](const Prepared& p) { return p.is_cancelled(); }))
        .def_property_readonly("max_output_tokens",
                               held([](const Prepared& p) { return p.max_output_tokens(); }))
        .def_property_readonly("requires_native_custody",
                               held([](const Prepared& p) { return p.requires_native_custody(); }))
        .def_property_readonly("descriptor",
                               held([](const Prepared& p) { return p.admitted_descriptor(); }));
}

}  // namespace

// The plain request is registered before the prepared handle.
void bind_provider_requests(py::module_& module) {
    bind_provider_request(module);
    bind_prepared_provider_request(module);
}

}  // namespace brindlax::pybind
