#include "brindlax/pybind/json_conversion.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdint>
#include <limits>

namespace py = pybind11;
using brindlax::json;
using brindlax::pybind::json_to_python;

// Engine JSON can hold unsigned integers Python cannot send in (those become floats on the way in).
TEST(JsonToPython, UnsignedIntegersAboveTheSignedRangeKeepTheirValue) {
    const auto largest = std::numeric_limits<std::uint64_t>::max();
    py::object result = json_to_python(json(largest));
    EXPECT_TRUE(result.equal(py::int_(largest)));
    EXPECT_TRUE(json_to_python(json(std::uint64_t{42})).equal(py::int_(42)));
}

TEST(JsonToPython, InvalidUtf8RaisesUnicodeDecodeError) {
    try {
        json_to_python(json(std::string("\xff")));
        FAIL() << "no error";
    } catch (py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_UnicodeDecodeError));
    }
}
