// The one table of which wire family takes which provider control.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string_view>
#include <utility>

#include "brindlax/provider_controls.hpp"
#include "request_support.hpp"

namespace {

using brindlax::ProviderControls;
using brindlax::llm::provider_control_rules;

// Converts to any member type, so an aggregate takes N of them in braces exactly when it has at
// least N members.
struct AnyMember {
    template <class T>
    operator T() const;
};

template <class Aggregate, std::size_t... Index>
constexpr bool takes_members(std::index_sequence<Index...>) {
    return requires { Aggregate{(static_cast<void>(Index), AnyMember{})...}; };
}

template <class Aggregate, std::size_t Count = 0>
constexpr std::size_t member_count() {
    if constexpr (takes_members<Aggregate>(std::make_index_sequence<Count + 1>{})) {
        return member_count<Aggregate, Count + 1>();
    } else {
        return Count;
    }
}

}  // namespace

TEST(ProviderControlRules, HaveOneRuleForEveryMemberOfProviderControls) {
    EXPECT_EQ(provider_control_rules().size(), member_count<ProviderControls>())
        << "a member of ProviderControls has no rule: add it to kControlRules in "
           "engine/src/llm/request_support.cpp";
    std::set<std::string_view> names;
    for (const auto& rule : provider_control_rules())
        EXPECT_TRUE(names.insert(rule.name).second) << rule.name << " has two rules";
}

TEST(ProviderControlRules, FindNothingSetInDefaultControls) {
    const ProviderControls defaults;
    for (const auto& rule : provider_control_rules())
        EXPECT_FALSE(rule.is_set(defaults)) << rule.name;
}
