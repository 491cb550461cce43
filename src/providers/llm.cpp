// The native provider message model: its enumerations, the twelve part classes, messages, the
// results of provider calls, the events of a call and the projection between chat messages and
// native messages, and the native archive.

#include "brindlax/pybind/init.hpp"
#include "llm_registrations.hpp"

namespace brindlax::pybind {

void init_llm(py::module_& module) {
    bind_model_enums(module);
    bind_parts(module);
    bind_image(module);
    bind_messages(module);
    bind_usage(module);
    bind_call_reports(module);
    bind_completions(module);
    bind_provider_outcome(module);
    bind_provider_events(module);
    bind_message_projection(module);
    bind_native_archive(module);
}

}  // namespace brindlax::pybind
