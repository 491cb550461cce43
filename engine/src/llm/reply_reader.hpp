#pragma once

// Receives one attempt's HTTP response and reads it in the codec's format: a collected body, or
// an event stream whose events go to the assembler and then, within its limits, to the
// request's observer as they arrive (a ping straight to the observer, whatever the family). An
// error response's body is kept for its message.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/http/exchange.hpp"
#include "brindlax/http/sse_reader.hpp"
#include "brindlax/llm/wire_codec.hpp"
#include "brindlax/provider_mode.hpp"
#include "observer_gate.hpp"
#include "qarn/runtime/limits.hpp"
#include "stream_assembler.hpp"

namespace brindlax::llm {

// Thrown by the reader once it holds as much of an error body as it keeps; not a failure.
struct ErrorBodyKept {};

class ReplyReader : public http::Receiver {
  public:
    ReplyReader(const WireCodec& codec, const DecodeContext& context,
                const qarn::runtime::Limits& limits, ProviderMode mode, ObserverGate& gate);

    void on_head(long status, const std::map<std::string, std::string>& headers) override;
    void on_body(std::string_view bytes) override;

    long status() const { return status_; }
    bool succeeded() const { return status_ >= 200 && status_ < 300; }
    const std::map<std::string, std::string>& headers() const { return headers_; }
    const std::string& error_body() const { return body_; }
    // The error body went on past what is kept of it.
    bool error_body_cut() const { return error_body_cut_; }
    // Stream events have been produced: the reply's output has been seen.
    bool output_seen() const { return output_seen_; }

    // The reply of a response that arrived whole. Throws what the codec throws, and
    // MalformedReply for a stream that broke off before it was complete.
    qarn::Completion completion() const;
    // What a failed attempt produced before it failed.
    qarn::PartialCompletion partial() const;

  private:
    void pass_ping(std::string_view data);
    void count_reply_bytes(const qarn::StreamEvent& event);
    void bound_reply() const;
    void emit(const qarn::StreamEvent& event);

    const WireCodec& codec_;
    const DecodeContext& context_;
    const qarn::runtime::Limits& limits_;
    ProviderMode mode_;
    ObserverGate& gate_;
    long status_ = 0;
    std::map<std::string, std::string> headers_;
    std::string body_;  // a collected reply, or an error response's body
    std::unique_ptr<StreamDecoder> decoder_;
    http::SseReader events_;
    StreamAssembler assembler_;
    EventSink sink_;
    std::uint64_t reply_bytes_ = 0;  // what the stream's parts hold
    bool output_seen_ = false;
    bool error_body_cut_ = false;
};

// The stream ended before the provider said it was complete.
class StreamCutOff : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace brindlax::llm
