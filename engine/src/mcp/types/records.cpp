// The MCP records read from JSON-RPC results, and the text a model is told of a tool call.

#include <string>
#include <utility>

#include "brindlax/mcp/types.hpp"

namespace brindlax::mcp {
namespace {

// Reads the fields of one JSON object of a result, naming the place for its errors.
class FieldReader {
  public:
    // Keeps a reference to `object`, so the reader must not outlive the JSON it reads. Anything
    // but an object throws before any field is read.
    FieldReader(const json& object, std::string place) : object_(object), place_(std::move(place)) {
        if (!object_.is_object()) fail("is not a JSON object");
    }

    // Null counts as present here and fails as "not a string", unlike in optional_string.
    std::string required_string(const char* key) const {
        const json* value = find(key);
        if (!value) fail(std::string("has no \"") + key + "\"");
        return string_at(key, *value);
    }

    // Absent or null: empty.
    std::string optional_string(const char* key) const {
        const json* value = find(key);
        // A present value that is not a string still throws through string_at. An empty string and
        // a missing field come back alike.
        return value && !value->is_null() ? string_at(key, *value) : std::string();
    }

    // Absent: `fallback`.
    json value_or(const char* key, json fallback) const {
        const json* value = find(key);
        // Whatever is present is returned as found, null included; only absence gives `fallback`.
        return value ? *value : std::move(fallback);
    }

    // Absent or null: `fallback`.
    bool optional_bool(const char* key, bool fallback) const {
        const json* value = find(key);
        if (!value || value->is_null()) return fallback;
        if (!value->is_boolean()) fail(std::string("has a \"") + key + "\" that is not a boolean");
        return value->get<bool>();
    }

    // Public so callers can check a field's type themselves, as parse_list_tools_page does for
    // "tools".
    const json* find(const char* key) const {
        auto found = object_.find(key);
        return found == object_.end() ? nullptr : &*found;
    }

    [[noreturn]] void fail(const std::string& what) const {
        // Messages read like "The MCP server's tool definition has no \"name\"", with place_ and
        // `what` joined by spaces.
        throw MCPError("The MCP server's " + place_ + " " + what);
    }

  private:
    std::string string_at(const char* key, const json& value) const {
        if (!value.is_string()) fail(std::string("has a \"") + key + "\" that is not a string");
        return value.get<std::string>();
    }

    const json& object_;
    std::string place_;
};

}  // namespace

// protocolVersion is the only required field. Absent capabilities or serverInfo become null, and
// raw keeps the whole result.
InitializeResult parse_initialize_result(const json& result) {
    FieldReader fields(result, "initialize result");
    InitializeResult parsed;
    parsed.protocol_version = fields.required_string("protocolVersion");
    parsed.capabilities = fields.value_or("capabilities", nullptr);
    parsed.server_info = fields.value_or("serverInfo", nullptr);
    parsed.instructions = fields.optional_string("instructions");
    parsed.raw = result;
    return parsed;
}

ToolDefinition parse_tool_definition(const json& tool) {
    FieldReader fields(tool, "tool definition");
    ToolDefinition parsed;
    parsed.name = fields.required_string("name");
    parsed.title = fields.optional_string("title");
    parsed.description = fields.optional_string("description");
    parsed.icons = fields.value_or("icons", nullptr);
    parsed.input_schema = fields.value_or("inputSchema", nullptr);
    parsed.output_schema = fields.value_or("outputSchema", nullptr);
    parsed.annotations = fields.value_or("annotations", nullptr);
    parsed.execution = fields.value_or("execution", nullptr);
    // A missing _meta becomes an empty object, not null like the other absent objects.
    parsed.meta = fields.value_or("_meta", json::object());
    parsed.raw = tool;
    return parsed;
}

ListToolsPage parse_list_tools_page(const json& result) {
    FieldReader fields(result, "tools/list result");
    const json* tools = fields.find("tools");
    // fail is [[noreturn]], so past this line `tools` is non-null and an array.
    if (!tools || !tools->is_array()) fields.fail("has no \"tools\" list");
    ListToolsPage page;
    page.tools.reserve(tools->size());
    // One malformed tool throws MCPError out of the whole page.
    for (const json& tool : *tools) page.tools.push_back(parse_tool_definition(tool));
    // An empty cursor ends the list, as an absent one does.
    if (std::string cursor = fields.optional_string("nextCursor"); !cursor.empty())
        page.next_cursor = std::move(cursor);
    page.meta = fields.value_or("_meta", json::object());
    page.raw = result;
    return page;
}

// A missing content becomes an empty array, so call_result_text can always iterate it. A present
// non-array throws.
CallToolResult parse_call_tool_result(const json& result) {
    FieldReader fields(result, "tools/call result");
    CallToolResult parsed;
    parsed.content = fields.value_or("content", json::array());
    if (!parsed.content.is_array()) fields.fail("has a \"content\" that is not a list");
    parsed.structured_content = fields.value_or("structuredContent", nullptr);
    parsed.is_error = fields.optional_bool("isError", false);
    parsed.meta = fields.value_or("_meta", json::object());
    parsed.raw = result;
    return parsed;
}

// Joins the text of every text item with newlines and skips the rest. For example,
// [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives "a\nb".
std::string call_result_text(const CallToolResult& result) {
    std::string text;
    bool any_text = false;
    for (const json& item : result.content) {
        // value() yields null when "type" is absent, and null never equals "text".
        if (!item.is_object() || item.value("type", json()) != "text") continue;
        const auto found = item.find("text");
        if (found == item.end() || !found->is_string()) continue;
        if (any_text) text += '\n';
        text += found->get<std::string>();
        any_text = true;
    }
    // An item with empty text still counts, so "" can be returned ahead of the fallbacks.
    if (any_text) return text;
    // With no text items, structured content wins as compact JSON. Otherwise the content array is
    // dumped, which is "[]" when content is empty.
    if (!result.structured_content.is_null()) return result.structured_content.dump();
    return result.content.dump();
}

}  // namespace brindlax::mcp
