#pragma once

// What an error response's body says, in the server's own words. Not every server answers a
// failure in its family's format: a proxy that fails a stream it had begun may frame the error
// object as server-sent events, a web framework answers an unknown path with {"detail": ...}, a
// gateway with plain text or a page of HTML.

#include <string>
#include <string_view>

#include "brindlax/llm/wire_codec.hpp"
#include "qarn/transport/sse_limits.hpp"

namespace brindlax::llm {

// The message and vendor code of an error body: the family's error object, also when the body
// frames it as server-sent events; else the "message" or "detail" that other JSON error bodies
// carry. The message is empty when the body holds none of these.
ErrorDetails error_body_details(const WireCodec& codec, std::string_view body,
                                const qarn::transport::SseLimits& limits);

// The body as one line of text, for a body that holds no message: carriage returns are dropped
// and every other control character but the tab becomes a space. The API key holds none of them,
// so it is still found and cleaned in the line.
std::string error_body_line(std::string_view body);

// `text` with each run of spaces made one and none at either end.
std::string squeezed(std::string_view text);

}  // namespace brindlax::llm
