// The canonical text is what every stored id is computed over: it must not drift between values
// that are equal, and must refuse values that have no single text.

#include "brindlax/canonical_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace {

using brindlax::json;

// Keys are sorted at every depth and no whitespace is written. Array order is kept.
TEST(CanonicalJson, SortsKeysAndDropsWhitespace) {
    const json value = json::parse(R"({ "b": [1, 2.5, "x"], "a": {"d": null, "c": true} })");
    EXPECT_EQ(brindlax::canonical_json_text(value), R"({"a":{"c":true,"d":null},"b":[1,2.5,"x"]})");
}

// 1e2 and 100.0 give one number text. The escaped and raw forms of the same characters give one
// string text, so the digests match too.
TEST(CanonicalJson, EqualValuesParsedFromDifferentTextsHaveOneText) {
    const json first = json::parse(R"({"n": 1e2, "s": "\u00e9\n"})");
    const json second = json::parse("{\"s\":\"\xc3\xa9\\u000a\",\"n\":100.0}");
    EXPECT_EQ(brindlax::canonical_json_text(first), brindlax::canonical_json_text(second));
    EXPECT_EQ(brindlax::canonical_digest(first), brindlax::canonical_digest(second));
}

// NaN, infinity inside an array and a byte that is not valid UTF-8 have no single text, and each
// is refused.
TEST(CanonicalJson, RefusesValuesWithoutOneText) {
    EXPECT_THROW(brindlax::canonical_json_text(json(std::numeric_limits<double>::quiet_NaN())),
                 std::invalid_argument);
    EXPECT_THROW(
        brindlax::canonical_json_text(json::array({std::numeric_limits<double>::infinity()})),
        std::invalid_argument);
    EXPECT_THROW(brindlax::canonical_json_text(json("\xff")), std::invalid_argument);
}

// The digest is the algorithm name and a colon, followed by the hex of the hash.
TEST(CanonicalJson, DigestHasTheAlgorithmPrefix) {
    const std::string digest = brindlax::sha256_digest("");
    EXPECT_EQ(digest, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// An embedded NUL, text after the first value and 300 levels of nesting are each refused. A plain
// document parses the same as json::parse.
TEST(CanonicalJson, ParseRefusesNulTrailingTextAndDeepNesting) {
    EXPECT_THROW(brindlax::parse_json_text(std::string("{}\0", 3), "record"),
                 std::invalid_argument);
    EXPECT_THROW(brindlax::parse_json_text("{} {}", "record"), std::invalid_argument);
    EXPECT_THROW(brindlax::parse_json_text(std::string(300, '[') + std::string(300, ']'), "record"),
                 std::invalid_argument);
    EXPECT_EQ(brindlax::parse_json_text(R"({"a":[1]})", "record"), json::parse(R"({"a":[1]})"));
}

// The error message begins with the label the caller passed, so it names what failed to parse.
TEST(CanonicalJson, ParseErrorsNameWhatWasRead) {
    try {
        brindlax::parse_json_text("{\"a\":", "hook definition");
        FAIL() << "malformed text was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()).rfind("hook definition is not valid JSON", 0), 0u);
    }
}

}  // namespace
