// The small values Python graph nodes exchange with the engine: the context nodes are built
// with, channel writes (also from provider messages), sends, commands, stream modes and events.

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/channel_write.hpp"
#include "brindlax/graph/command.hpp"
#include "brindlax/graph/graph_event.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/graph/node_names.hpp"
#include "brindlax/graph/send.hpp"
#include "brindlax/graph/stream_mode.hpp"
#include "brindlax/pybind/direct_calls.hpp"
#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/instance_init.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/provider_ownership.hpp"
#include "brindlax/pybind/python_tools.hpp"
#include "brindlax/pybind/typed_objects.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "qarn/outcome.hpp"

namespace brindlax::pybind {
namespace {

using graph::ChannelWrite;
using graph::ChannelWriteList;
using graph::Command;
using graph::GraphEvent;
using graph::NodeContext;
using graph::Send;
using graph::StreamMode;

constexpr const char* kNodeContextDoc =
    "Dependency-injection container for graph nodes: provider, tools, model, system instructions, "
    "plus an extra_config dict for node-type-specific settings.";
constexpr const char* kChannelWriteDoc = "A write to a named state channel.";
constexpr const char* kModeDoc = "What a write means for the channel's current value.";
constexpr const char* kReduceDoc = "Feed the value through the channel's reducer. The default.";
constexpr const char* kOverwriteDoc =
    "Replace the channel's value outright, ignoring the reducer \u2014 the only way to shrink an "
    "accumulating channel such as messages.";
constexpr const char* kSendDoc =
    "Dynamic fan-out request. Returning Sends from run(input) dispatches the target node N times "
    "in parallel with distinct input dicts.";
constexpr const char* kCommandDoc =
    "Routing override: simultaneously update state and pick the next node, bypassing edge-based "
    "routing.";
constexpr const char* kStreamModeDoc =
    "Bitfield selecting which event types to emit during run_stream(). Combine with bitwise-or: "
    "StreamMode.EVENTS | StreamMode.TOKENS.";
constexpr const char* kGraphEventDoc =
    "An event emitted during run_stream(). The `type` field selects interpretation of `data`.";

// This text ends both refusals below, from native_tools and from set_context_attribute, so either
// mistake points to the same _pytools route.
constexpr const char* kPythonToolsWay =
    "Tools written in Python go into the context's _pytools list: ctx._pytools = [tool] "
    "(docs/nodes.md).";

// NodeContext(tools=...) keeps native tools only; a tool written in Python would fail pybind11's
// bare "incompatible constructor arguments", so it is refused with the way that works.
py::list native_tools(const py::iterable& tools) {
    // Builds a fresh list holding only the checked elements; the first bad element stops the whole
    // call, so no NodeContext is built, and an empty iterable yields an empty list.
    py::list native;
    for (py::handle tool : tools) {
        // None is checked before the type test, so it gets this ownership message (a ValueError in
        // Python) rather than a TypeError naming NoneType.
        if (tool.is_none()) throw std::invalid_argument("ToolSet cannot own a null Tool");
        if (!py::isinstance<Tool>(tool)) {
            throw py::type_error(
                "NodeContext(tools=...) takes native Tool objects only, such as "
                "an MCP client's get_tools(); got an object of type '" +
                python_type_name(tool) + "'. " + kPythonToolsWay);
        }
        native.append(tool);
    }
    return native;
}

// Backs the Python constructor: tools pass native_tools and are then wrapped by wrap_python_tools,
// which shares each native Tool with its Python object, and extra_config is turned into JSON once,
// here.
NodeContext make_node_context(py::object provider, const py::typing::Iterable<Tool>& tools,
                              std::string model, std::string instructions,
                              const py::object& extra_config) {
    NodeContext context;
    context.provider = own_python_provider(std::move(provider));
    context.tools = graph::ToolSet(wrap_python_tools(native_tools(tools)));
    context.model = std::move(model);
    context.instructions = std::move(instructions);
    context.extra_config = python_to_json(extra_config);
    return context;
}

// The tools cannot be set after construction: an attribute `tools` would sit in the instance
// dictionary, where compiling never looks, and the model would be offered none of them.
void set_context_attribute(py::handle context, const py::str& name, py::handle value) {
    // Only the name "tools" is refused; every other name goes through the generic path below,
    // which runs the setters of declared properties such as model and, through py::dynamic_attr,
    // stores undeclared names such as _pytools in the instance dictionary.
    if (name.equal(py::str("tools"))) {
        throw py::attribute_error(
            "NodeContext.tools cannot be assigned: the graph would never see these tools. Give "
            "native Tool objects as NodeContext(tools=[...]). " +
            std::string(kPythonToolsWay));
    }
    // A non-zero return means Python already holds the error, so raising error_already_set hands
    // that same error back to the caller.
    if (PyObject_GenericSetAttr(context.ptr(), name.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

void bind_node_context(py::module_& module) {
    // py::dynamic_attr gives each NodeContext an instance dictionary, which is where ctx._pytools
    // is kept.
    py::class_<NodeContext> cls(module, "NodeContext", py::dynamic_attr(), kNodeContextDoc);
    cls.def("__repr__", repr_showing({"model", "instructions"}));
    cls.def(py::init(&make_node_context), py::arg("provider") = py::none(),
            py::arg("tools") = py::list(), py::arg("model") = "", py::arg("instructions") = "",
            py::arg("extra_config") = py::dict())
        .def_property(
            "provider", [](const NodeContext& context) { return py::cast(context.provider); },
            [](NodeContext& context, py::object provider) {
                // Runs the same own_python_provider as the constructor, so a provider assigned
                // later is held the same way as one given at construction.
                context.provider = own_python_provider(std::move(provider));
            })
        .def_readwrite("model", &NodeContext::model)
        .def_readwrite("instructions", &NodeContext::instructions)
        .def("__setattr__", &set_context_attribute, py::arg("name"), py::arg("value"));
    // The JSON field gets its own accessor rather than def_readwrite, so Python reads and writes
    // plain values, not the JSON type.
    def_json_member(cls, "extra_config", &NodeContext::extra_config);
}

std::string channel_write_repr(const ChannelWrite& write) {
    // REDUCE is the default and is left out; a write to "messages" with OVERWRITE reads
    // "<ChannelWrite channel=messages mode=OVERWRITE>".
    const char* mode = write.mode == ChannelWrite::Mode::OVERWRITE ? " mode=OVERWRITE" : "";
    return "<ChannelWrite channel=" + write.channel + mode + ">";
}

// ChannelWrite(channel, value[, mode]) with the channel's name and, when given, a
// ChannelWrite.Mode: how nodes make their writes on every step. pybind11's constructor answers
// other calls.
bool init_channel_write(PyObject* self, PyObject* args) {
    // Returning false hands the call to pybind11's constructor, so any shape not taken here, such
    // as one argument, four arguments or a non-str channel, still gets pybind11's handling and
    // errors.
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count < 2 || count > 3 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) return false;
    auto mode = ChannelWrite::Mode::REDUCE;
    if (count == 3) {
        PyObject* given = PyTuple_GET_ITEM(args, 2);
        // The type must match exactly, so an int or any other object falls through to pybind11.
        if (Py_TYPE(given) != bound_record<ChannelWrite::Mode>()->type) return false;
        const auto* value = bound_value<ChannelWrite::Mode>(given);
        if (!value) return false;
        mode = *value;
    }
    // The size is kept so the channel name keeps its exact length, even with embedded NUL
    // characters.
    Py_ssize_t size = 0;
    const char* channel = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(args, 0), &size);
    if (!channel) {
        PyErr_Clear();  // text no UTF-8 can hold: pybind11's constructor refuses it as before
        return false;
    }
    // The value is converted only after every check has passed, so a call that falls back to
    // pybind11 has converted nothing.
    return make_value<ChannelWrite>(self, [&] {
        return ChannelWrite{std::string(channel, size), python_to_json(PyTuple_GET_ITEM(args, 1)),
                            mode};
    });
}

void bind_channel_write(py::module_& module) {
    py::class_<ChannelWrite, std::shared_ptr<ChannelWrite>> cls(module, "ChannelWrite",
                                                                kChannelWriteDoc);
    init_instances_without_lookup(cls);  // nodes make one or more on every step
    // Mode is nested in ChannelWrite, and export_values also puts REDUCE and OVERWRITE on
    // ChannelWrite itself; it has to be registered before the constructor below, whose default
    // mode=REDUCE pybind11 casts when the constructor is defined.
    py::enum_<ChannelWrite::Mode>(cls, "Mode", kModeDoc)
        .value("REDUCE", ChannelWrite::Mode::REDUCE, kReduceDoc)
        .value("OVERWRITE", ChannelWrite::Mode::OVERWRITE, kOverwriteDoc)
        .export_values();
    cls.def(py::init([](std::string channel, const py::object& value, ChannelWrite::Mode mode) {
                return ChannelWrite{std::move(channel), python_to_json(value), mode};
            }),
            py::arg("channel"), py::arg("value"), py::arg("mode") = ChannelWrite::Mode::REDUCE)
        .def_readwrite("channel", &ChannelWrite::channel)
        .def_readwrite("mode", &ChannelWrite::mode);
    def_json_member(cls, "value", &ChannelWrite::value);
    cls.def("__repr__", &channel_write_repr);
    // init_channel_write is tried first; when it returns false, the py::init constructor above
    // answers the call.
    def_direct_init<&init_channel_write>(cls);
}

// The messages of the outcome, shared with it: the write keeps the outcome alive, nothing is
// copied.
graph::SharedNativeMessages messages_of(const qarn::SharedOutcome& outcome) {
    // A null outcome is refused here, before the dereference below.
    if (!outcome) throw std::invalid_argument("Provider returned no owned outcome");
    // Aliasing shared_ptr: it points at the messages inside the outcome while owning the outcome
    // itself.
    return graph::SharedNativeMessages(outcome, &qarn::outcome_messages(*outcome));
}

void bind_provider_messages_write(py::module_& module) {
    // Two overloads share one name; pybind11 tries them in the order they are registered, so a
    // list of messages is tried before an outcome.
    module.def(
        "provider_messages_write",
        [](std::vector<qarn::Message> messages, ChannelWrite::Mode mode) {
            // The converted messages are moved into a shared vector of their own, so this write
            // owns them outright rather than sharing an outcome.
            return graph::provider_messages_write(
                std::make_shared<const std::vector<qarn::Message>>(std::move(messages)), mode);
        },
        py::arg("messages"), py::arg("mode") = ChannelWrite::Mode::REDUCE);
    module.def(
        "provider_messages_write",
        [](const qarn::SharedOutcome& outcome, ChannelWrite::Mode mode) {
            return graph::provider_messages_write(messages_of(outcome), mode);
        },
        py::arg("outcome"), py::arg("mode") = ChannelWrite::Mode::REDUCE);
}

void bind_send(py::module_& module) {
    py::class_<Send, std::shared_ptr<Send>> cls(module, "Send", kSendDoc);
    cls.def("__repr__", repr_showing({"target_node", "input"}));
    // input defaults to an empty dict and is converted to JSON once, when the Send is built.
    cls.def(py::init([](std::string target_node, const py::object& input) {
                return Send{std::move(target_node), python_to_json(input)};
            }),
            py::arg("target_node"), py::arg("input") = py::dict())
        .def_readwrite("target_node", &Send::target_node);
    def_json_member(cls, "input", &Send::input);
}

void bind_command(py::module_& module) {
    py::class_<Command>(module, "Command", kCommandDoc)
        .def("__repr__", repr_showing({"goto_node", "updates"}))
        .def(py::init([](std::string goto_node, const ChannelWriteList& updates) {
                 return Command{std::move(goto_node), updates};
             }),
             py::arg("goto_node"), py::arg_v("updates", ChannelWriteList(), "ChannelWriteList()"))
        .def_readwrite("goto_node", &Command::goto_node)
        .def_readwrite("updates", &Command::updates);
}

void bind_stream_mode(py::module_& module) {
    // py::arithmetic lets members be used as integers, and __or__ and __and__ are defined on
    // StreamMode itself with the engine's own | and & operators, so modes combine as in
    // StreamMode.EVENTS | StreamMode.TOKENS.
    py::enum_<StreamMode>(module, "StreamMode", py::arithmetic(), kStreamModeDoc)
        .value("EVENTS", StreamMode::EVENTS)
        .value("TOKENS", StreamMode::TOKENS)
        .value("VALUES", StreamMode::VALUES)
        .value("UPDATES", StreamMode::UPDATES)
        .value("DEBUG", StreamMode::DEBUG)
        .value("ALL", StreamMode::ALL)
        .def("__or__", [](StreamMode a, StreamMode b) { return a | b; })
        .def("__and__", [](StreamMode a, StreamMode b) { return a & b; });
}

void bind_graph_event(py::module_& module) {
    py::class_<GraphEvent> cls(module, "GraphEvent", kGraphEventDoc);
    cls.def("__repr__", repr_showing({"type", "node_name", "data"}));
    // Only a default constructor is bound: type, node_name and data are set one by one after
    // construction.
    cls.def(py::init<>())
        .def_readwrite("type", &GraphEvent::type)
        .def_readwrite("node_name", &GraphEvent::node_name);
    def_json_member<JsonValue>(cls, "data", &GraphEvent::data);
    // Type is nested in GraphEvent, so Python names it GraphEvent.Type.NODE_START and so on.
    py::enum_<GraphEvent::Type>(cls, "Type")
        .value("NODE_START", GraphEvent::Type::NODE_START)
        .value("NODE_END", GraphEvent::Type::NODE_END)
        .value("LLM_TOKEN", GraphEvent::Type::LLM_TOKEN)
        .value("CHANNEL_WRITE", GraphEvent::Type::CHANNEL_WRITE)
        .value("INTERRUPT", GraphEvent::Type::INTERRUPT)
        .value("ERROR", GraphEvent::Type::ERROR);
}

}  // namespace

// The order matters for one case at least: bind_provider_messages_write casts
// ChannelWrite.Mode.REDUCE as its default argument, so it must follow bind_channel_write, which
// registers Mode.
void init_node_types(py::module_& module) {
    bind_node_context(module);
    bind_channel_write(module);
    bind_provider_messages_write(module);
    bind_send(module);
    bind_command(module);
    bind_stream_mode(module);
    bind_graph_event(module);
    // The engine's start and end node names are exposed as module constants, so Python code can
    // name them without repeating their text.
    module.attr("START_NODE") = graph::START_NODE;
    module.attr("END_NODE") = graph::END_NODE;
}

}  // namespace brindlax::pybind
