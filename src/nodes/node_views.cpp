// GraphState, RunContext and NodeInput: views of the engine values one node call hands Python.
// Every member first checks that the call is still running (EngineView::get), then copies what
// it reads out of the engine before it builds any Python object.

#include "brindlax/pybind/node_views.hpp"

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/pybind/deadline.hpp"
#include "brindlax/pybind/direct_calls.hpp"
#include "brindlax/pybind/instance_init.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/provider_observer.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "node_registrations.hpp"
#include "qarn/native_archive.hpp"

namespace brindlax::pybind {

const py::object& NodeInputView::state() const {
    const graph::NodeInput& input = get();  // raises once the call returned
    if (!state_) state_ = new_instance(GraphStateView(input.state, lifetime()));
    return state_;
}

namespace {

constexpr const char* kGraphStateDoc =
    "Read-only view of graph state during node execution. Nodes communicate state changes by "
    "returning ChannelWrite objects \u2014 do not look for setters here.";
constexpr const char* kRunContextDoc =
    "Per-run dispatch metadata threaded by the engine. New nodes read this from ``input.ctx`` "
    "inside their ``run(input)`` override. Read-only \u2014 the engine constructs and owns it.";
constexpr const char* kNodeInputDoc =
    "Per-call input bundle for ``run(input)``. Nodes override ``def run(self, input)`` and read "
    "``input.state`` / ``input.ctx`` / ``input.stream_cb``.";

constexpr const char* kGetDoc =
    "Read a channel's current value. Returns None for missing channels.";
constexpr const char* kGetMessagesDoc =
    "Convenience: parse the 'messages' channel as a list of ChatMessage objects.";
constexpr const char* kGetProviderMessagesDoc =
    "Full typed history with authentic native replay ownership.";
constexpr const char* kSerializeDoc =
    "Whole-state JSON snapshot (channels + global version). Mostly useful for debugging custom "
    "nodes.";
constexpr const char* kChannelNamesDoc =
    "List of all channel names declared by the graph definition.";
constexpr const char* kChannelVersionDoc =
    "Per-channel version counter (incremented on each write).";
constexpr const char* kGlobalVersionDoc =
    "Sum of all channel versions; useful for detecting any change since a given snapshot.";

constexpr const char* kCancelTokenDoc =
    "The active CancelToken for this run. Assign it to ``request.cancel_token`` before provider "
    "invocation.";
constexpr const char* kStepDoc =
    "Current super-step index, updated by the engine at the top of each super-step iteration.";
constexpr const char* kThreadIdDoc = "Mirrors ``RunConfig.thread_id``.";
constexpr const char* kRunIdDoc = "Durable Program run identity supplied through RunMetadata.";
constexpr const char* kTraceIdDoc = "Trace correlator supplied through RunMetadata.";
constexpr const char* kStreamModeDoc =
    "Mirrors ``RunConfig.stream_mode`` as the underlying flag bits.";
constexpr const char* kStoreDoc =
    "The engine's long-term Store, or None when none was installed with engine.set_store(). "
    "This is how a node body remembers something across conversations, e.g. "
    "``input.ctx.store.get([\"users\", uid], \"prefs\")``.";
constexpr const char* kResumeValueDoc =
    "The value passed to ``engine.resume(thread_id, value)``: the human's answer to a "
    "NodeInterrupt. None on a fresh run, so a node can tell that nobody has answered yet from an "
    "answer of no.";

constexpr const char* kStateDoc = "Read-only ``GraphState`` for this dispatch.";
constexpr const char* kCtxDoc = "``RunContext`` carrying cancel_token, step, thread_id, etc.";
constexpr const char* kStreamCbDoc =
    "Streaming sink \u2014 a callable that takes a GraphEvent, or None when the caller used a "
    "non-streaming ``run`` / ``run_async`` entry. Emit ``LLM_TOKEN`` events through this when "
    "non-null.";

// A read-only property of the run context: `read` takes the engine context and returns a copy
// of what it reads, which pybind11 then converts.
template <class Read>
void def_context_property(py::class_<RunContextView>& cls, const char* name, Read read,
                          const char* doc = nullptr) {
    cls.def_property_readonly(
        name, [read](const RunContextView& view) { return read(view.get()); }, doc);
}

// Typed object: Store is registered after this unit, so the conversion finds its class (a
// store written in Python: that very object) at call time.
py::object store(const RunContextView& view) {
    std::shared_ptr<graph::Store> shared = view.get().store;  // a copy, before Python runs
    return py::cast(std::move(shared));
}

py::object resume_value(const RunContextView& view) {
    const std::optional<json> value = view.get().resume_value;  // a copy, before Python runs
    return value ? json_to_python(*value) : py::none();
}

py::object provider_event_observer(const RunContextView& view) {
    const ProviderObserver observer = view.get().on_provider_event;  // a copy, before Python runs
    return provider_observer_to_python(observer);
}

// A full chunk's elements as one tuple, made once: a read then copies the chunk's references in
// one sweep, as building a list of converted values would.
PyObject* shared_chunk_to_python(const graph::ChannelChunk& chunk) {
    if (!chunk.converted) {
        py::tuple elements(chunk.elements.size());
        for (std::size_t i = 0; i < chunk.elements.size(); ++i)
            elements[i] =
                py::reinterpret_borrow<py::object>(shared_element_to_python(*chunk.elements[i]));
        chunk.converted = hold_py(std::move(elements));
    }
    return static_cast<const py::object*>(chunk.converted.get())->ptr();
}

// A new, empty list with room for `size` items, to be filled by append_new(). PyList_New(size)
// would zero the items first, which cost a tenth of a long read; this allocates them as list()
// does. It sets the fields of PyListObject, which CPython's headers declare for extensions.
py::list list_with_room_for(std::size_t size) {
    auto list = py::reinterpret_steal<py::list>(PyList_New(0));
    if (!list) throw py::error_already_set();
    if (size == 0) return list;
    auto* fields = reinterpret_cast<PyListObject*>(list.ptr());
    fields->ob_item = PyMem_New(PyObject*, size);
    if (!fields->ob_item) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    fields->allocated = static_cast<Py_ssize_t>(size);
    return list;
}

// Adds a new reference to `item` to a list of list_with_room_for. The list is whole after each
// item, so an error halfway leaves a list Python can free.
void append_new(const py::list& list, PyObject* item) {
    auto* fields = reinterpret_cast<PyListObject*>(list.ptr());
    fields->ob_item[Py_SIZE(fields)] = Py_NewRef(item);
    Py_SET_SIZE(fields, Py_SIZE(fields) + 1);
}

// The same for `count` items at once, with one update of the list's size.
void append_all_new(const py::list& list, PyObject* const* items, std::size_t count) {
    auto* fields = reinterpret_cast<PyListObject*>(list.ptr());
    PyObject** slot = fields->ob_item + Py_SIZE(fields);
    for (std::size_t i = 0; i < count; ++i) slot[i] = Py_NewRef(items[i]);
    Py_SET_SIZE(fields, Py_SIZE(fields) + static_cast<Py_ssize_t>(count));
}

// An array channel becomes a new list of its shared elements, so a read costs about what
// building a list of them costs and the reader may change the list itself; any other value is
// converted afresh.
py::object channel_value_to_python(const graph::ChannelValue& value) {
    if (!value.is_array()) return channel_value_to_new_python(value);
    py::list list = list_with_room_for(value.size());
    value.for_each_chunk([&](const graph::ChannelChunk& chunk, bool full) {
        if (full) {
            append_all_new(list, PySequence_Fast_ITEMS(shared_chunk_to_python(chunk)),
                           chunk.elements.size());
            return;
        }
        for (const auto& element : chunk.elements)
            append_new(list, shared_element_to_python(*element));
    });
    return list;
}

// state.get(channel) called with the channel's name alone, as nodes call it on every step;
// pybind11's binding answers other calls.
PyObject* get_channel(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    if (count != 1 || !PyUnicode_Check(args[0])) return nullptr;
    Py_ssize_t size = 0;
    const char* channel = PyUnicode_AsUTF8AndSize(args[0], &size);
    if (!channel) {
        PyErr_Clear();  // text no UTF-8 can hold: pybind11's binding refuses it as before
        return nullptr;
    }
    // Every view holds a value: Python cannot make one (refuse_instances_from_python).
    const graph::GraphState& state = bound_value<GraphStateView>(self)->get();
    return channel_value_to_python(state.value(std::string(channel, size))).release().ptr();
}

// input.state, read without pybind11's dispatch.
PyObject* node_input_state(PyObject* self) {
    return py::object(bound_value<NodeInputView>(self)->state()).release().ptr();
}

// The run's event function, copied into a callable that owns its copy.
py::object stream_sink(const graph::NodeInput& input) {
    if (!input.stream) return py::none();
    return py::cpp_function([emit = *input.stream](const graph::GraphEvent& event) { emit(event); },
                            py::arg("event"));
}

}  // namespace

void bind_graph_state(py::module_& module) {
    using View = GraphStateView;
    py::class_<View> cls(module, "GraphState", kGraphStateDoc);
    init_instances_without_lookup(cls);
    refuse_instances_from_python<View>();
    cls.def(
           "get",
           [](const View& view, const std::string& channel) {
               return channel_value_to_python(view.get().value(channel));
           },
           py::arg("channel"), kGetDoc)
        .def(
            "get_messages", [](const View& view) { return view.get().get_messages(); },
            kGetMessagesDoc)
        .def(
            "get_provider_messages",
            [](const View& view, const std::string& channel) {
                return view.get().get_provider_messages(channel);
            },
            py::arg("channel") = "messages", kGetProviderMessagesDoc)
        .def(
            "captured_provider_messages",
            [](const View& view, const std::string& channel) {
                return view.get().captured_provider_messages(channel);
            },
            py::arg("channel") = "messages")
        .def("provider_outcomes", [](const View& view) { return view.get().provider_outcomes(); })
        .def(
            "serialize", [](const View& view) { return serialized_state_to_python(view.get()); },
            kSerializeDoc)
        .def(
            "channel_names", [](const View& view) { return view.get().channel_names(); },
            kChannelNamesDoc)
        .def(
            "channel_version",
            [](const View& view, const std::string& channel) {
                return view.get().channel_version(channel);
            },
            py::arg("channel"), kChannelVersionDoc)
        .def(
            "global_version", [](const View& view) { return view.get().global_version(); },
            kGlobalVersionDoc);
    def_direct_method<&get_channel>(cls, "get");
}

void bind_run_context(py::module_& module) {
    using graph::RunContext;
    py::class_<RunContextView> cls(module, "RunContext", kRunContextDoc);
    init_instances_without_lookup(cls);
    refuse_instances_from_python<RunContextView>();
    def_context_property(
        cls, "cancel_token", [](const RunContext& context) { return context.cancel_token; },
        kCancelTokenDoc);
    def_context_property(
        cls, "step", [](const RunContext& context) { return context.step; }, kStepDoc);
    def_context_property(
        cls, "thread_id", [](const RunContext& context) { return context.thread_id; },
        kThreadIdDoc);
    def_context_property(
        cls, "run_id", [](const RunContext& context) { return context.run_id; }, kRunIdDoc);
    def_context_property(
        cls, "trace_id", [](const RunContext& context) { return context.trace_id; }, kTraceIdDoc);
    def_context_property(cls, "model_token_budget",
                         [](const RunContext& context) { return context.model_token_budget; });
    def_context_property(cls, "usage", [](const RunContext& context) { return context.usage; });
    def_context_property(cls, "provider_outcomes",
                         [](const RunContext& context) { return context.provider_outcomes; });
    def_context_property(cls, "provider_loop_history",
                         [](const RunContext& context) { return context.provider_loop_history; });
    def_context_property(cls, "native_history_archive",
                         [](const RunContext& context) { return context.native_history_archive; });
    cls.def_property_readonly("on_provider_event", &provider_event_observer);
    def_context_property(cls, "budget_cancel_token",
                         [](const RunContext& context) { return context.budget_cancel_token; });
    def_context_property(cls, "has_deadline",
                         [](const RunContext& context) { return context.deadline.has_value(); });
    def_context_property(cls, "deadline_remaining_ms",
                         [](const RunContext& context) { return ms_until(context.deadline); });
    def_context_property(
        cls, "stream_mode",
        [](const RunContext& context) { return static_cast<unsigned>(context.stream_mode); },
        kStreamModeDoc);
    cls.def_property_readonly("store", &store, kStoreDoc);
    cls.def_property_readonly("resume_value", &resume_value, kResumeValueDoc);
}

void bind_node_input(py::module_& module) {
    py::class_<NodeInputView> cls(module, "NodeInput", kNodeInputDoc);
    init_instances_without_lookup(cls);
    refuse_instances_from_python<NodeInputView>();
    cls.def_property_readonly(
           "ctx",
           [](const NodeInputView& view) {
               return RunContextView(view.get().ctx, view.lifetime());
           },
           kCtxDoc)
        .def_property_readonly(
            "stream_cb", [](const NodeInputView& view) { return stream_sink(view.get()); },
            kStreamCbDoc);
    def_direct_property<&node_input_state>(cls, "state", kStateDoc);
}

}  // namespace brindlax::pybind
