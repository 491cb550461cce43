/*
 * Turns JSON values into canonical text and sha256 digests, and parses outside text with a nesting
 * limit. Writing refuses NaN, infinities and strings that are not valid UTF-8. Parsing turns every
 * parser failure, and the depth refusal, into std::invalid_argument prefixed with what was being
 * parsed.
 */
#include "brindlax/canonical_json.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "brindlax/utf8.hpp"
#include "qarn/digest.hpp"

namespace brindlax {
namespace {

// Walks arrays and objects recursively. Only floats are tested, since integers are always finite.
void require_finite_numbers(const json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        throw std::invalid_argument("canonical JSON has no text for NaN or infinity");
    }
    if (value.is_structured()) {
        for (const auto& member : value) require_finite_numbers(member);
    }
}

// Counts nesting without recursion limits of its own, so a hostile text cannot exhaust the stack
// before the depth check refuses it.
class DepthLimit {
  public:
    explicit DepthLimit(std::size_t max_depth) : max_depth_(max_depth) {}

    // The parser calls this for each event. The depth is the number of containers already open, so
    // with max_depth 2 the third nested start (at depth 2) throws. Returning true keeps every
    // value.
    bool operator()(int depth, json::parse_event_t event, json& /*parsed*/) const {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth_) {
            throw std::invalid_argument("nesting deeper than " + std::to_string(max_depth_) +
                                        " levels");
        }
        return true;
    }

  private:
    std::size_t max_depth_;
};

}  // namespace

void require_canonical_text(const json& value) {
    require_finite_numbers(value);
    if (!is_valid_utf8_json(value)) {
        throw std::invalid_argument("canonical JSON text must be UTF-8");
    }
}

std::string canonical_json_text(const json& value) {
    require_finite_numbers(value);
    try {
        // Indent -1 writes compact text with no spaces. The strict handler throws type_error on
        // invalid UTF-8, which is reported here as invalid_argument.
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::type_error&) {
        throw std::invalid_argument("canonical JSON text must be UTF-8");
    }
}

json parse_json_text(std::string_view text, std::string_view what, std::size_t max_depth) {
    const std::string prefix = std::string(what) + " is not valid JSON: ";
    // A NUL byte is refused before parsing, with its own message.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        throw std::invalid_argument(prefix + "it contains a NUL byte");
    }
    try {
        return json::parse(text.begin(), text.end(), DepthLimit(max_depth));
    } catch (const json::parse_error& error) {
        throw std::invalid_argument(prefix + "malformed at byte " + std::to_string(error.byte));
    } catch (const json::out_of_range&) {
        throw std::invalid_argument(prefix + "it holds a number beyond the range of a double");
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(prefix + error.what());
    }
}

std::string sha256_digest(std::string_view text) { return "sha256:" + qarn::sha256_hex(text); }

// Built on canonical_json_text, so it refuses the same values.
std::string canonical_digest(const json& value) {
    return sha256_digest(canonical_json_text(value));
}

}  // namespace brindlax
