// Which kept wire text a provider may reuse: only a held message's, only while the very owner it
// was kept under lives, and only for the model it was made for. Python cannot place two owners'
// messages at one address, so this is tested here.

#include "wire_text_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using brindlax::RequestMessages;
using brindlax::llm::WireTextCache;

struct Owner {
    qarn::Message message{{}, qarn::Role::User, {qarn::Text{"hello"}}, {}, {}};
};

// One held message of `owner`, seen at `address`.
RequestMessages held(const std::shared_ptr<Owner>& owner, const qarn::Message* address) {
    RequestMessages messages;
    messages.push_back_held(RequestMessages::Shared(owner, address));
    return messages;
}

WireTextCache::Text text(const char* value) { return std::make_shared<const std::string>(value); }

TEST(WireTextCache, ReusesATextOnlyUnderTheOwnerItWasKeptFor) {
    WireTextCache cache;
    const auto first = std::make_shared<Owner>();
    const auto second = std::make_shared<Owner>();
    cache.keep(held(first, &first->message), nullptr, {text("kept")});

    ASSERT_TRUE(cache.find(held(first, &first->message), nullptr)[0]);
    EXPECT_EQ(*cache.find(held(first, &first->message), nullptr)[0], "kept");
    // The same address under another owner, as after the first one died and its memory was reused.
    EXPECT_FALSE(cache.find(held(second, &first->message), nullptr)[0]);
}

TEST(WireTextCache, ReusesATextOnlyForItsModel) {
    WireTextCache cache;
    const auto owner = std::make_shared<Owner>();
    const qarn::descriptor::ModelRules model{};
    cache.keep(held(owner, &owner->message), nullptr, {text("kept")});

    EXPECT_FALSE(cache.find(held(owner, &owner->message), &model)[0]);
}

TEST(WireTextCache, KeepsNothingOfAMessageThatIsNotHeld) {
    WireTextCache cache;
    const auto owner = std::make_shared<Owner>();
    RequestMessages plain;
    plain.push_back(RequestMessages::Shared(owner, &owner->message));
    cache.keep(plain, nullptr, {text("kept")});

    EXPECT_FALSE(cache.find(held(owner, &owner->message), nullptr)[0]);
    EXPECT_FALSE(cache.find(plain, nullptr)[0]);
}

}  // namespace
