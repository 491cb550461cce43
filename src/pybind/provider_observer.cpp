// Provider-event observers between Python and the engine. An observer set from Python holds the
// callable through a GIL-safe holder, so the engine may copy it freely and drop the last copy on
// any thread; reading it back gives the same callable. An observer the engine made reads back as
// a Python function that forwards to it.

#include "brindlax/pybind/provider_observer.hpp"

#include <memory>
#include <utility>

#include "brindlax/pybind/provider_event.hpp"
#include "brindlax/pybind/python_holder.hpp"

namespace brindlax::pybind {
namespace {

struct PythonObserver {
    std::shared_ptr<py::function> callable;

    // Runs on the engine thread of the provider call.
    void operator()(const qarn::StreamEvent& event) const {
        call_python("a provider-event observer", [&] {
            py::object event_object = py::cast(own_event(event));
            (*callable)(event_object);
        });
    }
};

py::object native_observer_wrapper(ProviderObserver observer) {
    return py::cpp_function([observer = std::move(observer)](const OwnedEvent& event) {
        const qarn::StreamEvent viewed = view_event(event);
        GilReleasedForEngineCall no_gil;
        observer(viewed);
    });
}

}  // namespace

ProviderObserver provider_observer(const py::object& object) {
    if (object.is_none()) return {};
    py::function callable(object);  // raises TypeError for an object that cannot be called
    return PythonObserver{own_python(std::move(callable))};
}

py::object provider_observer_to_python(const ProviderObserver& observer) {
    if (!observer) return py::none();
    if (const auto* python = observer.target<PythonObserver>()) return *python->callable;
    return native_observer_wrapper(observer);
}

}  // namespace brindlax::pybind
