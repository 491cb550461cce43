/*
 * Frames each A2A call as a JSON-RPC 2.0 request and unpacks the response. rpc_request_text
 * serializes the request with strict UTF-8 checking. parse_rpc_text parses agent text with a depth
 * bound. rpc_result checks the version and id, then returns the result or throws the error as
 * A2ARpcError. is_dialect_refusal lets the client tell a dialect mismatch from any other agent
 * error.
 */
#include "json_rpc.hpp"

#include <limits>
#include <stdexcept>

#include "brindlax/a2a/rpc_error.hpp"
#include "brindlax/canonical_json.hpp"
#include "json_fields.hpp"

namespace brindlax::a2a {
namespace {

constexpr std::int32_t kMethodNotFound = -32601;
constexpr std::int32_t kVersionNotSupported = -32009;
// Deep enough for any record an agent sends, shallow enough for the native stack.
constexpr std::size_t kMaxAnswerDepth = 128;

std::int32_t error_code(const json& error, std::string_view method) {
    const json* code = fields::find(error, "code");
    // A missing code or one that is not an integer, such as 1.5 or "x", refuses the error record.
    if (code == nullptr || !code->is_number_integer()) {
        fields::refuse("error of " + std::string(method), "its code is not an integer");
    }
    const auto value = code->get<std::int64_t>();
    // Codes must fit in 32 bits, since A2ARpcError carries an int32.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        fields::refuse("error of " + std::string(method), "its code is out of range");
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::string rpc_request_text(std::string_view method, const json& params, std::int64_t id) {
    const json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    try {
        // With the strict handler, invalid UTF-8 throws json::type_error rather than being
        // replaced or skipped.
        return request.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::type_error&) {
        throw std::invalid_argument("an A2A request holds text that is not UTF-8");
    }
}

json parse_rpc_text(std::string_view text, std::string_view method) {
    try {
        return parse_json_text(text, "the answer to " + std::string(method), kMaxAnswerDepth);
    } catch (const std::invalid_argument& error) {
        // Converted to runtime_error so callers treat unreadable text as the agent's fault;
        // discover catches exactly runtime_error.
        throw std::runtime_error(error.what());
    }
}

json rpc_result(const json& response, std::string_view method, std::int64_t id,
                const SentSecrets& secrets) {
    const std::string record = "answer to " + std::string(method);
    const json& object = fields::object(response, record);
    const auto version = object.find("jsonrpc");
    // The version member must be exactly the string "2.0".
    if (version == object.end() || *version != "2.0")
        fields::refuse(record, "it is not a JSON-RPC 2.0 response");
    const json* error = fields::find(object, "error");
    const auto answered = object.find("id");
    const bool names_this_request = answered != object.end() && *answered == id;
    // A response is accepted under a foreign id only when it carries an error and its id is
    // explicitly null. For example, id 7 against request 5 is refused, even when it carries an
    // error.
    if (!names_this_request && !(error && answered != object.end() && answered->is_null()))
        fields::refuse(record,
                       "it answers another request than this one (id " + std::to_string(id) + ")");
    if (error) {
        const json& details = fields::object(*error, record);
        const std::int32_t code = error_code(details, method);
        // The agent may echo the request's credentials, so its message is cleaned before it enters
        // the exception.
        const std::string message = secrets.cleaned(fields::text(details, "message", record));
        throw A2ARpcError(code, "A2A agent answered " + std::string(method) + " with error " +
                                    std::to_string(code) + ": " + message);
    }
    auto result = object.find("result");
    // A result of null is present and is returned as is; only a missing member is refused.
    if (result == object.end()) fields::refuse(record, "it holds neither a result nor an error");
    return *result;
}

bool is_dialect_refusal(std::int32_t code) {
    return code == kMethodNotFound || code == kVersionNotSupported;
}

}  // namespace brindlax::a2a
