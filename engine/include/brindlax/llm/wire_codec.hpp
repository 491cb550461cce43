#pragma once

// The seam between the schema provider and the wire formats it speaks: one codec per provider
// family. A codec knows the family's request body, its collected reply and its event stream;
// everything else (HTTP, TLS, retries, deadlines, observers, assembling streamed parts into
// messages) is shared by every family and lives in the provider's transport.
//
// A codec turns a stream into the engine's stream events (qarn/stream_event.hpp): Begin, then
// per message MessageBegin, PartBegin, PartDelta ..., PartSeal, MessageSeal, and UsageUpdate,
// Stop, RawWire, ResponseEnvelope and Commit as the wire reports them. The transport assembles
// the messages from those events and fills each seal's snapshot with the part's whole text, so
// a codec emits seals without one. A part's deltas on the Signature channel are its signature
// (a reasoning part's encrypted content); a Reasoning part's text is its reasoning, or its
// summary when its header names the wire type kReasoningSummary.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "brindlax/llm/schema_provider.hpp"
#include "brindlax/provider_request.hpp"
#include "qarn/completion.hpp"
#include "qarn/descriptor/codec_limits.hpp"
#include "qarn/descriptor/family_rules.hpp"
#include "qarn/error.hpp"
#include "qarn/runtime/semantic_limits.hpp"
#include "qarn/stream_event.hpp"

namespace brindlax::llm {

// The wire type that marks a streamed Reasoning part's text as the reasoning's summary.
inline constexpr std::string_view kReasoningSummary = "summary_text";

// A request the codec will not encode. The provider refuses it with this kind and message
// (InvalidRequest, Unsupported or ResourceLimit) instead of sending it.
class RequestRefused : public std::runtime_error {
  public:
    RequestRefused(qarn::ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}

    qarn::ErrorKind kind() const noexcept { return kind_; }

  private:
    qarn::ErrorKind kind_;
};

// What the provider sent cannot be read in the family's format.
class MalformedReply : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The provider reported a failure inside a successful response, for example an error event in
// the middle of a stream.
class ReportedFailure : public std::runtime_error {
  public:
    ReportedFailure(const std::string& message, std::string vendor_code)
        : std::runtime_error(message), vendor_code_(std::move(vendor_code)) {}

    const std::string& vendor_code() const noexcept { return vendor_code_; }

  private:
    std::string vendor_code_;
};

// A reply went past a bound of the runtime's limits.
class ReplyLimitExceeded : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class WireTextCache;

// What a codec may consult while it encodes a request.
struct EncodeContext {
    const qarn::descriptor::FamilyRules& family;
    const qarn::descriptor::ModelRules* model;  // null when the policy does not know the model
    const qarn::descriptor::CodecLimitSet& limits;
    // The endpoint is a routing service (its origin is one of the family's openrouter_origins),
    // which takes routing controls that the family's own service does not.
    bool routing_service;
    const SchemaProvider::Defaults& defaults;
    // The wire text of held messages this provider encoded before (wire_text_cache.hpp).
    WireTextCache& wire_texts;
};

// What a codec may consult while it decodes a reply.
struct DecodeContext {
    const qarn::descriptor::FamilyRules& family;
    const qarn::SemanticLimits& limits;
};

// The message and code a provider gave in an error response; empty when it gave none.
struct ErrorDetails {
    std::string message;
    std::string vendor_code;
};

using EventSink = std::function<void(const qarn::StreamEvent&)>;

// Reads one response's server-sent events.
class StreamDecoder {
  public:
    virtual ~StreamDecoder() = default;

    // One event of the stream: its type ("message" when the stream names none) and its data. An
    // event named "ping" never comes here: the transport passes it on in every family.
    // Emits the engine events it causes into `sink`, in order; throws MalformedReply,
    // ReportedFailure or ReplyLimitExceeded.
    virtual void on_event(std::string_view type, std::string_view data, const EventSink& sink) = 0;
    // True once the stream has said that it is complete. A stream that ends before is cut off.
    virtual bool complete() const = 0;
    // What the decoder keeps of the stream besides its parts' bytes: merged envelope members,
    // list entries, items that open no part, the wire form of a part's opening or closing event.
    // The transport bounds it with the reply.
    virtual std::uint64_t kept_bytes() const = 0;
};

class WireCodec {
  public:
    virtual ~WireCodec() = default;

    // The family's id, as descriptors name it.
    virtual std::string_view family() const = 0;
    // The path, after the descriptor's base URL, that the request is posted to.
    virtual std::string path(const ProviderRequest& request) const = 0;
    // The request's wire body, for the request's mode. Throws RequestRefused.
    virtual std::string encode(const ProviderRequest& request,
                               const EncodeContext& context) const = 0;
    // A collected reply's body. Throws MalformedReply, ReportedFailure or ReplyLimitExceeded.
    virtual qarn::Completion decode_collected(std::string_view body,
                                              const DecodeContext& context) const = 0;
    virtual std::unique_ptr<StreamDecoder> stream_decoder(const DecodeContext& context) const = 0;
    // What an error response's body says; never throws.
    virtual ErrorDetails error_details(std::string_view body) const = 0;
};

// The codec of `family`, or null when the engine does not speak that family yet.
const WireCodec* find_codec(std::string_view family);

}  // namespace brindlax::llm
