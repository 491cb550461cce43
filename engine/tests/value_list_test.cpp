/*
 * Checks that copying a ValueList duplicates its elements, that an element taken with share stays
 * readable after clear and later pushes, and that its iterators work with std::sort and
 * std::count.
 */
#include "brindlax/value_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using brindlax::ValueList;

TEST(ValueList, CopiesAreDeep) {
    ValueList<std::string> original{"a", "b"};
    ValueList<std::string> copy = original;
    copy[0] = "changed";
    EXPECT_EQ(original[0], "a");
}

TEST(ValueList, SharedElementOutlivesClearAndRemoval) {
    ValueList<std::string> list{"kept"};
    // The handle from share keeps "kept" readable after clear, and the push_back checks that a new
    // element leaves it unchanged.
    auto element = list.share(0);
    list.clear();
    list.push_back("other");
    EXPECT_EQ(*element, "kept");
}

TEST(ValueList, IteratorsWorkWithStandardAlgorithms) {
    ValueList<int> list{3, 1, 2};
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[2], 3);
    EXPECT_EQ(std::count(list.begin(), list.end(), 2), 1);
}
