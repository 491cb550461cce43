/*
 * Tests run_metadata_from_python against an embedded run_settings module. An instance of a Python
 * subclass of RunMetadata is copied into a native value, budget token included. Later changes to
 * the Python object do not reach that copy, and any other object is refused with a cast error
 * naming its type.
 */
#include "graph/run_metadata.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <memory>
#include <string>

#include "graph/registrations.hpp"

namespace py = pybind11;
using brindlax::pybind::run_metadata_from_python;

// RunMetadata, and the class of its budget token, which the module's node unit registers.
PYBIND11_EMBEDDED_MODULE(run_settings, module) {
    using brindlax::graph::CancelToken;
    brindlax::pybind::bind_run_settings(module);
    // CancelToken is held by shared_ptr, so the token in the copy can be compared by pointer with
    // the one the script created.
    py::class_<CancelToken, std::shared_ptr<CancelToken>>(module, "CancelToken").def(py::init<>());
}

TEST(RunMetadataFromPython, CopiesAnInstanceOfAPythonSubclass) {
    py::dict scope;
    py::exec(R"py(
from run_settings import CancelToken, RunMetadata
class Metadata(RunMetadata):
    pass
token = CancelToken()
metadata = Metadata(60000, "trace", "run", "scope", token)
)py",
             scope);
    py::object metadata = scope["metadata"];
    const auto token = scope["token"].cast<std::shared_ptr<brindlax::graph::CancelToken>>();

    const auto copy = run_metadata_from_python(metadata);
    const auto& original = metadata.cast<const brindlax::graph::RunMetadata&>();
    ASSERT_TRUE(copy.deadline.has_value());
    EXPECT_EQ(copy.deadline, original.deadline);
    EXPECT_EQ(copy.trace_id, "trace");
    EXPECT_EQ(copy.run_id, "run");
    EXPECT_EQ(copy.owner_scope, "scope");
    EXPECT_EQ(copy.budget_cancel_token, token);

    // Changing the Python object after the copy is made must leave the copy's trace_id as it was.
    metadata.attr("trace_id") = "changed";
    EXPECT_EQ(copy.trace_id, "trace");
}

TEST(RunMetadataFromPython, AnotherObjectIsACastErrorNamingItsType) {
    py::module_::import("run_settings");
    try {
        run_metadata_from_python(py::int_(5));
        FAIL() << "an int converted to RunMetadata";
    } catch (const py::cast_error& error) {
        EXPECT_EQ(
            std::string(error.what()),
            "Unable to cast Python instance of type <class 'int'>: metadata is int; it must be "
            "a RunMetadata or None");
    }
}
