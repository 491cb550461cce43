#pragma once

// The JSON-RPC 2.0 frame around every A2A call.

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlax/json.hpp"
#include "brindlax/safe_text.hpp"

namespace brindlax::a2a {

// The request's text. Text in `params` that is not UTF-8 is refused with std::invalid_argument.
std::string rpc_request_text(std::string_view method, const json& params, std::int64_t id);

// The text of a response, parsed; refuses text that is not JSON with std::runtime_error.
json parse_rpc_text(std::string_view text, std::string_view method);

// The `result` of the response to request `id`; an `error` member is thrown as A2ARpcError with
// its code and a message naming the method, the agent's text cleaned of `secrets`; anything
// else that is not this request's JSON-RPC 2.0 response as std::runtime_error. An error under a
// null id counts: an agent that could not read the request cannot name it.
json rpc_result(const json& response, std::string_view method, std::int64_t id,
                const SentSecrets& secrets);

// Whether an error says the agent does not speak the dialect the call was made in: it does not
// know the method, or refuses the protocol version.
bool is_dialect_refusal(std::int32_t code);

}  // namespace brindlax::a2a
