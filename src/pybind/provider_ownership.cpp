#include "brindlax/pybind/provider_ownership.hpp"

#include <utility>

#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"

namespace brindlax::pybind {
namespace {

// Held by the control block of the pointer own_python_provider returns; its fields are dropped
// in reverse order, the Python object first, under the GIL.
struct PythonProviderLease {
    std::shared_ptr<Provider> native;
    py::object python;
};

}  // namespace

std::shared_ptr<Provider> own_python_provider(py::object provider) {
    if (provider.is_none()) return nullptr;
    auto native = given_as<std::shared_ptr<Provider>>(provider, "provider", "a Provider or None");
    if (!native) throw py::type_error("Provider must own a native provider");
    Provider* target = native.get();
    auto lease = own_python(PythonProviderLease{std::move(native), std::move(provider)});
    return std::shared_ptr<Provider>(std::move(lease), target);
}

}  // namespace brindlax::pybind
