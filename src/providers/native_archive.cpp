// NativeArchiveLimits and NativeArchive: lists of native messages kept on disk (engine
// qarn/native_archive.hpp, docs/native-archive.md). The four operations that can fail return
// their failure as a ProviderError value instead of raising, and release the GIL around the
// engine's file work.

#include "qarn/native_archive.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"

namespace brindlax::pybind {
namespace {

using qarn::NativeArchive;
using qarn::NativeArchiveLimits;
using qarn::descriptor::ValidatedDescriptor;

// provision and open: one body, bound to each engine operation.
template <NativeArchive::Opened (*Operation)(std::string, std::string, std::string,
                                             ValidatedDescriptor, NativeArchiveLimits)>
NativeArchive::Opened open_archive(std::string directory, std::string independent_key_file,
                                   std::string owner_scope, const ValidatedDescriptor& descriptor,
                                   const NativeArchiveLimits& limits) {
    // Both copies are taken while the GIL is still held. The references point into objects owned
    // by Python, which another Python thread could change once no_gil releases the lock.
    ValidatedDescriptor descriptor_copy = descriptor;
    const NativeArchiveLimits limits_copy = limits;
    // From here until the function returns, the GIL stays released, so no Python object may be
    // touched after this line.
    GilReleasedForEngineCall no_gil;
    // directory, key file and owner scope are by-value strings already converted from Python, so
    // moving them needs no Python access.
    return Operation(std::move(directory), std::move(independent_key_file), std::move(owner_scope),
                     std::move(descriptor_copy), limits_copy);
}

// pybind11's conversions give save its own C++ copies of the message list and the binding string.
// Releasing the GIL around archive.save therefore leaves no Python object that it reads.
std::variant<std::string, qarn::Error> save(const NativeArchive& archive,
                                            const std::vector<qarn::Message>& messages,
                                            const std::string& binding) {
    GilReleasedForEngineCall no_gil;
    return archive.save(messages, binding);
}

// load follows the same pattern as save. On success the result converts to a list of
// ProviderMessage.
std::variant<std::vector<qarn::Message>, qarn::Error> load(const NativeArchive& archive,
                                                           const std::string& reference,
                                                           const std::string& binding) {
    GilReleasedForEngineCall no_gil;
    return archive.load(reference, binding);
}

// No constructor takes the limits as arguments. Python builds NativeArchiveLimits() and then sets
// any of its six read-write fields.
void bind_limits(py::module_& module) {
    py::class_<NativeArchiveLimits>(module, "NativeArchiveLimits")
        .def("__repr__", repr_showing({"max_bytes", "max_messages", "max_parts", "max_json_depth",
                                       "max_records", "max_store_bytes"}))
        .def(py::init<>())
        .def_readwrite("max_bytes", &NativeArchiveLimits::max_bytes)
        .def_readwrite("max_messages", &NativeArchiveLimits::max_messages)
        .def_readwrite("max_parts", &NativeArchiveLimits::max_parts)
        .def_readwrite("max_json_depth", &NativeArchiveLimits::max_json_depth)
        .def_readwrite("max_records", &NativeArchiveLimits::max_records)
        .def_readwrite("max_store_bytes", &NativeArchiveLimits::max_store_bytes);
}

// The limits defaults use arg_v with a text, so help() shows NativeArchiveLimits() for them.
// pybind11 converts that default when these definitions run, so NativeArchiveLimits must already
// be registered at that point.
void bind_archive(py::module_& module) {
    py::class_<NativeArchive, std::shared_ptr<NativeArchive>>(module, "NativeArchive")
        .def_static("provision", &open_archive<&NativeArchive::provision>, py::arg("directory"),
                    py::arg("independent_key_file"), py::arg("owner_scope"), py::arg("descriptor"),
                    py::arg_v("limits", NativeArchiveLimits{}, "NativeArchiveLimits()"))
        .def_static("open", &open_archive<&NativeArchive::open>, py::arg("directory"),
                    py::arg("independent_key_file"), py::arg("owner_scope"), py::arg("descriptor"),
                    py::arg_v("limits", NativeArchiveLimits{}, "NativeArchiveLimits()"))
        .def("save", &save, py::arg("messages"), py::arg("binding") = "")
        .def("load", &load, py::arg("reference"), py::arg("binding") = "")
        .def_property_readonly(
            "owner_scope",
            [](const NativeArchive& archive) { return std::string(archive.owner_scope()); })
        .def("matches_descriptor", &NativeArchive::matches_descriptor);
}

}  // namespace

void bind_native_archive(py::module_& module) {
    // bind_limits has to come first, for the defaults of provision and open in bind_archive.
    bind_limits(module);
    bind_archive(module);
}

}  // namespace brindlax::pybind
