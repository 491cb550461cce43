#pragma once

// Server-sent events, read incrementally from the bytes of a response as they arrive.
//
// Lines end with CR LF, LF or CR, also when a CR LF pair is split between two reads. A "data"
// field adds a line to the event's data, "event" names its type, a line opening with ':' is a
// comment, and an empty line completes the event. An event whose data is empty (a "data:" alone,
// the heartbeat proxies send to keep a connection open) is no event, as the format has it. Other
// fields (id, retry) are ignored: no reader of ours reconnects a stream. An event still open when
// the stream ends is dropped, as the format requires.
//
// The SseLimits bound what the reader holds, never the stream's length: the reader holds no more
// for a stream that runs long.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qarn/transport/sse_limits.hpp"

namespace brindlax::http {

// A stream went past one of its SseLimits.
class SseLimitExceeded : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SseReader {
  public:
    using OnEvent = std::function<void(std::string_view type, std::string_view data)>;

    explicit SseReader(qarn::transport::SseLimits limits) : limits_(limits) {}

    // Reads the next bytes of the stream and calls on_event for each event they complete.
    // Throws SseLimitExceeded once a line, an event's data or all the reader holds passes its
    // limit.
    void feed(std::string_view bytes, const OnEvent& on_event);

  private:
    void extend_line(std::string_view bytes);
    void end_line(const OnEvent& on_event);
    void dispatch(const OnEvent& on_event);

    qarn::transport::SseLimits limits_;
    bool skip_line_feed_ = false;  // the last byte was a CR: a LF right after it ends no line
    bool at_start_ = true;         // a byte order mark may open the stream
    std::string line_;
    std::string data_;
    std::string type_;
    bool has_data_ = false;
};

// Whether an event carries a message of a protocol that sends its messages as the data of
// unnamed events (which the reader names "message"), as JSON-RPC over server-sent events does in
// A2A and MCP. An event of another name is something a server sends beside them, such as a "ping"
// event with a timestamp that keeps the connection open, and carries none; but for "error": the
// A2A JS SDK sends the JSON-RPC error that ends a stream in an event of that name.
bool is_message_event(std::string_view type);

}  // namespace brindlax::http
