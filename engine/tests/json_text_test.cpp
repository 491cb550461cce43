// The engine writes stored JSON text itself; it must be byte for byte what json::dump() wrote
// before, since stores keep and compare that text, and refuse what dump() refuses.

#include "brindlax/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using brindlax::json;

std::string every_byte_below(int end) {
    std::string text;
    for (int byte = 1; byte < end; ++byte) text += static_cast<char>(byte);
    return text;
}

TEST(JsonText, WritesWhatDumpWrites) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    const json cases[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::uint64_t>::max(),
        0.0,
        -0.0,
        1.0,
        0.1,
        -2.5e-7,
        1e16,
        1e15,
        123456789012345680.0,
        5e-324,
        std::numeric_limits<double>::max(),
        kNaN,
        kInf,
        -kInf,
        "",
        every_byte_below(0x80),
        std::string("nul \0 inside", 12),
        "\"quoted\" \\ back\\slash\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        json::object(),
        json::array(),
        {{"b", 1}, {"a\n\"", {1, 2.5, "x", nullptr}}, {"", json::object()}},
        json::array({json::array(), json::array({json::object()})}),
        json::binary({1, 2, 3}, 7),
    };
    for (const json& value : cases) {
        EXPECT_EQ(brindlax::json_text(value), value.dump()) << value.dump();
    }
}

TEST(JsonText, AppendsToWhatIsThere) {
    std::string out = "x=";
    brindlax::append_json_text(out, {{"k", "v"}});
    brindlax::append_json_string(out, "\t");
    EXPECT_EQ(out, R"(x={"k":"v"}"\t")");
}

TEST(JsonText, RefusesInvalidUtf8AsDumpDoes) {
    const std::string invalid[] = {
        "\xff",                // never a lead byte
        "ok \xc3",             // cut short at the end
        "\xc0\xaf",            // overlong
        "\xed\xa0\x80",        // a surrogate
        "\xf4\x90\x80\x80",    // above U+10FFFF
        "\xe2\x82 then text",  // cut short inside
    };
    for (const std::string& text : invalid) {
        for (const json& value : {json(text), json{{text, 1}}, json::array({1, text})}) {
            std::string expected;
            try {
                static_cast<void>(value.dump());
            } catch (const json::type_error& error) {
                expected = error.what();
            }
            ASSERT_FALSE(expected.empty());
            try {
                static_cast<void>(brindlax::json_text(value));
                ADD_FAILURE() << "wrote invalid UTF-8: " << expected;
            } catch (const json::type_error& error) {
                EXPECT_EQ(error.what(), expected);
            }
        }
    }
}

// Random trees of random numbers and of strings drawn from bytes that need escaping and from
// multibyte characters.
json random_value(std::mt19937_64& random, int depth) {
    const char* const pieces[] = {"a",    "\"",  "\\",       "\n",           "\x01",
                                  "\x1f", " ",   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                  "/",    "\x7f"};
    auto text = [&] {
        std::string built;
        for (auto n = random() % 6; n > 0; --n) built += pieces[random() % std::size(pieces)];
        return built;
    };
    switch (random() % (depth > 0 ? 8 : 6)) {
        case 0:
            return random() % 2 == 0;
        case 1:
            return static_cast<std::int64_t>(random());
        case 2:
            return random();
        case 3: {
            const auto bits = random();
            double number;
            std::memcpy(&number, &bits, sizeof number);
            return number;
        }
        case 4:
            return std::ldexp(static_cast<double>(random() % 100000),
                              static_cast<int>(random() % 80) - 40);
        case 5:
            return text();
        case 6: {
            json array = json::array();
            for (auto n = random() % 5; n > 0; --n)
                array.push_back(random_value(random, depth - 1));
            return array;
        }
        default: {
            json object = json::object();
            for (auto n = random() % 5; n > 0; --n)
                object[text()] = random_value(random, depth - 1);
            return object;
        }
    }
}

TEST(JsonText, WritesWhatDumpWritesForRandomTrees) {
    std::mt19937_64 random(20261215);
    for (int round = 0; round < 2000; ++round) {
        const json value = random_value(random, 4);
        ASSERT_EQ(brindlax::json_text(value), value.dump());
    }
}

}  // namespace
