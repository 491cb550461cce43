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

TEST(SseReader, LimitsCutTheStreamOff) {
    qarn::transport::SseLimits limits{
        .max_line_bytes = 10, .max_event_bytes = 12, .max_total_bytes = 40};
    EXPECT_THROW(read_in_pieces("data: 0123456789\n\n", 4, limits), SseLimitExceeded);
    EXPECT_THROW(read_in_pieces("data: 0123\ndata: 4567\ndata: 890\n\n", 4, limits),
                 SseLimitExceeded);
    EXPECT_THROW(read_in_pieces(std::string(41, '\n'), 41, limits), SseLimitExceeded);
    EXPECT_EQ(read_in_pieces("data: 0123\n\n", 4, limits), (Events{{"message", "0123"}}));
}

}  // namespace
