#include "reply_reader.hpp"

#include <algorithm>
#include <variant>

#include "codec_support.hpp"

namespace brindlax::llm {
namespace {

bool is_event_stream(const std::map<std::string, std::string>& headers) {
    const auto type = headers.find("content-type");
    return type != headers.end() && type->second.starts_with("text/event-stream");
}

// A stream's line and event, and so what its reader holds at once, may be as large as a
// collected reply: a stream reads whatever its collected call reads, also a closing event that
// repeats the whole output. Its length has no bound of its own: the reply it assembles is bounded
// (count_reply_bytes), and the deadline ends a stream that never ends.
qarn::transport::SseLimits stream_limits(const qarn::runtime::Limits& limits) {
    qarn::transport::SseLimits stream = limits.sse;
    stream.max_line_bytes = std::max(stream.max_line_bytes, limits.max_response_bytes);
    stream.max_event_bytes = std::max(stream.max_event_bytes, limits.max_response_bytes);
    stream.max_total_bytes = std::max(stream.max_total_bytes, limits.max_response_bytes);
    return stream;
}

ReplyLimitExceeded reply_too_large(std::uint64_t limit) {
    return ReplyLimitExceeded("The provider's reply is larger than " + std::to_string(limit) +
                              " bytes");
}

}  // namespace

ReplyReader::ReplyReader(const WireCodec& codec, const DecodeContext& context,
                         const qarn::runtime::Limits& limits, ProviderMode mode, ObserverGate& gate)
    : codec_(codec),
      context_(context),
      limits_(limits),
      mode_(mode),
      gate_(gate),
      events_(stream_limits(limits)),
      assembler_(limits.semantic),
      sink_([this](const qarn::StreamEvent& event) { emit(event); }) {}

void ReplyReader::on_head(long status, const std::map<std::string, std::string>& headers) {
    status_ = status;
    headers_ = headers;
    if (!succeeded() || mode_ != ProviderMode::Stream) return;
    if (!is_event_stream(headers)) {
        throw MalformedReply("The provider answered a streamed request without an event stream");
    }
    decoder_ = codec_.stream_decoder(context_);
}

void ReplyReader::on_body(std::string_view bytes) {
    if (!succeeded()) {
        const std::size_t room =
            limits_.max_error_bytes - std::min<std::size_t>(body_.size(), limits_.max_error_bytes);
        body_.append(bytes.substr(0, room));
        if (bytes.size() > room) {
            error_body_cut_ = true;
            throw ErrorBodyKept{};
        }
        return;
    }
    if (decoder_) {
        events_.feed(bytes, [this](std::string_view type, std::string_view data) {
            if (type == "ping") return pass_ping(data);
            decoder_->on_event(type, data, sink_);
            bound_reply();
        });
        return;
    }
    if (body_.size() + bytes.size() > limits_.max_response_bytes) {
        throw reply_too_large(limits_.max_response_bytes);
    }
    body_.append(bytes);
}

// A ping keeps the connection open while the model works, wherever in the stream it comes:
// before the stream's first event, after its last, in any family. It is no output of the model,
// and its data is whatever the server's keep-alive writes: JSON from the messages API, the time
// from some event-stream servers. Data that is no JSON passes as a JSON string.
void ReplyReader::pass_ping(std::string_view data) {
    qarn::json::Value payload;
    try {
        payload = qarn::json::parse(data, {data.size(), context_.limits.max_json_depth}).root();
    } catch (const qarn::json::ParseError&) {
        payload = std::string(data);
    }
    gate_.deliver(qarn::RawWire{"ping", shared_document(std::move(payload))});
}

void ReplyReader::count_reply_bytes(const qarn::StreamEvent& event) {
    const auto* delta = std::get_if<qarn::PartDelta>(&event);
    if (!delta) return;
    reply_bytes_ += delta->bytes.size();
    bound_reply();
}

// What a stream assembles is bounded as a collected reply is: its parts' text, arguments and
// signatures, and what the decoder keeps of the wire beside them, together.
void ReplyReader::bound_reply() const {
    if (reply_bytes_ + decoder_->kept_bytes() > limits_.max_response_bytes)
        throw reply_too_large(limits_.max_response_bytes);
}

// The assembler sees each event first, so a seal reaches the observer with its snapshot.
void ReplyReader::emit(const qarn::StreamEvent& event) {
    output_seen_ = true;
    count_reply_bytes(event);
    const std::optional<std::string_view> snapshot = assembler_.apply(event);
    if (!snapshot) return gate_.deliver(event);
    qarn::PartSeal seal = std::get<qarn::PartSeal>(event);
    seal.snapshot = snapshot;
    gate_.deliver(seal);
}

qarn::Completion ReplyReader::completion() const {
    if (mode_ != ProviderMode::Stream) return codec_.decode_collected(body_, context_);
    if (!decoder_ || !decoder_->complete()) {
        throw StreamCutOff("The provider's event stream ended before it was complete");
    }
    return assembler_.completion();
}

qarn::PartialCompletion ReplyReader::partial() const { return assembler_.partial(); }

}  // namespace brindlax::llm
