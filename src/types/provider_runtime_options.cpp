// The options a provider runtime runs with: plain records Python fills by property. Nested
// records and the HTTP version read as views into their owner; setters copy a whole value in.
// The API key is a secret: no text this file produces, error or otherwise, quotes it.

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "policy_views.hpp"
#include "qarn/runtime/options.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

namespace runtime = qarn::runtime;
namespace transport = qarn::transport;

using std::chrono::milliseconds;
using std::chrono::seconds;

// This text must match the typed constructor's argument names and defaults below; it is the whole
// message Python sees when no typed overload fits.
constexpr const char* kOptionsSignature =
    "ProviderRuntimeOptions(): incompatible constructor arguments. The constructor takes "
    "(api_key: str = '', default_timeout_ms: int = 30000, ca_file: str = '', workers: int = 2)";

// Refuses a call that matched no typed constructor. pybind11's own message would quote every
// argument, the API key among them.
runtime::Options refuse_constructor_arguments(const py::args&, const py::kwargs&) {
    // pybind11 tries constructors in the order they are registered, so this catch-all runs only
    // after make_options failed to convert the arguments; for example workers=-1 cannot become an
    // unsigned integer and ends here with this fixed text, not a message listing the key.
    throw py::type_error(kOptionsSignature);
}

// Starts from the built-in runtime policy and then sets the four given fields; the default timeout
// of 30000 becomes 30000 ms.
runtime::Options make_options(std::string api_key, std::int64_t default_timeout_ms,
                              std::string ca_file, std::uint64_t workers) {
    // Every field not set below keeps the value Options gives it when built from the built-in
    // policy.
    runtime::Options options(qarn::configuration::builtin_runtime_policy());
    options.api_key = std::move(api_key);
    options.default_timeout = milliseconds(default_timeout_ms);
    options.ca_file = std::move(ca_file);
    options.workers = workers;
    return options;
}

// Decodes the stored key like any string member, but a UnicodeDecodeError keeps only the bytes
// that failed to decode: its repr would otherwise carry the whole key.
py::str api_key_text(const runtime::Options& options) {
    // Copying this string would be needless; it is only read while decoding.
    const std::string& key = options.api_key;
    PyObject* text = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
    // On success the new reference is stolen into the py::str, so no extra reference is left
    // behind.
    if (text != nullptr) {
        return py::reinterpret_steal<py::str>(text);
    }
    // Constructing error_already_set fetches the pending UnicodeDecodeError, so its start, end and
    // reason can be read before a new error is raised.
    py::error_already_set error;
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    PyUnicodeDecodeError_GetStart(error.value().ptr(), &start);
    PyUnicodeDecodeError_GetEnd(error.value().ptr(), &end);
    const std::string reason = py::str(error.value().attr("reason"));
    // Every byte is masked first; for a 6-byte key failing at byte 3, start is 3, end is 4, and
    // the result is "***" plus that one original byte plus "**".
    std::string redacted(key.size(), '*');
    // Only the failing range is copied back from the key.
    redacted.replace(start, end - start, key, start, end - start);
    PyObject* redacted_error = PyUnicodeDecodeError_Create("utf-8", redacted.data(),
                                                           static_cast<Py_ssize_t>(redacted.size()),
                                                           start, end, reason.c_str());
    // If creating the redacted error fails, the error from that failure stays pending and is the
    // one thrown.
    if (redacted_error != nullptr) {
        PyErr_SetObject(PyExc_UnicodeDecodeError, redacted_error);
        Py_DECREF(redacted_error);
    }
    // Throws whichever error is now set: the redacted decode error, or the failure from building
    // it.
    throw py::error_already_set();
}

// A host-name resolver written in Python, called on the transport's resolver threads.
transport::HostResolver python_host_resolver(py::function resolve) {
    // hold_py keeps the Python function alive inside the resolver, which may outlive the caller.
    return [held = hold_py(std::move(resolve))](const std::string& host) {
        // The label names the source in errors; a result that is not a list of str, bytes or
        // bytearray is reported against "resolve".
        return call_python("a Python host resolver", [&] {
            return returned_as<std::vector<std::string>>((*held)(host), "resolve",
                                                         "a list of str, bytes or bytearray");
        });
    };
}

// Reads back as a new callable, None when there is no resolver.
py::object resolver_to_python(const transport::TransportOptions& options) {
    // An empty resolver reads back as None.
    if (!options.resolve) return py::none();
    // The stored resolver is wrapped in a new callable on each read, so it is not the object that
    // was assigned and two reads give different objects.
    return py::cpp_function(options.resolve);
}

void set_resolver(transport::TransportOptions& options, std::optional<py::function> resolve) {
    // Assigning None stores an empty HostResolver, which reads back as None.
    options.resolve =
        resolve ? python_host_resolver(std::move(*resolve)) : transport::HostResolver{};
}

// All five transport HTTP modes are exposed by name.
void register_http_version(py::module_& module) {
    py::enum_<transport::HttpVersion>(module, "ProviderHttpVersion")
        .value("Auto", transport::HttpVersion::Auto)
        .value("Http1_1", transport::HttpVersion::Http1_1)
        .value("Http2PriorKnowledge", transport::HttpVersion::Http2PriorKnowledge)
        .value("Http3Preferred", transport::HttpVersion::Http3Preferred)
        .value("Http3Only", transport::HttpVersion::Http3Only);
}

void register_runtime_options(py::module_& module) {
    using runtime::Options;
    // The repr list leaves out api_key, so printing the options never shows the secret.
    py::class_<Options>(module, "ProviderRuntimeOptions")
        .def("__repr__", repr_showing({"ca_file", "workers", "http_version", "limits", "transport",
                                       "retry_tokens", "retry_tokens_per_second",
                                       "default_timeout_ms", "slow_callback_threshold_ms"}))
        .def(py::init(&make_options), py::arg("api_key") = "",
             py::arg("default_timeout_ms") = 30000, py::arg("ca_file") = "", py::arg("workers") = 2)
        .def(py::init(&refuse_constructor_arguments))
        .def_property("api_key", &api_key_text,
                      [](Options& options, std::string key) { options.api_key = std::move(key); })
        .def_readwrite("ca_file", &Options::ca_file)
        .def_readwrite("workers", &Options::workers)
        .def_readwrite("http_version", &Options::http_version)
        .def_readwrite("limits", &Options::limits)
        .def_readwrite("transport", &Options::transport)
        .def_readwrite("retry_tokens", &Options::retry_tokens)
        .def_readwrite("retry_tokens_per_second", &Options::retry_tokens_per_second)
        .def_property(
            "default_timeout_ms",
            [](const Options& options) { return options.default_timeout.count(); },
            [](Options& options, std::int64_t ms) { options.default_timeout = milliseconds(ms); })
        .def_property(
            "policy", [](const Options& options) { return RuntimePolicyView{options.policy}; },
            [](Options& options, const RuntimePolicyView& view) { options.policy = view.policy; })
        .def_property(
            "slow_callback_threshold_ms",
            [](const Options& options) { return options.slow_callback_threshold.count(); },
            [](Options& options, std::int64_t ms) {
                // Stored as given; a negative or zero value is not checked here.
                options.slow_callback_threshold = milliseconds(ms);
            });
}

void register_transport_options(py::module_& module) {
    using transport::TransportOptions;
    // Can be built empty and filled field by field; resolve and dns_ttl_seconds go through
    // converters, the rest are direct fields.
    py::class_<TransportOptions>(module, "ProviderTransportOptions")
        .def("__repr__", repr_showing({"io_threads", "max_host_connections", "max_head_bytes",
                                       "resolver_threads", "resolve", "dns_ttl_seconds"}))
        .def(py::init<>())
        .def_readwrite("io_threads", &TransportOptions::io_threads)
        .def_readwrite("max_host_connections", &TransportOptions::max_host_connections)
        .def_readwrite("max_head_bytes", &TransportOptions::max_head_bytes)
        .def_readwrite("resolver_threads", &TransportOptions::resolver_threads)
        .def_property("resolve", &resolver_to_python, &set_resolver)
        .def_property(
            "dns_ttl_seconds",
            [](const TransportOptions& options) { return options.dns_ttl.count(); },
            [](TransportOptions& options, std::int64_t ttl) { options.dns_ttl = seconds(ttl); });
}

void register_limits(py::module_& module) {
    using transport::SseLimits;
    // The SSE limits are exposed as plain readable and writable fields.
    py::class_<SseLimits>(module, "ProviderSseLimits")
        .def("__repr__", repr_showing({"max_line_bytes", "max_event_bytes", "max_total_bytes"}))
        .def(py::init<>())
        .def_readwrite("max_line_bytes", &SseLimits::max_line_bytes)
        .def_readwrite("max_event_bytes", &SseLimits::max_event_bytes)
        .def_readwrite("max_total_bytes", &SseLimits::max_total_bytes);

    using qarn::SemanticLimits;
    // The semantic limits are exposed as plain readable and writable fields.
    py::class_<SemanticLimits>(module, "ProviderSemanticLimits")
        .def("__repr__",
             repr_showing({"max_parts", "max_content_bytes", "max_tool_bytes", "max_json_depth"}))
        .def(py::init<>())
        .def_readwrite("max_parts", &SemanticLimits::max_parts)
        .def_readwrite("max_content_bytes", &SemanticLimits::max_content_bytes)
        .def_readwrite("max_tool_bytes", &SemanticLimits::max_tool_bytes)
        .def_readwrite("max_json_depth", &SemanticLimits::max_json_depth);

    using runtime::Limits;
    // semantic and sse hold the two limit records above; assigning either copies a whole record
    // into this one.
    py::class_<Limits>(module, "ProviderRuntimeLimits")
        .def("__repr__", repr_showing({"max_operations", "queued_body_chunks", "queued_body_bytes",
                                       "max_response_bytes", "max_error_bytes", "semantic", "sse"}))
        .def(py::init<>())
        .def_readwrite("max_operations", &Limits::max_operations)
        .def_readwrite("queued_body_chunks", &Limits::queued_body_chunks)
        .def_readwrite("queued_body_bytes", &Limits::queued_body_bytes)
        .def_readwrite("max_response_bytes", &Limits::max_response_bytes)
        .def_readwrite("max_error_bytes", &Limits::max_error_bytes)
        .def_readwrite("semantic", &Limits::semantic)
        .def_readwrite("sse", &Limits::sse);
}

}  // namespace

// The HTTP version enum is registered before the options class that has an http_version field.
void bind_provider_runtime_options(py::module_& module) {
    register_http_version(module);
    register_runtime_options(module);
    register_transport_options(module);
    register_limits(module);
}

}  // namespace brindlax::pybind
