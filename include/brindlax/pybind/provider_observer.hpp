#pragma once

// Provider-event observers crossing between Python and the engine. Every property that holds an
// observer (a request's on_event, a run's on_provider_event) converts through these two.

#include <pybind11/pybind11.h>

#include "brindlax/provider_observer.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// None gives an empty observer. A callable gives an observer that calls it, under the GIL, with
// each event as a new ProviderEvent; a Python exception it raises leaves the observer as
// py::error_already_set. The callable is released under the GIL when the last copy of the
// observer goes, on any thread. Anything else raises TypeError "Object of type '<type>' is not
// an instance of 'function'". Call with the GIL held.
ProviderObserver provider_observer(const py::object& object);

// None for an empty observer; the very callable for an observer made by provider_observer; for
// any other observer, a new callable of one ProviderEvent that calls a copy of it with the GIL
// released. Call with the GIL held.
py::object provider_observer_to_python(const ProviderObserver& observer);

}  // namespace brindlax::pybind
