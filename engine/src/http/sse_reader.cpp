/*
 * Parses a Server-Sent Events byte stream incrementally. `feed()` accepts chunks split anywhere
 * and cuts them into lines ended by CR, LF or CRLF, holding a partial line in `line_` between
 * calls. `end_line()` reads each line as a field, gathering `data` and `event` values, and a blank
 * line makes `dispatch()` deliver the gathered event to `on_event`. The open line, a pending CR
 * and the first-line flag persist across calls. Exceeding any limit throws `SseLimitExceeded`.
 */
#include "brindlax/http/sse_reader.hpp"

#include <algorithm>
#include <string>

namespace brindlax::http {
namespace {

// The UTF-8 byte order mark, stripped once from the start of the stream.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the line ends, or npos: one pass over the bytes, where find_first_of would look each byte
// up in the set of two, which is what reading a long stream costs most.
std::size_t line_end(std::string_view bytes) {
    const auto end = std::find_if(bytes.begin(), bytes.end(),
                                  [](char byte) { return byte == '\r' || byte == '\n'; });
    return end == bytes.end() ? std::string_view::npos
                              : static_cast<std::size_t>(end - bytes.begin());
}

std::string past_limit(const char* what, std::uint64_t limit) {
    return std::string("The event stream sent ") + what + " longer than the limit of " +
           std::to_string(limit) + " bytes";
}

}  // namespace

void SseReader::feed(std::string_view bytes, const OnEvent& on_event) {
    while (!bytes.empty()) {
        // A CR ending the last chunk may have its LF at the front of this one; for "a\r" then
        // "\nb", the LF is skipped instead of forming an empty line that would dispatch an event.
        if (skip_line_feed_) {
            skip_line_feed_ = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        const std::size_t end = line_end(bytes);
        // With no terminator, `substr(0, npos)` takes the whole rest, which stays buffered until a
        // later feed ends the line.
        extend_line(bytes.substr(0, end));
        if (end == std::string_view::npos) return;
        skip_line_feed_ = bytes[end] == '\r';
        bytes.remove_prefix(end + 1);
        end_line(on_event);
    }
}

// The open line counts against what the reader holds with the event it belongs to.
void SseReader::extend_line(std::string_view bytes) {
    // Both limits are checked before appending, so the held bytes never pass them.
    if (line_.size() + bytes.size() > limits_.max_line_bytes) {
        throw SseLimitExceeded(past_limit("a line", limits_.max_line_bytes));
    }
    if (line_.size() + bytes.size() + data_.size() + type_.size() > limits_.max_total_bytes) {
        throw SseLimitExceeded(past_limit("an event and line together", limits_.max_total_bytes));
    }
    line_.append(bytes);
}

void SseReader::end_line(const OnEvent& on_event) {
    std::string_view line = line_;
    // Only the stream's first line is checked for the mark.
    if (at_start_) {
        at_start_ = false;
        if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    }
    // A blank line ends the event; a line starting with ':' is a comment and is dropped.
    if (line.empty()) {
        dispatch(on_event);
    } else if (line.front() != ':') {
        const std::size_t colon = line.find(':');
        // Without a colon the whole line is the field name with an empty value, so a bare "data"
        // adds an empty data line.
        const std::string_view field = line.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        // Only one leading space is removed: "data:  x" gives " x".
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (field == "data") {
            // Data lines join with '\n': "data: a" then "data: b" gives "a\nb".
            if (has_data_) data_.push_back('\n');
            data_.append(value);
            has_data_ = true;
            if (data_.size() > limits_.max_event_bytes) {
                throw SseLimitExceeded(past_limit("an event", limits_.max_event_bytes));
            }
        } else if (field == "event") {
            // Other fields, such as id or retry, are ignored.
            type_.assign(value);
        }
    }
    line_.clear();
}

void SseReader::dispatch(const OnEvent& on_event) {
    // An event whose data is empty, such as one with only "data:", is not delivered; the type
    // defaults to "message". The state is reset either way.
    if (!data_.empty()) on_event(type_.empty() ? std::string_view("message") : type_, data_);
    data_.clear();
    type_.clear();
    has_data_ = false;
}

bool is_message_event(std::string_view type) { return type == "message" || type == "error"; }

}  // namespace brindlax::http
