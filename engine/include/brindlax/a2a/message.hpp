#pragma once

// The turns agents exchange: a message from the user or the agent, made of parts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax::a2a {

enum class Role : std::int32_t { User = 0, Agent = 1 };

// One fragment of a message or artifact. `kind` is "text", "file" or "data": a text part
// carries `text`, a file part `file` ({"name", "mimeType", and "bytes" in base64 or "uri"},
// in both wire dialects), a data part `data`. `media_type` is the part's media type, which
// only the 1.0 dialect carries for every kind of part.
struct Part {
    std::string kind;
    std::string text;
    json file;
    json data;
    json metadata;
    std::string media_type;

    static Part text_part(std::string text);
};

struct Message {
    std::string message_id;  // empty: the client makes a fresh one when it sends the message
    Role role = Role::User;
    std::vector<Part> parts;
    std::optional<std::string> task_id;
    std::optional<std::string> context_id;
    std::vector<std::string> reference_task_ids;
    std::vector<std::string> extensions;
    json metadata;
    std::string kind = "message";  // the 0.3 dialect's type tag
};

}  // namespace brindlax::a2a
