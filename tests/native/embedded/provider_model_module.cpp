// The embedded module "provider_model": the native provider message model, the provider
// outcome exceptions and the provider runtime options, registered by their real registration
// functions, for the tests that build engine values in C++ and look at them from Python.

#include <pybind11/embed.h>

#include "brindlax/pybind/init.hpp"
#include "types/registrations.hpp"

PYBIND11_EMBEDDED_MODULE(provider_model, module) {
    brindlax::pybind::init_llm(module);
    brindlax::pybind::bind_provider_exceptions(module);
    brindlax::pybind::bind_provider_runtime_options(module);
}
