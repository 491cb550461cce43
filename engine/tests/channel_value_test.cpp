// ChannelValue's persistent list: what the built-in "append" reducer leaves must read as the
// plain array it stands for, across chunk boundaries, and must never change a value it was
// appended to. Python cannot reach the chunks or an older value appended to twice.

#include "brindlax/graph/channel_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brindlax::graph {
namespace {

constexpr std::size_t kChunk = ChannelValue::kChunkSize;

json numbers(std::size_t from, std::size_t count) {
    json array = json::array();
    for (std::size_t i = 0; i < count; ++i) array.push_back(from + i);
    return array;
}

// Reads the value every way it can be read and checks each against the plain array.
void expect_reads_as(const ChannelValue& value, const json& expected) {
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(value.to_json(), expected);
    EXPECT_EQ(value.dump(), expected.dump());
    ASSERT_EQ(value.size(), expected.size());
    json visited = json::array();
    value.for_each_element(
        [&](const SharedElement& element) { visited.push_back(element->value()); });
    EXPECT_EQ(visited, expected);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(value.element(i)->value(), expected[i]);
    if (expected.empty()) {
        EXPECT_EQ(value.last(), nullptr);
    } else {
        EXPECT_EQ(value.last()->value(), expected.back());
    }
}

struct AppendCase {
    std::size_t initial;
    std::vector<std::size_t> appends;  // sizes of the arrays appended one after another
};

class AppendAcrossChunks : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendAcrossChunks, ReadsAsThePlainArrayAndLeavesEarlierValuesAlone) {
    const AppendCase& given = GetParam();
    ChannelValue value(numbers(0, given.initial));
    json expected = numbers(0, given.initial);
    std::vector<std::pair<ChannelValue, json>> earlier;
    for (const std::size_t count : given.appends) {
        earlier.emplace_back(value, expected);
        const json added = numbers(expected.size(), count);
        value = value.appended(added);
        expected.insert(expected.end(), added.begin(), added.end());
        expect_reads_as(value, expected);
    }
    for (const auto& [old_value, old_expected] : earlier) expect_reads_as(old_value, old_expected);
}

INSTANTIATE_TEST_SUITE_P(ChannelValue, AppendAcrossChunks,
                         testing::Values(AppendCase{0, {1}}, AppendCase{0, {kChunk - 1, 1, 1}},
                                         AppendCase{kChunk - 1, {1, kChunk}},
                                         AppendCase{kChunk, {0, 1}},
                                         AppendCase{3, {kChunk * 3 + 5}},
                                         AppendCase{kChunk * 2, {kChunk * 2, 7}},
                                         AppendCase{1, std::vector<std::size_t>(100, 1)}));

TEST(ChannelValue, TwoAppendsToOneValueGoTheirOwnWays) {
    for (const std::size_t size : {std::size_t{5}, kChunk - 1, kChunk, kChunk * 2 + 3}) {
        const ChannelValue base(numbers(0, size));
        const ChannelValue left = base.appended("left");
        const ChannelValue right = base.appended(json::array({"right", "more"}));
        json expected = numbers(0, size);
        expect_reads_as(base, expected);
        json with_left = expected;
        with_left.push_back("left");
        expect_reads_as(left, with_left);
        expected.push_back("right");
        expected.push_back("more");
        expect_reads_as(right, expected);
        // Unchanged elements are the same objects, not copies.
        if (size > 0) {
            EXPECT_EQ(left.element(0).get(), right.element(0).get());
        }
    }
}

TEST(ChannelValue, SharedPrefixCountsTheVerySameElementsOnly) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{3}, kChunk, kChunk * 3 + 2}) {
        const ChannelValue base(numbers(0, size));
        const ChannelValue longer = base.appended(numbers(size, kChunk + 1));
        EXPECT_EQ(longer.shared_prefix(base), size);
        EXPECT_EQ(base.shared_prefix(longer), size);
        EXPECT_EQ(longer.shared_prefix(longer), size + kChunk + 1);
        // Equal but made apart: nothing is shared.
        EXPECT_EQ(ChannelValue(base.to_json()).shared_prefix(base), 0u);
        // Two appends to one value share what they were appended to.
        EXPECT_EQ(base.appended(1).shared_prefix(base.appended(1)), size);
    }
    EXPECT_EQ(ChannelValue(json("x")).shared_prefix(ChannelValue(json("x"))), 0u);
}

TEST(ChannelValue, AppendingToWhatIsNoArrayFollowsTheAppendReducer) {
    EXPECT_EQ(ChannelValue().appended(1).to_json(), json::array({1}));
    EXPECT_EQ(ChannelValue(json("first")).appended(json::array({2, 3})).to_json(),
              json::array({"first", 2, 3}));
    EXPECT_EQ(ChannelValue(json{{"a", 1}}).appended(json::array()).to_json(),
              json::array({json{{"a", 1}}}));
    const ChannelValue nested = ChannelValue(json::array()).appended(json::array({json::array()}));
    EXPECT_EQ(nested.to_json(), json::array({json::array()}));
}

TEST(ChannelValue, OtherValuesReadInPlace) {
    for (const json& plain : {json(), json(7), json("text"), json{{"k", json::array({1})}}}) {
        const ChannelValue value(plain);
        EXPECT_FALSE(value.is_array());
        EXPECT_EQ(value.is_null(), plain.is_null());
        EXPECT_EQ(value.to_json(), plain);
        EXPECT_EQ(value.dump(), plain.dump());
        EXPECT_EQ(value.scalar()->value(), plain);
        EXPECT_EQ(value.size(), 0u);
        EXPECT_EQ(value.last(), nullptr);
    }
}

TEST(ChannelValue, KnowsWhetherANonFiniteNumberIsInside) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ChannelValue clean(numbers(0, kChunk * 2));
    EXPECT_FALSE(clean.holds_non_finite_number());
    // In a full chunk, in the partial last chunk, deep inside an element, and as a plain value.
    EXPECT_TRUE(clean.appended(json::array({nan})).holds_non_finite_number());
    EXPECT_TRUE(
        ChannelValue(json::array({nan})).appended(numbers(0, kChunk)).holds_non_finite_number());
    EXPECT_TRUE(clean.appended(json{{"deep", json::array({INFINITY})}}).holds_non_finite_number());
    EXPECT_TRUE(ChannelValue(json{{"x", -INFINITY}}).holds_non_finite_number());
    EXPECT_FALSE(clean.appended(1.5).holds_non_finite_number());
}

}  // namespace
}  // namespace brindlax::graph
