// The byte form of native messages read back from bytes it never wrote: whatever the bytes, the
// decoder answers with messages or MessageCodecError, never reads past the end. The native
// archive checks a record's MAC first, so only this test feeds it damaged bytes.

#include "qarn/message_codec.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr qarn::MessageCodecLimits kLimits{100, 100, 16, 4096};

qarn::SharedDocument document(const char* text) {
    return std::make_shared<const qarn::json::Document>(qarn::json::parse(text, {4096, 16}));
}

std::vector<qarn::Message> sample() {
    qarn::Message message;
    message.id = "m1";
    qarn::ToolCall call;
    call.id = "call_1";
    call.input = document(R"({"q": [1, 2.5, null]})");
    qarn::Reasoning reasoning;
    reasoning.summary = {"a", "b"};
    reasoning.encrypted_content = "gAAA";
    qarn::ToolResult result{"call_1", "42", true, qarn::ToolResultHostMetadata{"t", "ok", true}};
    message.parts = {qarn::Text{std::string("raw \xff bytes")}, call, reasoning, result,
                     qarn::Image{"image/png", std::make_shared<const std::string>("AAAA"),
                                 qarn::ImageDetail::Low}};
    message.native =
        qarn::make_native_replay(qarn::NativeContext::Family::AnthropicMessages, "m",
                                 document(R"([{"type": "text"}])"), true, message.parts);
    message.wire_output = document(R"({"z": 1, "a": 2})");
    return {message, qarn::Message{}};
}

}  // namespace

TEST(MessageCodec, DecodesWhatItEncodedByteForByte) {
    const std::string bytes = qarn::encode_messages(sample(), kLimits);
    const auto decoded = qarn::decode_messages(bytes, kLimits);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(qarn::encode_messages(decoded, kLimits), bytes);
    EXPECT_EQ(std::get<qarn::Text>(decoded[0].parts[0]).value, "raw \xff bytes");
    EXPECT_EQ(decoded[0].wire_output->root().dump(), R"({"z":1,"a":2})");
    EXPECT_NE(qarn::replay_items(decoded[0], qarn::NativeContext::Family::AnthropicMessages),
              nullptr);
}

TEST(MessageCodec, EveryTruncationIsMalformed) {
    const std::string bytes = qarn::encode_messages(sample(), kLimits);
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        try {
            qarn::decode_messages(std::string_view(bytes).substr(0, size), kLimits);
            ADD_FAILURE() << "a cut at " << size << " decoded";
        } catch (const qarn::MessageCodecError& error) {
            EXPECT_EQ(error.reason(), qarn::MessageCodecError::Reason::Malformed) << size;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "a cut at " << size << " threw " << error.what();
        }
    }
}

TEST(MessageCodec, EveryChangedByteDecodesOrIsRefused) {
    const std::string bytes = qarn::encode_messages(sample(), kLimits);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        for (const unsigned char flip : {0x01, 0x80, 0xff}) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ flip);
            try {
                qarn::decode_messages(changed, kLimits);
            } catch (const qarn::MessageCodecError&) {
            } catch (const std::exception& error) {
                ADD_FAILURE() << "byte " << at << " threw " << error.what();
            }
        }
    }
}

TEST(MessageCodec, LimitsHoldForWritingAndReading) {
    const auto messages = sample();
    EXPECT_THROW(qarn::encode_messages(messages, {1, 100, 16, 4096}), qarn::MessageCodecError);
    EXPECT_THROW(qarn::encode_messages(messages, {100, 4, 16, 4096}), qarn::MessageCodecError);
    EXPECT_THROW(qarn::encode_messages(messages, {100, 100, 1, 4096}), qarn::MessageCodecError);
    const std::string bytes = qarn::encode_messages(messages, kLimits);
    try {
        qarn::decode_messages(bytes, {100, 4, 16, 4096});
        ADD_FAILURE() << "decoded past the part limit";
    } catch (const qarn::MessageCodecError& error) {
        EXPECT_EQ(error.reason(), qarn::MessageCodecError::Reason::Limit);
    }
}
