// A2AClient: one agent's client. Network calls release the GIL, and Ctrl-C cuts them short and
// raises KeyboardInterrupt (brindlax/pybind/interruptible_wait.hpp); stream callbacks take the
// GIL back for each event, on whichever thread the client delivers events.

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "a2a_registrations.hpp"
#include "brindlax/a2a/client.hpp"
#include "brindlax/pybind/interruptible_wait.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"

namespace brindlax::pybind {

using namespace brindlax::a2a;

namespace {

constexpr const char* kClientDoc =
    "Thread-safe native A2A client; discovery and successful probes select the actual wire "
    "dialect.";
constexpr const char* kWireDialectDoc =
    "None until the first card-selected RPC or successful probe; forced discovery resets "
    "selection.";

void set_timeout(A2AClient& client, double seconds) {
    if (!std::isfinite(seconds) || seconds < -2147483648.0 || seconds > 2147483647.0) {
        throw py::value_error("seconds must fit the whole-second timeout range");
    }
    client.set_timeout(std::chrono::seconds(static_cast<std::int32_t>(seconds)));
}

// The engine's stream callback around a Python callable: each event reaches it as a new
// StreamEvent under the GIL; what it returns counts by its truth (None: go on). A Python
// exception it raises travels through the client to the caller as itself.
StreamCallback a2a_observer(py::function callable) {
    std::shared_ptr<py::object> held = hold_py(std::move(callable));
    return [held](const StreamEvent& event) -> bool {
        return call_python("an A2A stream callback", [&] {
            py::object result = (*held)(py::cast(StreamEvent(event)));
            return returned_as<bool>(result, "the stream callback", "a bool or None");
        });
    };
}

using Token = std::shared_ptr<graph::CancelToken>;

// Makes the network call `call(token)` with the GIL released, with a token of its own that
// Ctrl-C cancels.
template <class Call>
auto interruptible(Call call) {
    const auto token = std::make_shared<graph::CancelToken>();
    return call_interruptibly([&] { return call(token); }, cancelling(token));
}

AgentCard fetch_agent_card(A2AClient& client, bool force) {
    return interruptible([&](Token token) { return client.fetch_agent_card(force, token); });
}

Task send_text(A2AClient& client, const std::string& text, const std::string& task_id,
               const std::string& context_id) {
    return interruptible(
        [&](Token token) { return client.send_message_sync(text, task_id, context_id, token); });
}

// The params are copied under the GIL: another Python thread may change them while the
// client works.
Task send_params(A2AClient& client, const MessageSendParams& params) {
    const MessageSendParams copy = params;
    return interruptible([&](Token token) { return client.send_message_sync(copy, token); });
}

Task stream_text(A2AClient& client, const std::string& text, py::function on_event,
                 const std::string& task_id, const std::string& context_id) {
    StreamCallback callback = a2a_observer(std::move(on_event));
    return interruptible([&](Token token) {
        return client.send_message_stream(text, std::move(callback), task_id, context_id, token);
    });
}

Task stream_params(A2AClient& client, const MessageSendParams& params, py::function on_event) {
    const MessageSendParams copy = params;
    StreamCallback callback = a2a_observer(std::move(on_event));
    return interruptible(
        [&](Token token) { return client.send_message_stream(copy, std::move(callback), token); });
}

Task get_task(A2AClient& client, const std::string& task_id, int history_length) {
    return interruptible(
        [&](Token token) { return client.get_task(task_id, history_length, token); });
}

Task cancel_task(A2AClient& client, const std::string& task_id) {
    return interruptible([&](Token token) { return client.cancel_task(task_id, token); });
}

}  // namespace

void bind_a2a_client(py::module_& a2a) {
    py::class_<A2AClient, std::shared_ptr<A2AClient>>(a2a, "A2AClient", kClientDoc)
        .def(py::init<std::string>(), py::arg("base_url"))
        .def("set_timeout", &set_timeout, py::arg("seconds"))
        .def("wire_dialect", &A2AClient::wire_dialect, kWireDialectDoc)
        .def("set_authorization_header", &A2AClient::set_authorization_header,
             py::arg("authorization_header"))
        .def("fetch_agent_card", &fetch_agent_card, py::arg("force") = false)
        .def("send_message", &send_text, py::arg("text"), py::arg("task_id") = "",
             py::arg("context_id") = "")
        .def("send_message", &send_params, py::arg("params"))
        .def("send_message_stream", &stream_text, py::arg("text"), py::arg("on_event"),
             py::arg("task_id") = "", py::arg("context_id") = "")
        .def("send_message_stream", &stream_params, py::arg("params"), py::arg("on_event"))
        .def("get_task", &get_task, py::arg("task_id"), py::arg("history_length") = 0)
        .def("cancel_task", &cancel_task, py::arg("task_id"))
        .def_property_readonly("base_url", &A2AClient::base_url);
}

}  // namespace brindlax::pybind
