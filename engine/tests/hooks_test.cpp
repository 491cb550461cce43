// The hook registry, runner and journal with hosts Python cannot be: contracts that do not fit
// their definitions, executors that throw or report the wrong attempt, a journal that fills up,
// and a run cancelled between attempts.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlax/cancel_token.hpp"
#include "brindlax/hooks/hook_runtime.hpp"

namespace {

using namespace std::chrono_literals;
using brindlax::HookDefinition;
using brindlax::HookDefinitionData;
using brindlax::HookExecutionAttempt;
using brindlax::HookExecutionReceipt;
using brindlax::HookExecutionStatus;
using brindlax::HookExecutor;
using brindlax::HookInvocation;
using brindlax::HookPhase;
using brindlax::HookRegistry;
using brindlax::HookRuntime;
using brindlax::HookTargetContract;
using brindlax::InMemoryHookJournal;
using brindlax::MandatoryHookRunner;
using brindlax::RuntimeEvent;
using brindlax::ToolEffectClass;
using brindlax::ToolExecutionContext;

// A Tool that does nothing and is named "target"; only its address goes into the contract.
class StandIn : public brindlax::Tool {
  public:
    brindlax::ChatTool get_definition() const override { return {}; }
    std::string execute(const brindlax::json&) override { return ""; }
    std::string get_name() const override { return "target"; }
};

// Every definition targets "target" at BeforeToolExecution. It defaults to needing no capabilities
// and the ReadOnly effect, which fits Host's default contract.
HookDefinition definition(std::string id, std::set<std::string> capabilities = {},
                          ToolEffectClass effect = ToolEffectClass::ReadOnly) {
    HookDefinitionData data;
    data.definition_id = std::move(id);
    data.target_id = "target";
    data.phase = HookPhase::BeforeToolExecution;
    data.required_capabilities = std::move(capabilities);
    data.effect = effect;
    return HookDefinition::create(std::move(data));
}

// A registry whose one target "target" provides `capabilities` and `effect`.
struct Host {
    // The contract keeps a pointer to this member, so a Host must not be copied or moved: a copy's
    // registry would still point at the original tool.
    StandIn tool;
    std::shared_ptr<HookRegistry> registry;

    explicit Host(std::set<std::string> capabilities = {},
                  ToolEffectClass effect = ToolEffectClass::ReadOnly) {
        HookTargetContract contract{&tool, std::move(capabilities), effect};
        registry = std::make_shared<HookRegistry>(
            [contract](std::string_view id) -> std::optional<HookTargetContract> {
                if (id == "target") return contract;
                return std::nullopt;
            },
            std::set<std::string>{});
    }
};

// The empty string means the definition was admitted; exceptions other than invalid_argument pass
// through to the test.
std::string refusal_of(HookRegistry& registry, HookDefinition definition) {
    try {
        registry.admit(std::move(definition));
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(HookRegistry, RefusesDefinitionsTheirTargetsContractDoesNotCover) {
    Host host({"net"}, ToolEffectClass::ExternalRead);
    EXPECT_EQ(
        refusal_of(*host.registry, definition("fits", {"net"}, ToolEffectClass::ExternalRead)), "");
    // Needs a capability the target lacks; its ReadOnly effect fits, so only the capability is
    // refused.
    EXPECT_EQ(refusal_of(*host.registry, definition("disk", {"disk"})),
              "Hook definition \"disk\" requires the capability \"disk\", which its target "
              "\"target\" does not provide");
    // No capabilities are needed, so only the effect is refused, being wider than the target's.
    EXPECT_EQ(refusal_of(*host.registry, definition("writer", {}, ToolEffectClass::ExternalWrite)),
              "Hook definition \"writer\" declares the effect ExternalWrite, wider than its "
              "target's ExternalRead");
    // Copies a valid definition's data and changes only the target, isolating the missing-contract
    // refusal.
    HookDefinitionData elsewhere = definition("elsewhere").data();
    elsewhere.target_id = "elsewhere";
    EXPECT_EQ(
        refusal_of(*host.registry, HookDefinition::create(elsewhere)),
        "Hook definition \"elsewhere\" names the target \"elsewhere\", which has no contract");
}

// The receipt for a confirmed success of the given attempt, reusing the invocation id as its
// idempotency key.
HookExecutionAttempt succeeded(const HookInvocation& invocation, std::uint32_t attempt) {
    return {HookExecutionReceipt::create({.invocation_id = invocation.invocation_id,
                                          .attempt = attempt,
                                          .status = HookExecutionStatus::Succeeded,
                                          .idempotency_key = invocation.invocation_id,
                                          .target_called = true,
                                          .confirmed = true,
                                          .summary = "done",
                                          .error = ""})};
}

// Fires BeforeToolExecution once on a runtime over `executor`; the message of the block, if any.
std::string fire(const std::shared_ptr<InMemoryHookJournal>& journal, HookExecutor executor,
                 ToolExecutionContext context = {}) {
    // A fresh Host per call; the admitted "guard" hook is the one the runtime fires.
    Host host;
    host.registry->admit(definition("guard"));
    HookRuntime runtime(
        std::make_shared<MandatoryHookRunner>(journal, host.registry, std::move(executor), "test"),
        1s);
    asio::io_context io;
    auto done =
        asio::co_spawn(io,
                       runtime.fire(HookPhase::BeforeToolExecution,
                                    RuntimeEvent{"tool.call", "", "", {}}, std::move(context)),
                       asio::use_future);
    // Runs the coroutine to completion on this thread before get(), which rethrows its exception.
    // Only HookBoundaryBlocked is turned into a message.
    io.run();
    try {
        done.get();
    } catch (const brindlax::HookBoundaryBlocked& blocked) {
        return blocked.what();
    }
    return "";
}

TEST(MandatoryHookRunner, AnExecutorThatThrowsMakesAFailedAttempt) {
    auto journal = std::make_shared<InMemoryHookJournal>();
    int calls = 0;
    const std::string blocked =
        fire(journal,
             [&](const HookInvocation&, const RuntimeEvent&, std::uint32_t,
                 ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
                 ++calls;
                 throw std::runtime_error("boom");
             });
    // An executor that throws every time is called three times before the run is blocked.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(blocked,
              "BeforeToolExecution hook \"guard\" (target \"target\") blocked the run after 3 "
              "attempts: the hook executor failed: boom");
    const auto entries = journal->entries();
    // All three attempts belong to one journal entry for the single invocation.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, HookExecutionStatus::Failed);
    // No receipt came from the executor, so the recorded one says the target was not called.
    EXPECT_FALSE(entries[0].receipts[0].data().target_called);
}

TEST(MandatoryHookRunner, AReceiptOfAnotherAttemptIsAFailure) {
    auto journal = std::make_shared<InMemoryHookJournal>();
    const std::string blocked =
        fire(journal,
             [](const HookInvocation& invocation, const RuntimeEvent&, std::uint32_t attempt,
                ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
                 // Returns an otherwise valid success for the wrong attempt number, which the
                 // runner must count as a failure.
                 co_return succeeded(invocation, attempt + 1);
             });
    EXPECT_NE(blocked.find("reported the receipt of another attempt"), std::string::npos);
}

TEST(MandatoryHookRunner, ACancelledRunIsNotTriedAgain) {
    auto token = std::make_shared<brindlax::graph::CancelToken>();
    int calls = 0;
    fire(
        std::make_shared<InMemoryHookJournal>(),
        [&](const HookInvocation&, const RuntimeEvent&, std::uint32_t,
            ToolExecutionContext context) -> asio::awaitable<HookExecutionAttempt> {
            ++calls;
            // Cancels the same shared token the test passed in, and throws as the other failing
            // executor does.
            context.cancel_token->cancel();
            throw std::runtime_error("cancelled meanwhile");
        },
        ToolExecutionContext{.cancel_token = token});
    // One call only: after cancellation the failed attempt is not retried, unlike the three
    // attempts above.
    EXPECT_EQ(calls, 1);
}

TEST(InMemoryHookJournal, KeepsTheLatestInvocationsUpToItsCapacity) {
    // Capacity 2, so recording three invocations drops the oldest, "a#1".
    InMemoryHookJournal journal(2);
    for (const char* id : {"a#1", "b#2", "c#3"}) {
        HookInvocation invocation;
        invocation.invocation_id = id;
        journal.record_invocation(invocation);
    }
    // A receipt for the newest entry, "c#3", moves only that entry to Succeeded; "b#2" stays
    // Pending.
    journal.record_receipt(succeeded(journal.entries().back().invocation, 1).receipt);
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].invocation.invocation_id, "b#2");
    EXPECT_EQ(entries[0].status, HookExecutionStatus::Pending);
    EXPECT_EQ(entries[1].status, HookExecutionStatus::Succeeded);
}

TEST(InMemoryHookJournal, KeepsNoInputDocument) {
    InMemoryHookJournal journal;
    HookInvocation invocation;
    invocation.invocation_id = "a#1";
    invocation.input = std::make_shared<const brindlax::json>(brindlax::json{{"messages", "..."}});
    journal.record_invocation(invocation);
    // A use count of 1 shows the journal kept no copy of the input pointer.
    EXPECT_EQ(invocation.input.use_count(), 1);
    EXPECT_EQ(journal.entries().at(0).invocation.input, nullptr);
    EXPECT_EQ(journal.entries().at(0).invocation.invocation_id, "a#1");
}

TEST(HookExecutionReceipt, AgreesWithItsStatus) {
    brindlax::HookExecutionReceiptData data{.invocation_id = "a#1",
                                            .attempt = 1,
                                            .status = HookExecutionStatus::Failed,
                                            .idempotency_key = "a#1",
                                            .target_called = true,
                                            .confirmed = true,
                                            .summary = "",
                                            .error = "no"};
    // A Failed receipt that claims confirmation is refused.
    EXPECT_THROW(HookExecutionReceipt::create(data), std::invalid_argument);
    data.confirmed = false;
    // The same failure without confirmation is accepted.
    EXPECT_NO_THROW(HookExecutionReceipt::create(data));
    data.status = HookExecutionStatus::Running;
    // Running is refused even with confirmed false.
    EXPECT_THROW(HookExecutionReceipt::create(data), std::invalid_argument);
}

}  // namespace
