#pragma once

#include <string>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/value_list.hpp"

namespace brindlax {

// One tool call requested by a model.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the call's arguments as JSON text
};

using ToolCallList = ValueList<ToolCall>;

// The portable message that graph nodes, graph state and providers exchange.
struct ChatMessage {
    std::string role;
    std::string content;
    ToolCallList tool_calls;
    // Tool-result fields: which call this message answers and how it went.
    std::string tool_call_id;
    std::string tool_name;
    std::string tool_status;
    bool tool_retryable = false;
    bool tool_effect_uncertain = false;
    std::vector<std::string> image_urls;
    std::string reasoning;
    json reasoning_details = json::array();
};

using ChatMessageList = ValueList<ChatMessage>;

// The definition of a tool as offered to a model.
struct ChatTool {
    std::string name;
    std::string description;
    json parameters;
};

using ChatToolList = ValueList<ChatTool>;

// An artifact a model generated: inline base64 data, a URL or a provider file id.
struct GeneratedArtifact {
    std::string kind;
    std::string mime_type;
    std::string base64_data;
    std::string url;
    std::string file_id;
    json metadata = json::object();
};

}  // namespace brindlax
