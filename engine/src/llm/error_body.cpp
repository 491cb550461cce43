#include "error_body.hpp"

#include "brindlax/http/sse_reader.hpp"
#include "codec_support.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// Whether the body opens as server-sent events do: with a comment (the keep-alive a relay sends
// ahead of everything) or one of the format's fields.
bool framed_as_events(std::string_view body) {
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    body.remove_prefix(start);
    if (body.starts_with(':')) return true;
    const std::string_view field = body.substr(0, body.find_first_of(":\r\n"));
    return field == "data" || field == "event" || field == "id" || field == "retry";
}

// The words of an error body of no family's shape: its error's message, a message or detail of
// its own, or an error that is only a text.
std::string other_message(std::string_view text) {
    try {
        const auto document = qarn::json::parse(text, {text.size(), 16});
        const Value& root = document.root();
        const Value* error = object_member(root, "error");
        for (const std::string& message :
             {error ? text_member(*error, "message") : std::string(), text_member(root, "message"),
              text_member(root, "detail"), text_member(root, "error")}) {
            if (!message.empty()) return message;
        }
    } catch (const qarn::json::ParseError&) {
    }
    return {};
}

ErrorDetails json_error_details(const WireCodec& codec, std::string_view text) {
    ErrorDetails details = codec.error_details(text);
    if (details.message.empty()) details.message = other_message(text);
    return details;
}

// The first event whose data says something.
ErrorDetails event_error_details(const WireCodec& codec, std::string_view body,
                                 const qarn::transport::SseLimits& limits) {
    ErrorDetails found;
    const auto read = [&](std::string_view, std::string_view data) {
        if (found.message.empty()) found = json_error_details(codec, data);
    };
    try {
        http::SseReader events(limits);
        events.feed(body, read);
        events.feed("\n\n", read);  // ends an event the body left open
    } catch (const http::SseLimitExceeded&) {
    }
    return found;
}

}  // namespace

ErrorDetails error_body_details(const WireCodec& codec, std::string_view body,
                                const qarn::transport::SseLimits& limits) {
    if (framed_as_events(body)) return event_error_details(codec, body, limits);
    return json_error_details(codec, body);
}

std::string error_body_line(std::string_view body) {
    std::string line;
    line.reserve(body.size());
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') continue;
        line.push_back((byte < 0x20 && c != '\t') || byte == 0x7F ? ' ' : c);
    }
    return line;
}

std::string squeezed(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (c == ' ' && (result.empty() || result.back() == ' ')) continue;
        result.push_back(c);
    }
    if (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
}

}  // namespace brindlax::llm
