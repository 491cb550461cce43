/*
 * Tests three startup helpers. python_version_mismatch accepts version strings whose major and
 * minor are exactly 3.12, and otherwise returns a message quoting the whole string.
 * escape_non_printable writes control, delete and high bytes as backslash-x escapes with two
 * lowercase hex digits. describe_system_error formats the category name, the code and the escaped
 * text.
 */
#include "brindlax/pybind/startup_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace bp = brindlax::pybind;

TEST(PythonVersionCheck, AcceptsEvery312Release) {
    for (const char* version : {"3.12.0 (main)", "3.12.13+ (tags)", "3.12"}) {
        EXPECT_FALSE(bp::python_version_mismatch(version).has_value()) << version;
    }
}

TEST(PythonVersionCheck, RefusesOtherVersionsNamingTheWholeString) {
    // 3.120.1 begins with 3.12, and 3.1 is a prefix of 3.12. Both must still be refused, which a
    // plain string prefix comparison would not do.
    for (const char* version : {"3.120.1", "3.13.1 (main)", "3.11.9", "3.1"}) {
        const auto mismatch = bp::python_version_mismatch(version);
        ASSERT_TRUE(mismatch.has_value()) << version;
        EXPECT_EQ(*mismatch,
                  std::string("Python version mismatch: module was compiled for Python 3.12, "
                              "but the interpreter version is incompatible: ") +
                      version + ".");
    }
}

TEST(EscapeNonPrintable, EscapesControlDeleteAndHighBytesOnly) {
    EXPECT_EQ(bp::escape_non_printable("a ~\\b"), "a ~\\b");
    // Tab is escaped as x09, while space, tilde and backslash in the first case pass through
    // unchanged.
    EXPECT_EQ(bp::escape_non_printable("\x7f\xff\t"), "\\x7f\\xff\\x09");
    EXPECT_EQ(bp::escape_non_printable("caf\xc3\xa9"), "caf\\xc3\\xa9");
    // A null pointer gives an empty string rather than an error.
    EXPECT_EQ(bp::escape_non_printable(nullptr), "");
}

namespace {
// A category whose name needs escaping too.
class OddCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "odd\ncat"; }
    std::string message(int) const override { return ""; }
};
}  // namespace

TEST(DescribeSystemError, FormatsCategoryCodeAndEscapedText) {
    const std::system_error error(std::error_code(-5, std::system_category()), "bad\tthing");
    // what() appends the category's message after the text; only the text part is fixed here.
    const std::string described = bp::describe_system_error(error);
    // rfind starting at position 0 only tests whether described begins with the expected text, and
    // a result of 0 means it does.
    EXPECT_EQ(described.rfind("system error [category=system, code=-5]: bad\\x09thing", 0), 0u)
        << described;

    static const OddCategory odd;
    const std::system_error odd_error(std::error_code(7, odd), "");
    EXPECT_EQ(bp::describe_system_error(odd_error).rfind(
                  "system error [category=odd\\x0acat, code=7]: ", 0),
              0u);
}
