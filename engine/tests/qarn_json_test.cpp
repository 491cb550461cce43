/*
 * Checks qarn::json::parse against its Limits, whose first field is an inclusive byte cap and
 * whose second is a container depth cap. Also checks its refusal of malformed text and its
 * order-keeping compact dump.
 */
#include <gtest/gtest.h>

#include <string>

#include "qarn/json.hpp"

using qarn::json::kWireLimits;
using qarn::json::Limits;
using qarn::json::parse;
using qarn::json::ParseError;

namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(QarnJson, DepthCountsNestedContainers) {
    // Depth 0 admits a bare scalar but no container. kWireLimits allows 64 nested arrays, and the
    // enclosing object makes the third case 65 deep.
    EXPECT_NO_THROW(parse("7", Limits{16, 0}));
    EXPECT_THROW(parse("[]", Limits{16, 0}), ParseError);
    EXPECT_NO_THROW(parse(nested_arrays(64), kWireLimits));
    EXPECT_THROW(parse(nested_arrays(65), kWireLimits), ParseError);
    EXPECT_THROW(parse(R"({"a":)" + nested_arrays(64) + "}", kWireLimits), ParseError);
}

// Text that stays under the byte limit but nests a million levels must be refused by the depth
// limit, not crash the parser's stack.
TEST(QarnJson, HostileNestingInsideTheByteLimitIsRefused) {
    // Each text fits the byte limit but nests far past 64, so only the depth check can refuse it.
    const std::string opening_only(1000000, '[');
    EXPECT_THROW(parse(opening_only, kWireLimits), ParseError);
    EXPECT_THROW(parse(std::string(500000, '[') + std::string(500000, ']'), kWireLimits),
                 ParseError);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
    EXPECT_THROW(parse(objects, kWireLimits), ParseError);
}

TEST(QarnJson, ByteLimitIsInclusive) {
    // Two quotes plus 14 characters is exactly 16 bytes, accepted at a cap of 16; one trailing
    // space makes 17 and is refused.
    const std::string at_limit = '"' + std::string(14, 'x') + '"';
    EXPECT_EQ(parse(at_limit, Limits{16, 1}).root(), std::string(14, 'x'));
    EXPECT_THROW(parse(at_limit + " ", Limits{16, 1}), ParseError);
}

TEST(QarnJson, RefusesTextThatIsNotJson) {
    for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "\"\xff\"", "nul"}) {
        EXPECT_THROW(parse(text, kWireLimits), ParseError) << text;
    }
}

TEST(QarnJson, KeepsMemberOrderAndDumpsCompactText) {
    // Whitespace is dropped, and "b" stays ahead of "a".
    const auto document = parse(R"({ "b": 1, "a": [true, null, 2.5] })", kWireLimits);
    EXPECT_TRUE(document.root().is_object());
    EXPECT_EQ(document.root().dump(), R"({"b":1,"a":[true,null,2.5]})");
}
