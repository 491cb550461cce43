#pragma once

// The generation controls of one provider request. A plain value: the request takes a copy.
// Every member left empty means "the provider's default"; which controls a provider family
// honours, and which values it accepts, the provider decides when it builds its wire request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qarn/chat_options.hpp"
#include "qarn/gemini_options.hpp"
#include "qarn/message.hpp"
#include "qarn/messages_options.hpp"
#include "qarn/openrouter_routing.hpp"
#include "qarn/response_format.hpp"
#include "qarn/responses_options.hpp"

namespace brindlax {

struct ProviderControls {
    // Limits and sampling.
    std::optional<std::uint64_t> max_output_tokens;
    std::optional<std::uint64_t> max_tool_calls;
    std::optional<double> temperature;
    std::optional<double> top_p;

    // Reasoning and thinking, in the vocabulary most families share.
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> reasoning_summary;
    std::optional<std::uint64_t> thinking_budget;
    std::optional<bool> include_thoughts;
    std::optional<std::string> thinking_level;
    std::optional<bool> thinking_summaries;

    std::optional<std::string> service_tier;
    std::optional<std::string> required_tool;  // a tool the model must call
    std::optional<qarn::OpenRouterRouting> provider;
    std::optional<qarn::ResponseFormat> response_format;
    std::optional<bool> store;  // whether the provider may keep the response

    std::optional<qarn::chat::ReasoningOptions> chat_reasoning;  // chat completions family
    std::optional<bool> include_reasoning;
    std::optional<bool> usage_include;
    std::vector<std::string> models;  // models a routing service may fall back to, in order

    // Continuing an earlier response: its id, or the messages it was built from.
    std::optional<std::string> previous_response_id;
    std::vector<qarn::Message> previous_response_history;
    std::optional<bool> parallel_tool_calls;

    // Responses family.
    std::optional<qarn::responses::Verbosity> verbosity;
    std::optional<qarn::responses::Truncation> truncation;
    // Empty is a request for nothing extra; absent leaves the choice to the provider.
    std::optional<std::vector<qarn::responses::Include>> responses_include;

    // Messages family.
    std::optional<qarn::messages::ThinkingMode> thinking_mode;
    std::optional<qarn::messages::OutputEffort> output_effort;
    std::optional<qarn::messages::CacheControl> cache_control;
    std::optional<qarn::messages::ToolChoice> messages_tool_choice;

    // Gemini family.
    std::optional<qarn::gemini::HistoryMode> gemini_history_mode;
    std::optional<qarn::gemini::ThinkingLevel> gemini_thinking_level;
    std::vector<qarn::gemini::SafetySetting> safety_settings;
    std::optional<qarn::gemini::ToolChoice> gemini_tool_choice;

    std::string account_scope;  // the account the request runs under; empty for the default
    std::string system;         // system instructions sent ahead of the messages
};

}  // namespace brindlax
