// The classic agent loop of the built-in nodes, model -> tools -> model -> end, against a provider
// whose transport answers with scripted turns, and what "llm_call" sends and records.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/message_projection.hpp"
#include "brindlax/provider.hpp"
#include "brindlax/provider_outcome_error.hpp"
#include "graph_test_nodes.hpp"
#include "scripted_provider.hpp"

using namespace graph_test;
using scripted_provider::failure;
using scripted_provider::ScriptedProvider;

namespace {

using brindlax::ChatMessage;
using brindlax::ProviderRequest;

// Usage at its final stage with only the input and output totals set. Each scripted completion
// reports 10 in and 5 out, so a run of two calls sums to 20 input.
qarn::Usage usage(std::uint64_t input, std::uint64_t output) {
    qarn::Usage counted;
    counted.input_total = qarn::Count{input};
    counted.output_total = qarn::Count{output};
    counted.stage = qarn::UsageStage::Final;
    return counted;
}

// Converts the reply to its portable message form and wraps it as a completed outcome, shared and
// const, in the form the scripted transport hands back.
qarn::SharedOutcome completion(const ChatMessage& reply) {
    qarn::Completion done;
    done.messages.push_back(brindlax::portable_message(reply));
    done.usage = usage(10, 5);
    return std::make_shared<const qarn::Outcome>(std::move(done));
}

// The calls vector is taken by value, so its elements can be moved into the message.
ChatMessage assistant(std::string text, std::vector<brindlax::ToolCall> calls = {}) {
    ChatMessage message;
    message.role = "assistant";
    message.content = std::move(text);
    for (auto& call : calls) message.tool_calls.push_back(std::move(call));
    return message;
}

// A tool named "double" that returns twice its integer argument x as text. at() throws when x is
// missing.
class CalcTool : public brindlax::Tool {
  public:
    brindlax::ChatTool get_definition() const override {
        return {"double", "Doubles x", {{"type", "object"}}};
    }
    std::string execute(const json& arguments) override {
        return std::to_string(arguments.at("x").get<int>() * 2);
    }
    std::string get_name() const override { return "double"; }
};

// The context every loop test starts from: the scripted provider, one tool, a model name and
// instructions. An llm_call node's config can override the model and the instructions.
NodeContext agent_context(std::shared_ptr<ScriptedProvider> provider) {
    std::vector<std::unique_ptr<brindlax::Tool>> tools;
    tools.push_back(std::make_unique<CalcTool>());
    NodeContext context;
    context.provider = std::move(provider);
    context.tools = ToolSet(std::move(tools));
    context.model = "loop-model";
    context.instructions = "Use the tools.";
    return context;
}

// The messages channel appends each node's output. model routes to tools when its reply has tool
// calls and to __end__ otherwise, and tools always go back to model. model_config becomes the
// llm_call node's config.
json agent_loop(json model_config = json::object()) {
    return {{"channels", {{"messages", {{"reducer", "append"}, {"default", json::array()}}}}},
            {"nodes",
             {{"model", {{"type", "llm_call"}, {"config", model_config}}},
              {"tools", {{"type", "tool_dispatch"}}}}},
            {"edges", json::parse(R"([
                {"from": "__start__", "to": "model"},
                {"from": "model", "condition": "has_tool_calls",
                 "routes": {"true": "tools", "false": "__end__"}},
                {"from": "tools", "to": "model"}])")}};
}

// The run's input: a single user message for the messages channel.
json user_says(const std::string& text) {
    return {{"messages", json::array({{{"role", "user"}, {"content", text}}})}};
}

// Joins the text parts of a message in order and skips parts of any other kind.
std::string text_of(const qarn::Message& message) {
    std::string text;
    for (const auto& part : message.parts) {
        if (const auto* piece = std::get_if<qarn::Text>(&part)) text += piece->value;
    }
    return text;
}

}  // namespace

// The first reply asks for two calls, one of them to a tool that does not exist. That call becomes
// a failed tool message instead of stopping the run, and the second reply, which has no calls,
// ends the loop.
TEST(AgentLoop, RunsModelToolsModelAndEnds) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->transport->enqueue(completion(assistant(
        "Let me compute.", {{"c1", "double", R"({"x": 21})"}, {"c2", "teleport", "{}"}})));
    provider->transport->enqueue(completion(assistant("It is 42.")));
    auto engine = GraphEngine::compile(agent_loop(), agent_context(provider));

    RunResult result = engine->run(run_config("", user_says("Double 21")));

    // model runs twice and tools once. The second reply has no calls, so it routes to __end__.
    EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"model", "tools", "model"}));
    const json& messages = result.output["messages"];
    // The messages are the user's, the assistant's with calls, one tool result per call in call
    // order, and the final answer.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[1]["tool_calls"][0]["name"], "double");
    EXPECT_EQ(messages[2], json({{"role", "tool"},
                                 {"content", "42"},
                                 {"tool_call_id", "c1"},
                                 {"tool_name", "double"},
                                 {"tool_status", "succeeded"}}));
    EXPECT_EQ(messages[3]["tool_status"], "failed");
    EXPECT_EQ(messages[3]["content"], "Unknown tool \"teleport\"");
    EXPECT_EQ(messages[4], json({{"role", "assistant"}, {"content", "It is 42."}}));

    // The second turn sends the instructions, the conversation so far with both answers, and the
    // tool definitions.
    const auto requests = provider->transport->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].model, "loop-model");
    const auto& sent = brindlax::provider_request_messages(requests[1]);
    // The system instructions first, then the four messages that came before the second reply.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].role, qarn::Role::System);
    EXPECT_EQ(text_of(sent[0]), "Use the tools.");
    const auto& answer = std::get<qarn::ToolResult>(sent[3].parts.at(0));
    EXPECT_EQ(answer.tool_use_id, "c1");
    EXPECT_EQ(answer.content, "42");
    // The unknown tool's result reaches the provider marked as an error.
    EXPECT_TRUE(std::get<qarn::ToolResult>(sent[4].parts.at(0)).is_error);
    ASSERT_EQ(requests[1].tools.size(), 1u);
    EXPECT_EQ(requests[1].tools[0].name, "double");

    // Both calls are on the run's records.
    EXPECT_EQ(result.provider_outcomes.size(), 2u);
    ASSERT_TRUE(result.usage.input_total.has_value());
    // 10 input per call over two calls.
    EXPECT_EQ(result.usage.input_total->value, 20u);
}

// Every holder of a call's outcome counts: the run's result keeps it alive beside the provider's
// own copy, and gives it back when it goes. A reference lost on the way would free the outcome
// while the result still reads it.
TEST(AgentLoop, TheRunsResultHoldsItsOwnReferenceToEachOutcome) {
    auto provider = std::make_shared<ScriptedProvider>();
    const qarn::SharedOutcome reply = completion(assistant("Hello."));
    provider->transport->enqueue(reply);
    auto engine = GraphEngine::compile(agent_loop(), agent_context(provider));

    // The result lives on the heap so it can be destroyed partway through and the reference count
    // checked afterwards.
    auto result = std::make_unique<RunResult>(engine->run(run_config("", user_says("Hi"))));

    ASSERT_EQ(result->provider_outcomes.size(), 1u);
    EXPECT_EQ(result->provider_outcomes[0], reply);
    ASSERT_EQ(reply.use_count(), 2);  // this test's and the result's
    result.reset();
    EXPECT_EQ(reply.use_count(), 1);
}

// The first reply carries a thinking part with a signature. The next call must send that reply
// back with the part intact, not rebuilt from its plain text.
TEST(AgentLoop, TheModelReplyKeepsItsNativeMessages) {
    auto provider = std::make_shared<ScriptedProvider>();
    qarn::Message native = brindlax::portable_message(assistant("Hm."));
    native.parts.insert(native.parts.begin(), qarn::Thinking{"pondering", "sig-7"});
    qarn::Completion done;
    done.messages.push_back(native);
    provider->transport->enqueue(std::make_shared<const qarn::Outcome>(std::move(done)));
    provider->transport->enqueue(completion(assistant("Again.")));
    json definition = agent_loop();
    definition["nodes"]["again"] = {{"type", "llm_call"}};
    // The loop's edges are replaced by a straight model -> again chain, so the second call sees
    // the first reply and there is no tool step between them.
    definition["edges"] = json::parse(R"([{"from": "__start__", "to": "model"},
                                          {"from": "model", "to": "again"}])");
    auto engine = GraphEngine::compile(definition, agent_context(provider));

    engine->run(run_config("", user_says("Think")));

    const auto& sent = brindlax::provider_request_messages(provider->transport->requests().at(1));
    // The system instructions, the user message and the first reply.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(std::get<qarn::Thinking>(sent[2].parts.at(0)).signature, "sig-7");
}

// The node's model config wins over the context's model. With the instructions empty, no system
// message is sent.
TEST(AgentLoop, ConfigOverridesTheContextsModelAndInstructions) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->transport->enqueue(completion(assistant("ok")));
    NodeContext context = agent_context(provider);
    context.instructions = "";
    auto engine = GraphEngine::compile(agent_loop({{"model", "other-model"}}), context);
    engine->run(run_config("", user_says("hi")));

    const ProviderRequest request = provider->transport->requests().at(0);
    EXPECT_EQ(request.model, "other-model");
    const auto& sent = brindlax::provider_request_messages(request);
    ASSERT_EQ(sent.size(), 1u);  // no instructions: no system message
    EXPECT_EQ(sent[0].role, qarn::Role::User);
}

// Unknown config keys, a known key of the wrong type and any config at all on tool_dispatch are
// each refused when the graph compiles, before any run.
TEST(AgentLoop, RefusesConfigItDoesNotKnow) {
    const NodeContext context = agent_context(std::make_shared<ScriptedProvider>());
    try {
        GraphEngine::compile(agent_loop({{"prompt", "Be brief."}}), context);
        FAIL() << "an unknown config key should be refused";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "llm_call node 'model': unknown config key 'prompt' (known: model, "
                     "instructions)");
    }
    EXPECT_THROW(GraphEngine::compile(agent_loop({{"model", 7}}), context), std::invalid_argument);
    json definition = agent_loop();
    definition["nodes"]["tools"]["config"] = {{"parallel", true}};
    EXPECT_THROW(GraphEngine::compile(definition, context), std::invalid_argument);
}

TEST(AgentLoop, WithoutAProviderTheModelNodeFails) {
    // A context without a provider still compiles. The lack only shows when the model node runs.
    auto engine = GraphEngine::compile(agent_loop(), NodeContext{});
    try {
        engine->run(run_config("", user_says("hi")));
        FAIL() << "the run should fail";
    } catch (const NodeExecutionError& error) {
        EXPECT_EQ(error.node_name(), "model");
        EXPECT_NE(std::string(error.what()).find("has no provider"), std::string::npos);
    }
}

// The node's error keeps its cause, a ProviderOutcomeError that carries the failed outcome itself
// and names the node.
TEST(AgentLoop, AFailedProviderCallFailsTheNodeWithItsOutcome) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->transport->enqueue(failure(qarn::ErrorKind::RemoteFailure));
    auto engine = GraphEngine::compile(agent_loop(), agent_context(provider));
    try {
        engine->run(run_config("", user_says("hi")));
        FAIL() << "the run should fail";
    } catch (const NodeExecutionError& error) {
        try {
            std::rethrow_exception(error.cause());
        } catch (const brindlax::ProviderOutcomeError& cause) {
            EXPECT_STREQ(cause.what(),
                         "llm_call node 'model': the provider call failed: scripted failure");
            EXPECT_TRUE(std::holds_alternative<qarn::Failure>(*cause.outcome()));
        }
    }
}

TEST(AgentLoop, ACallCancelledWithTheRunEndsTheRunAsCancelled) {
    auto provider = std::make_shared<ScriptedProvider>();
    // The run is cancelled while the call runs, after the engine's own check before the step.
    provider->transport->enqueue([](const ProviderRequest& request) {
        request.cancel_token->cancel();
        return failure(qarn::ErrorKind::Cancelled);
    });
    auto engine = GraphEngine::compile(agent_loop(), agent_context(provider));
    RunConfig config = run_config("", user_says("hi"));
    // The request carries the run's token itself, the same pointer, which is what lets the
    // scripted call cancel the run from inside.
    config.cancel_token = std::make_shared<CancelToken>();
    // A cancelled call on a cancelled run ends the run with CancelledException, not with a node
    // failure.
    EXPECT_THROW(engine->run(config), CancelledException);
    EXPECT_EQ(provider->transport->requests().at(0).cancel_token, config.cancel_token);
}
