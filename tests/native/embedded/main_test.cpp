// One interpreter for the whole test binary, as an application embedding Python would have.

#include <gtest/gtest.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    pybind11::scoped_interpreter interpreter;
    return RUN_ALL_TESTS();
}
