// Native provider messages written by one node, or given by the run's configuration, reach the
// nodes after it through the runner, as do the outcomes the run records.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "brindlax/graph/message_json.hpp"
#include "graph_test_nodes.hpp"

using namespace graph_test;

namespace {

// Builds an assistant-style native message whose first part is a Thinking with a signature and
// whose second part is the answer Text. `thinking_of` relies on that order: it reads part 0 and
// throws if the message is empty or that part is not a Thinking.
qarn::Message thinking_answer(std::string thought, std::string signature, std::string answer) {
    qarn::Message message;
    message.parts.emplace_back(qarn::Thinking{std::move(thought), std::move(signature)});
    message.parts.emplace_back(qarn::Text{std::move(answer)});
    return message;
}

const qarn::Thinking& thinking_of(const qarn::Message& message) {
    return std::get<qarn::Thinking>(message.parts.at(0));
}

// "speaker" writes one native message to "messages" and records an outcome; "listener" keeps
// what it reads back.
struct Conversation {
    // `read` holds every native message the listener sees in "messages". `captured` holds what
    // `captured_provider_messages` returns, which may be absent. `outcomes` holds the outcomes the
    // run has recorded so far.
    std::vector<qarn::Message> read;
    std::optional<std::vector<qarn::Message>> captured;
    std::vector<qarn::SharedOutcome> outcomes;

    // Speaker appends a Completion outcome to the run's shared `provider_outcomes` and writes one
    // native message to "messages" with REDUCE, so the append reducer adds it after existing
    // entries. Listener captures `this`, so the Conversation must outlive every run of the engine.
    std::unique_ptr<GraphEngine> engine() {
        auto registry = test_registry();
        registry->register_type(
            "speaker", function_type([](const std::string&, const NodeInput& input) {
                input.ctx.provider_outcomes->append(
                    std::make_shared<const qarn::Outcome>(qarn::Completion{}));
                auto natives = std::make_shared<const std::vector<qarn::Message>>(
                    std::vector{thinking_answer("because", "sig-1", "yes")});
                NodeResult result;
                result.writes.push_back(
                    provider_messages_write(std::move(natives), ChannelWrite::Mode::REDUCE));
                return result;
            }));
        registry->register_type(
            "listener", function_type([this](const std::string&, const NodeInput& input) {
                read = input.state.get_provider_messages(MESSAGES_CHANNEL);
                captured = input.state.captured_provider_messages(MESSAGES_CHANNEL);
                outcomes = input.state.provider_outcomes();
                return NodeResult{};
            }));
        json channels = test_channels();
        channels["messages"] = {{"reducer", "append"}, {"default", json::array()}};
        return build_engine(
            {{"channels", channels},
             {"nodes", {{"speaker", {{"type", "speaker"}}}, {"listener", {{"type", "listener"}}}}},
             {"edges", json::parse(R"([{"from": "__start__", "to": "speaker"},
                                       {"from": "speaker", "to": "listener"}])")}},
            registry);
    }
};

}  // namespace

// The input supplies the user turn as plain JSON, yet the listener reads it back as a native User
// message with a Text part, followed by speaker's native message. Only speaker's message counts as
// captured. The run's JSON output projects it as role, content and reasoning.
TEST(ProviderMessages, AWrittenNativeMessageReachesTheNextNodeWithItsProjection) {
    Conversation conversation;
    auto engine = conversation.engine();
    json input = {{"messages", json::array({{{"role", "user"}, {"content", "why?"}}})}};
    RunResult result = engine->run(run_config("", input));

    ASSERT_EQ(conversation.read.size(), 2u);
    EXPECT_EQ(conversation.read[0].role, qarn::Role::User);
    EXPECT_EQ(std::get<qarn::Text>(conversation.read[0].parts.at(0)).value, "why?");
    EXPECT_EQ(thinking_of(conversation.read[1]).signature, "sig-1");
    ASSERT_TRUE(conversation.captured.has_value());
    ASSERT_EQ(conversation.captured->size(), 1u);
    EXPECT_EQ(thinking_of(conversation.captured->at(0)).text, "because");
    EXPECT_EQ(result.output["messages"][1],
              json({{"role", "assistant"}, {"content", "yes"}, {"reasoning", "because"}}));
}

// Seeding `provider_messages` in RunConfig makes the configured message native too. Both
// signatures survive, and both messages count as captured.
TEST(ProviderMessages, TheConfiguredConversationKeepsItsNativeMessages) {
    Conversation conversation;
    auto engine = conversation.engine();
    RunConfig config = run_config("");
    config.provider_messages = std::vector{thinking_answer("first", "sig-0", "hello")};
    engine->run(config);

    ASSERT_EQ(conversation.read.size(), 2u);
    EXPECT_EQ(thinking_of(conversation.read[0]).signature, "sig-0");
    EXPECT_EQ(thinking_of(conversation.read[1]).signature, "sig-1");
    ASSERT_TRUE(conversation.captured.has_value());
    EXPECT_EQ(conversation.captured->size(), 2u);
}

// The run appends to the outcomes container it is given rather than replacing it. The null entry
// already there stays first, and speaker's Completion follows it.
TEST(ProviderMessages, TheStateReadsTheOutcomesTheRunRecorded) {
    Conversation conversation;
    auto engine = conversation.engine();
    RunConfig config = run_config("");
    config.provider_outcomes = std::make_shared<ProviderOutcomes>();
    config.provider_outcomes->append(nullptr);  // left by an earlier run of the same host
    engine->run(config);

    ASSERT_EQ(conversation.outcomes.size(), 2u);
    EXPECT_EQ(conversation.outcomes[0], nullptr);
    EXPECT_NE(conversation.outcomes[1], nullptr);
}
