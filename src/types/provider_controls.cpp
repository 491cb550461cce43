// The generation controls of one provider request and the small values they hold. Each Python
// object owns its record alone. Scalars, strings and enumerations are bound as fields over the
// engine member; option records and lists are copied in and out, so a value read back and changed
// must be assigned again to take effect. Only the response schema is checked beyond its type.

#include "brindlax/provider_controls.hpp"

#include <pybind11/stl.h>

#include <utility>

#include "brindlax/provider_mode.hpp"
#include "brindlax/pybind/sdk_json.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

// This message is passed to python_to_wire_document along with each new schema.
constexpr const char* kInvalidSchema = "Invalid response schema JSON";

void bind_provider_mode(py::module_& module) {
    py::enum_<ProviderMode>(module, "ProviderMode")
        .value("Collect", ProviderMode::Collect)
        .value("Stream", ProviderMode::Stream);
}

void bind_openrouter_routing(py::module_& module) {
    using qarn::OpenRouterRouting;
    // The fields are bound in place on a routing object's own record. Inside
    // ProviderControls.provider, though, the property hands out a copy, so p = controls.provider;
    // p.zdr = True; controls.provider = p is needed for the change to reach the controls.
    py::class_<OpenRouterRouting>(module, "OpenRouterRouting")
        .def("__repr__", repr_showing({"zdr", "allow_fallbacks", "require_parameters", "only",
                                       "order", "ignore", "data_collection"}))
        .def(py::init<>())
        .def_readwrite("zdr", &OpenRouterRouting::zdr)
        .def_readwrite("allow_fallbacks", &OpenRouterRouting::allow_fallbacks)
        .def_readwrite("require_parameters", &OpenRouterRouting::require_parameters)
        .def_readwrite("only", &OpenRouterRouting::only)
        .def_readwrite("order", &OpenRouterRouting::order)
        .def_readwrite("ignore", &OpenRouterRouting::ignore)
        .def_readwrite("data_collection", &OpenRouterRouting::data_collection);
}

// The schema is parsed once, under the wire limits, into a document that is never changed again:
// copies of the format share it, and a new schema replaces the pointer, not the document.
void bind_response_format(py::module_& module) {
    using qarn::ResponseFormat;
    // Kind is nested in the class, so Python writes ProviderResponseFormat.Kind.JsonSchema.
    py::class_<ResponseFormat> cls(module, "ProviderResponseFormat");
    cls.def("__repr__", repr_showing({"kind", "name", "description", "strict", "schema"}));
    // The enum is registered before the kind field so that field's signature can name it.
    py::enum_<ResponseFormat::Kind>(cls, "Kind")
        .value("JsonObject", ResponseFormat::Kind::JsonObject)
        .value("JsonSchema", ResponseFormat::Kind::JsonSchema);
    cls.def(py::init<>())
        .def_readwrite("kind", &ResponseFormat::kind)
        .def_readwrite("name", &ResponseFormat::name)
        .def_readwrite("description", &ResponseFormat::description)
        .def_readwrite("strict", &ResponseFormat::strict)
        .def_property(
            "schema",
            [](const ResponseFormat& format) { return sdk_json_to_python(format.schema); },
            [](ResponseFormat& format, const py::object& value) {
                // The assignment happens only after the parse returns, so a schema that fails to
                // parse leaves the old pointer in place. The getter converts the shared document
                // into a new Python value at each read.
                format.schema = python_to_wire_document(value, kInvalidSchema);
            });
}

using ControlsClass = py::class_<ProviderControls>;

// A member read as a new object holding a copy and written by copying the value given.
template <class Value>
void def_copied(ControlsClass& cls, const char* name, Value ProviderControls::*member) {
    // For a field whose type is a bound class, def_readwrite would hand out a reference_internal
    // view of the member. This getter instead returns by value, so pybind11 moves a copy into a
    // new Python object, and the setter takes its argument by value and moves it in.
    cls.def_property(
        name, [member](const ProviderControls& controls) { return controls.*member; },
        [member](ProviderControls& controls, Value value) { controls.*member = std::move(value); });
}

}  // namespace

// The values are registered before the controls, since OpenRouterRouting and
// ProviderResponseFormat are the types of the provider and response_format properties.
void bind_provider_control_values(py::module_& module) {
    bind_provider_mode(module);
    bind_openrouter_routing(module);
    bind_response_format(module);
}

// Registered in the order of the engine record, except that account_scope and system follow
// store.
void bind_provider_controls(py::module_& module) {
    using C = ProviderControls;
    // The repr list and the properties below name the same 35 members in the same order; a new
    // member must be added to both to appear in the repr.
    ControlsClass cls(module, "ProviderControls");
    cls.def("__repr__", repr_showing({"max_output_tokens",
                                      "max_tool_calls",
                                      "temperature",
                                      "top_p",
                                      "reasoning_effort",
                                      "reasoning_summary",
                                      "thinking_budget",
                                      "include_thoughts",
                                      "thinking_level",
                                      "thinking_summaries",
                                      "service_tier",
                                      "required_tool",
                                      "provider",
                                      "response_format",
                                      "store",
                                      "account_scope",
                                      "system",
                                      "chat_reasoning",
                                      "include_reasoning",
                                      "usage_include",
                                      "models",
                                      "previous_response_id",
                                      "previous_response_history",
                                      "parallel_tool_calls",
                                      "verbosity",
                                      "truncation",
                                      "responses_include",
                                      "thinking_mode",
                                      "output_effort",
                                      "cache_control",
                                      "messages_tool_choice",
                                      "gemini_history_mode",
                                      "gemini_thinking_level",
                                      "safety_settings",
                                      "gemini_tool_choice"}));
    // For these scalars, strings and enumerations, reads and writes go straight to the member of
    // this object's own record.
    cls.def(py::init<>())
        .def_readwrite("max_output_tokens", &C::max_output_tokens)
        .def_readwrite("max_tool_calls", &C::max_tool_calls)
        .def_readwrite("temperature", &C::temperature)
        .def_readwrite("top_p", &C::top_p)
        .def_readwrite("reasoning_effort", &C::reasoning_effort)
        .def_readwrite("reasoning_summary", &C::reasoning_summary)
        .def_readwrite("thinking_budget", &C::thinking_budget)
        .def_readwrite("include_thoughts", &C::include_thoughts)
        .def_readwrite("thinking_level", &C::thinking_level)
        .def_readwrite("thinking_summaries", &C::thinking_summaries)
        .def_readwrite("service_tier", &C::service_tier)
        .def_readwrite("required_tool", &C::required_tool);
    // Each read is a copy: controls.provider.zdr = True changes only a temporary, so read, change
    // and assign back.
    def_copied(cls, "provider", &C::provider);
    // A copied format shares its parsed schema document, so reading response_format does not copy
    // the schema itself. Setting f.strict on a read-back f has no effect until
    // controls.response_format = f.
    def_copied(cls, "response_format", &C::response_format);
    cls.def_readwrite("store", &C::store)
        .def_readwrite("account_scope", &C::account_scope)
        .def_readwrite("system", &C::system);
    def_copied(cls, "chat_reasoning", &C::chat_reasoning);
    cls.def_readwrite("include_reasoning", &C::include_reasoning)
        .def_readwrite("usage_include", &C::usage_include);
    // models comes out as a fresh copy, so controls.models.append(x) has no effect; assign the
    // whole value instead.
    def_copied(cls, "models", &C::models);
    cls.def_readwrite("previous_response_id", &C::previous_response_id);
    def_copied(cls, "previous_response_history", &C::previous_response_history);
    cls.def_readwrite("parallel_tool_calls", &C::parallel_tool_calls)
        .def_readwrite("verbosity", &C::verbosity)
        .def_readwrite("truncation", &C::truncation);
    def_copied(cls, "responses_include", &C::responses_include);
    cls.def_readwrite("thinking_mode", &C::thinking_mode)
        .def_readwrite("output_effort", &C::output_effort);
    // Like provider, each read of these option records gives a copy that must be assigned back to
    // take effect.
    def_copied(cls, "cache_control", &C::cache_control);
    def_copied(cls, "messages_tool_choice", &C::messages_tool_choice);
    cls.def_readwrite("gemini_history_mode", &C::gemini_history_mode)
        .def_readwrite("gemini_thinking_level", &C::gemini_thinking_level);
    def_copied(cls, "safety_settings", &C::safety_settings);
    def_copied(cls, "gemini_tool_choice", &C::gemini_tool_choice);
}

}  // namespace brindlax::pybind
