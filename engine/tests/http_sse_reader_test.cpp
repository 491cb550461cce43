// The server-sent event reader of the HTTP layer, fed the way a network delivers bytes: in
// pieces that split lines, line endings and multi-byte markers anywhere.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "brindlax/http/sse_reader.hpp"

namespace {

using brindlax::http::SseLimitExceeded;
using brindlax::http::SseReader;
using Events = std::vector<std::pair<std::string, std::string>>;

Events read_in_pieces(const std::string& stream, std::size_t piece,
                      qarn::transport::SseLimits limits = {}) {
    Events events;
    SseReader reader(limits);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(std::string_view(stream).substr(at, piece),
                    [&](std::string_view type, std::string_view data) {
                        events.emplace_back(std::string(type), std::string(data));
                    });
    }
    return events;
}

TEST(SseReader, EveryLineEndingEndsLinesWhereverTheBytesAreSplit) {
    const std::string stream =
        "\xEF\xBB\xBF"
        "data: one\r\n\r\n"
        "event: delta\rdata: two\r\r"
        ": a comment\n"
        "data: three\ndata:four\nid: 7\nretry: 10\n\n"
        "data: cut off at the end";
    const Events expected = {{"message", "one"}, {"delta", "two"}, {"message", "three\nfour"}};
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        EXPECT_EQ(read_in_pieces(stream, piece), expected) << "pieces of " << piece << " bytes";
    }
}

TEST(SseReader, AnEventWithoutDataIsNoEvent) {
    const std::string heartbeats =
        "event: ping\n\n\n\ndata\n\ndata:\r\n\r\ndata: \r\rid: 1\n\n: hi\n\n";
    EXPECT_EQ(read_in_pieces(heartbeats + "data: {}\n\n", 3), (Events{{"message", "{}"}}));
}

// What the reader says when the stream passes one of its limits; empty when it does not.
std::string limit_passed(const std::string& stream, qarn::transport::SseLimits limits) {
    try {
        read_in_pieces(stream, 4, limits);
    } catch (const SseLimitExceeded& passed) {
        return passed.what();
    }
    return "";
}

constexpr qarn::transport::SseLimits kSmall{
    .max_line_bytes = 10, .max_event_bytes = 12, .max_total_bytes = 20};

TEST(SseReader, LimitsCutTheStreamOff) {
    EXPECT_EQ(limit_passed("data: 0123456789\n\n", kSmall),
              "The event stream sent a line longer than the limit of 10 bytes");
    EXPECT_EQ(limit_passed("data: 0123\ndata: 4567\ndata: 890\n\n", kSmall),
              "The event stream sent an event longer than the limit of 12 bytes");
    // Eleven bytes of data held while a comment line of ten is read.
    EXPECT_EQ(limit_passed("data:01234\ndata:56789\n: comments\n\n", kSmall),
              "The event stream sent an event and line together longer than the limit of 20 bytes");
    EXPECT_EQ(read_in_pieces("data: 0123\n: comment\n\n", 4, kSmall),
              (Events{{"message", "0123"}}));
}

TEST(SseReader, AStreamOfAnyLengthIsRead) {
    std::string stream;
    for (int event = 0; event < 1000; ++event) stream += "data: 0123\n\n: ping\n\n";
    EXPECT_EQ(read_in_pieces(stream, 7, kSmall).size(), 1000u);
}

}  // namespace
