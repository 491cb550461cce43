// Graph nodes written in Python (python_node.hpp): the engine node around a Python object, the
// conversion of what its run(input) returns, and the factories that make such nodes.

#include "brindlax/pybind/python_node.hpp"

#include <optional>
#include <string>
#include <utility>

#include "brindlax/caller_context.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/node_views.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"

namespace brindlax::pybind {
namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::GraphNode;
using graph::NodeInput;
using graph::NodeResult;
using graph::Send;

constexpr const char* kNotAResult =
    "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or "
    "None; got ";
constexpr const char* kNotAResultElement =
    "run(input) result list must contain ChannelWrite / Send / Command instances; got ";
constexpr const char* kSecondCommand =
    "run(input) returned multiple Command instances; only one is allowed per node.";
constexpr const char* kImplementation = "a Python graph node";
constexpr const char* kDictHint =
    ". A node writes channels with ChannelWrite objects: return [ChannelWrite(channel, value), "
    "...] in place of a dict of channel values.";
constexpr const char* kWhatANodeIs =
    " A graph node is an object with a run(input) method, for example an instance of a "
    "brindlax_engine.GraphNode subclass; a factory that has a plain function f makes one with "
    "a GraphNode subclass whose run(input) calls f(input).";

// Python's text for the type of `object`, e.g. "<class 'int'>".
std::string type_text(py::handle object) {
    return py::str(py::type::of(object)).cast<std::string>();
}

// A copy of `object` when it is an instance of the bound class T (a subclass included), else
// nothing. The class's record is found once: looking it up by the type's name on every call
// was a noticeable part of a node step.
template <class T>
std::optional<T> copy_if_instance(py::handle object) {
    static const py::detail::type_info* const bound = py::detail::get_type_info(typeid(T), true);
    py::detail::type_caster_generic caster(bound);
    if (!caster.load(object, /*convert=*/false)) return std::nullopt;
    return *static_cast<const T*>(caster.value);
}

// One element of a returned iterable, copied into `result`.
void add_result_element(NodeResult& result, py::handle element) {
    if (auto write = copy_if_instance<ChannelWrite>(element)) {
        result.writes.push_back(std::move(*write));
    } else if (auto send = copy_if_instance<Send>(element)) {
        result.sends.push_back(std::move(*send));
    } else if (auto command = copy_if_instance<Command>(element)) {
        if (result.command) throw py::type_error(kSecondCommand);
        result.command = std::move(*command);
    } else {
        throw py::type_error(kNotAResultElement + type_text(element));
    }
}

NodeResult result_of_elements(py::handle iterable) {
    PyObject* iterator = PyObject_GetIter(iterable.ptr());
    if (!iterator) {
        PyErr_Clear();
        throw py::type_error(kNotAResult + type_text(iterable));
    }
    NodeResult result;
    for (py::handle element : py::reinterpret_steal<py::iterator>(iterator))
        add_result_element(result, element);
    return result;
}

// A dict, a string or bytes iterate as keys or characters, whose refusal would name neither what
// was returned nor what a node may return.
void refuse_iterables_that_are_no_result(py::handle returned) {
    if (PyDict_Check(returned.ptr()))
        throw py::type_error(kNotAResult + type_text(returned) + kDictHint);
    if (PyUnicode_Check(returned.ptr()) || PyBytes_Check(returned.ptr()) ||
        PyByteArray_Check(returned.ptr()))
        throw py::type_error(kNotAResult + type_text(returned));
}

// What run(input) returned, as a NodeResult of copies; the first kind that matches decides.
// A list or tuple can be none of the bound kinds, so the usual answer skips their lookups.
NodeResult node_result_from(const py::object& returned) {
    if (returned.is_none()) return {};
    if (PyList_Check(returned.ptr()) || PyTuple_Check(returned.ptr()))
        return result_of_elements(returned);
    refuse_iterables_that_are_no_result(returned);
    if (auto result = copy_if_instance<NodeResult>(returned)) return std::move(*result);
    if (auto command = copy_if_instance<Command>(returned))
        return NodeResult{{}, std::move(*command), {}};
    if (auto send = copy_if_instance<Send>(returned))
        return NodeResult{{}, std::nullopt, graph::SendList{std::move(*send)}};
    if (auto write = copy_if_instance<ChannelWrite>(returned))
        return NodeResult{graph::ChannelWriteList{std::move(*write)}, std::nullopt, {}};
    return result_of_elements(returned);
}

// The brindlax_engine.NodeInterrupt class, or nothing when it cannot be found: then no Python
// error counts as an interrupt.
std::optional<py::object> node_interrupt_class() {
    try {
        return py::module_::import("brindlax_engine").attr("NodeInterrupt");
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

// The engine interrupt a Python error stands for, or nothing when it is no NodeInterrupt.
// An error raised while the reason or the value is read propagates instead.
std::optional<graph::NodeInterrupt> interrupt_from(py::error_already_set& error) {
    const std::optional<py::object> interrupt_class = node_interrupt_class();
    if (!interrupt_class || !error.matches(*interrupt_class)) return std::nullopt;
    const py::object exception = error.value();
    std::string reason;
    if (py::hasattr(exception, "reason")) reason = py::str(exception.attr("reason"));
    json value = nullptr;
    if (py::hasattr(exception, "value")) {
        const py::object given = exception.attr("value");
        if (!given.is_none()) value = python_to_json(given);
    }
    return graph::NodeInterrupt(std::move(reason), std::move(value));
}

// node.run(input), called as CPython calls a method: without a new "run" string to look up and
// a bound method object per call, which a profile of a chain of nodes showed on every step.
py::object call_run(const py::object& node, const py::object& input) {
    static PyObject* const run = PyUnicode_InternFromString("run");  // kept for the process
    if (!run) throw py::error_already_set();
    PyObject* arguments[] = {node.ptr(), input.ptr()};
    PyObject* result = PyObject_VectorcallMethod(run, arguments, 2, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Calls node.run(input) in Python with a NodeInput view that is detached when the call returns,
// and converts the result. An interrupt is thrown after the GIL is released.
NodeResult run_python_node(const py::object& node, const NodeInput& input) {
    CallerContextScope caller(input.ctx.caller_context);  // for the run's node on any thread
    std::optional<graph::NodeInterrupt> interrupt;
    NodeResult result = call_python(kImplementation, [&]() -> NodeResult {
        ViewScope views;
        try {
            return node_result_from(call_run(node, views.node_input(input)));
        } catch (py::error_already_set& error) {
            interrupt = interrupt_from(error);
            if (!interrupt) throw;
            return {};
        }
    });
    if (interrupt) throw *std::move(interrupt);
    return result;
}

// The engine's node around one Python node object. The same object serves every execution,
// from any engine thread; the GIL serialises its Python code.
class PyGraphNodeOwner : public GraphNode {
  public:
    // Call with the GIL held.
    explicit PyGraphNodeOwner(py::object node) : node_(hold_py(std::move(node))) {}

    asio::awaitable<NodeResult> execute(NodeInput input) override {
        co_return run_python_node(*node_, input);
    }

    std::string get_name() const override {
        return call_python(kImplementation, [&] {
            return returned_as<std::string>(node_->attr("get_name")(), "get_name",
                                            "str, bytes or bytearray");
        });
    }

  private:
    std::shared_ptr<py::object> node_;  // dropped under the GIL, from whichever thread
};

// Refuses what a factory made when it cannot run, while the graph compiles: at run time the
// missing method would only show as an AttributeError from inside the engine.
void check_is_node(const py::object& node, const std::string& name) {
    const py::object run = py::getattr(node, "run", py::none());
    if (PyCallable_Check(run.ptr())) return;
    const std::string made = python_type_name(node);
    throw py::type_error("The factory of node '" + name + "' returned an object of type '" + made +
                         "', which has no run(input) method." + kWhatANodeIs);
}

}  // namespace

std::unique_ptr<GraphNode> create_python_node(const py::object& factory, const std::string& name,
                                              const json& config, const graph::NodeContext& ctx) {
    return call_python("a Python node factory", [&]() -> std::unique_ptr<GraphNode> {
        // The factory gets a copy of the context: what it changes there does not reach the graph.
        py::object node = factory(py::str(name), json_to_python(config), py::cast(ctx));
        check_is_node(node, name);
        return std::make_unique<PyGraphNodeOwner>(std::move(node));
    });
}

void register_scoped_python_node(graph::GraphRegistry& registry, const std::string& type,
                                 py::function factory) {
    auto held = hold_py(std::move(factory));
    registry.register_type(
        type, [held](const std::string& name, const json& config, const graph::NodeContext& ctx) {
            return create_python_node(*held, name, config, ctx);
        });
}

}  // namespace brindlax::pybind
