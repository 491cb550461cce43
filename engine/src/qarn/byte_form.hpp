/*
 * ByteWriter appends encoded values to a string the caller owns. ByteReader decodes the same
 * layout from a view by moving one position forward through it. Each write method has a read
 * method of the same name that expects exactly the bytes it emits, so a record must be read back
 * with the same calls in the order they were written. The reader checks every length against the
 * bytes that remain before it copies or loops, and it reports any shortfall or out-of-range value
 * by throwing through malformed.
 */
#pragma once

// Primitives of the engine's length-prefixed binary forms (the message codec, the native
// archive's records): integers little-endian, texts as a 64-bit length and their raw bytes.
// Reading refuses anything cut short with MessageCodecError (Malformed).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/message_codec.hpp"

namespace qarn {

// Holds a reference, so the string must outlive the writer; it only appends and never clears what
// the string already held.
class ByteWriter {
  public:
    explicit ByteWriter(std::string& out) : out_(out) {}

    void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void flag(bool value) { u8(value ? 1 : 0); }
    // Least significant byte first: 0x0102 becomes 02 01 00 00 00 00 00 00.
    void u64(std::uint64_t value) {
        for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    // Writes the two's complement bits, so -1 becomes FF FF FF FF and ByteReader::i32 gives back
    // -1.
    void i32(std::int32_t value) {
        const auto bits = static_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(bits >> shift));
    }
    // Stored as an i32, which ByteReader::enumeration then range-checks against the last
    // enumerator.
    template <class Enum>
    void enumeration(Enum value) {
        i32(static_cast<std::int32_t>(value));
    }
    // No terminator: "ab" takes ten bytes, an 8-byte length of 2 followed by 'a' and 'b'.
    void text(std::string_view value) {
        u64(value.size());
        out_.append(value);
    }
    // A flag byte comes first and the text follows only when present, so an empty string and no
    // string encode differently.
    void optional_text(const std::optional<std::string>& value) {
        flag(value.has_value());
        if (value) text(*value);
    }
    void texts(const std::vector<std::string>& values) {
        u64(values.size());
        for (const auto& value : values) text(value);
    }

  private:
    std::string& out_;
};

// Views bytes it does not own, which must outlive the reader; position_ only moves forward and
// never passes bytes_.size().
class ByteReader {
  public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    // Lets a caller notice bytes left over after the last field of a record.
    bool at_end() const { return position_ == bytes_.size(); }
    // What is left, which the reader then counts as read.
    std::string_view rest() {
        const std::string_view left = bytes_.substr(position_);
        position_ = bytes_.size();
        return left;
    }

    std::uint8_t u8() {
        need(1);
        return static_cast<std::uint8_t>(bytes_[position_++]);
    }
    bool flag() {
        const std::uint8_t value = u8();
        // Only 0 and 1 are accepted, so each bool has exactly one encoding.
        if (value > 1) malformed("a flag holds " + std::to_string(value));
        return value == 1;
    }
    std::uint64_t u64() {
        // next() does no bounds check, so need() must first cover the whole width.
        need(8);
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 8) value |= std::uint64_t{next()} << shift;
        return value;
    }
    std::int32_t i32() {
        need(4);
        std::uint32_t bits = 0;
        for (int shift = 0; shift < 32; shift += 8) bits |= std::uint32_t{next()} << shift;
        return static_cast<std::int32_t>(bits);
    }
    // An enumeration value from 0 to `last`.
    template <class Enum>
    Enum enumeration(Enum last, const char* name) {
        const std::int32_t value = i32();
        // Assumes the enumerators run without gaps from 0 to last; a stored 5 with last equal to 3
        // throws.
        if (value < 0 || value > static_cast<std::int32_t>(last)) {
            malformed(std::string(name) + " " + std::to_string(value) + " is unknown");
        }
        return static_cast<Enum>(value);
    }
    std::string text() {
        // count() has already checked size against the bytes left, so both the substr and the new
        // position stay in range.
        const std::uint64_t size = count();
        std::string value(bytes_.substr(position_, size));
        position_ += size;
        return value;
    }
    std::optional<std::string> optional_text() {
        if (!flag()) return std::nullopt;
        return text();
    }
    std::vector<std::string> texts() {
        // The count is checked before the loop, so a claim of 1000 texts with 3 bytes left is
        // refused before any text is read.
        const std::uint64_t size = count();
        std::vector<std::string> values;
        for (std::uint64_t i = 0; i < size; ++i) values.push_back(text());
        return values;
    }
    // A length or element count: every element takes at least one byte, so a count beyond the
    // bytes left is malformed however it was made.
    std::uint64_t count() {
        const std::uint64_t value = u64();
        if (value > bytes_.size() - position_) malformed("a length runs past the end");
        return value;
    }

    [[noreturn]] static void malformed(const std::string& what) {
        throw MessageCodecError(MessageCodecError::Reason::Malformed,
                                "The stored bytes are malformed: " + what);
    }

  private:
    std::uint8_t next() { return static_cast<std::uint8_t>(bytes_[position_++]); }
    // position_ never exceeds bytes_.size(), so the subtraction cannot wrap.
    void need(std::size_t size) const {
        if (bytes_.size() - position_ < size) malformed("they end too early");
    }

    std::string_view bytes_;
    std::size_t position_ = 0;
};

}  // namespace qarn
