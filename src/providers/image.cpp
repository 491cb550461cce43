// ProviderImage: an inline image, checked when it is built and never changed afterwards.

#include "qarn/image.hpp"

#include <memory>
#include <string>

#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"

namespace brindlax::pybind {
namespace {

// Moves data into a shared immutable string and checks the whole image against
// kMaxInlineImageBytes before returning. An image that valid_image rejects raises ValueError, so
// Python never holds one.
qarn::Image make_provider_image(std::string mime, std::string data, qarn::ImageDetail detail) {
    qarn::Image image{std::move(mime), std::make_shared<const std::string>(std::move(data)),
                      detail};
    if (!qarn::valid_image(image, qarn::kMaxInlineImageBytes))
        throw py::value_error("Invalid inline provider image");
    return image;
}

py::object image_data(const qarn::Image& image) {
    // An image made in C++ can carry an empty data pointer, which reads as None. Otherwise the
    // bytes come back as a Python str.
    if (!image.data) return py::none();
    return py::str(*image.data);
}

}  // namespace

void bind_image(py::module_& module) {
    py::class_<qarn::Image>(module, "ProviderImage")
        .def("__repr__", repr_showing({"mime", "detail"}))
        .def(py::init(&make_provider_image), py::arg("mime"), py::arg("data"),
             py::arg("detail") = qarn::ImageDetail::Auto)
        .def_readonly("mime", &qarn::Image::mime)
        .def_readonly("detail", &qarn::Image::detail)
        .def_property_readonly("data", &image_data);
}

}  // namespace brindlax::pybind
