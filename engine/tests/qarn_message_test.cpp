/*
 * Checks that a copied qarn::Message copies its parts but shares its native payload and wire
 * output. Also checks that each NativeContext family maps to its id while an unknown value is
 * refused, and that an image needs data to be valid.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "qarn/image.hpp"
#include "qarn/message.hpp"

TEST(QarnMessage, CopiesShareTheNativePayloadAndWireOutput) {
    qarn::Message original;
    original.parts.push_back(qarn::Text{"hello"});
    original.native = std::make_shared<const qarn::NativeReplayPayload>(
        qarn::NativeReplayPayload{{}, nullptr, true, {}});
    original.wire_output =
        std::make_shared<const qarn::json::Document>(qarn::json::Value::object());

    // Parts are copied by value, so editing the copy leaves the original's text unchanged; the two
    // shared_ptr members point at the same objects.
    qarn::Message copy = original;
    std::get<qarn::Text>(copy.parts[0]).value = "changed";

    EXPECT_EQ(copy.native, original.native);
    EXPECT_EQ(copy.wire_output, original.wire_output);
    EXPECT_EQ(std::get<qarn::Text>(original.parts[0]).value, "hello");
}

TEST(QarnNativeContext, FamilyNamesAreTheDescriptorFamilyIds) {
    using Family = qarn::NativeContext::Family;
    EXPECT_EQ(qarn::NativeContext::family_name(Family::OpenAiChat), "openai.chat");
    EXPECT_EQ(qarn::NativeContext::family_name(Family::OpenAiResponses), "openai.responses");
    EXPECT_EQ(qarn::NativeContext::family_name(Family::AnthropicMessages), "anthropic.messages");
    EXPECT_EQ(qarn::NativeContext::family_name(Family::GoogleGenerate), "google.generate");
    EXPECT_EQ(qarn::NativeContext::family_name(Family::GoogleInteractions), "google.interactions");
    // 99 names no family, so family_name throws instead of returning a name.
    EXPECT_THROW(qarn::NativeContext::family_name(static_cast<Family>(99)), std::invalid_argument);
}

// Python always builds images with data; images the engine builds may carry none.
TEST(QarnImage, ImageWithoutDataIsInvalid) {
    // Type, detail and second argument are the same both times; only the null data pointer makes
    // the first image invalid.
    EXPECT_FALSE(
        qarn::valid_image(qarn::Image{"image/gif", nullptr, qarn::ImageDetail::Auto}, 1024));
    EXPECT_TRUE(qarn::valid_image(
        qarn::Image{"image/gif", std::make_shared<const std::string>("R0lGODlhOw=="),
                    qarn::ImageDetail::Auto},
        1024));
}
