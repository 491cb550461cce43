#include "qarn/image.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qarn {
namespace {

using Bytes = std::vector<unsigned char>;

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The decoded length of strict base64 text, or nothing when the text is not strict base64.
// Providers accept only this form, and it lets the size be checked before anything is decoded.
std::optional<std::size_t> strict_base64_size(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!is_base64_digit(text[i])) return std::nullopt;
    }
    return text.size() / 4 * 3 - padding;
}

// Decodes text that strict_base64_size accepted; the decoder counts padding as zero bytes.
std::optional<Bytes> decode_base64(std::string_view text, std::size_t decoded_size) {
    if (text.size() > INT_MAX) return std::nullopt;
    Bytes bytes(text.size() / 4 * 3);
    const int written =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) return std::nullopt;
    bytes.resize(decoded_size);
    return bytes;
}

bool starts_with(const Bytes& bytes, std::string_view prefix, std::size_t offset = 0) {
    if (bytes.size() < offset + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char expected, unsigned char actual) {
                          return static_cast<unsigned char>(expected) == actual;
                      });
}

bool ends_with(const Bytes& bytes, std::string_view suffix) {
    return bytes.size() >= suffix.size() &&
           starts_with(bytes, suffix, bytes.size() - suffix.size());
}

std::uint32_t read_big_endian_u32(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
           std::uint32_t{bytes[offset + 2]} << 8 | std::uint32_t{bytes[offset + 3]};
}

std::uint32_t read_little_endian_u32(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset + 3]} << 24 | std::uint32_t{bytes[offset + 2]} << 16 |
           std::uint32_t{bytes[offset + 1]} << 8 | std::uint32_t{bytes[offset]};
}

// A PNG opens with its signature and a 13-byte header chunk naming a non-empty size, and closes
// with the end chunk; a truncated file lacks the latter.
bool is_png(const Bytes& bytes) {
    using namespace std::string_view_literals;
    constexpr auto signature = "\x89PNG\r\n\x1a\n"sv;
    constexpr auto header_chunk_start = "\0\0\0\x0dIHDR"sv;
    constexpr auto end_chunk = "\0\0\0\0IEND\xae\x42\x60\x82"sv;
    if (!starts_with(bytes, signature) || !starts_with(bytes, header_chunk_start, signature.size()))
        return false;
    constexpr std::size_t header_chunk_size = 25;  // length, type, 13 bytes of data, checksum
    if (bytes.size() < signature.size() + header_chunk_size + end_chunk.size()) return false;
    const std::size_t size_at = signature.size() + header_chunk_start.size();
    const bool has_size =
        read_big_endian_u32(bytes, size_at) != 0 && read_big_endian_u32(bytes, size_at + 4) != 0;
    return has_size && ends_with(bytes, end_chunk);
}

// A JPEG may carry bytes after its end marker, so only its start is checked.
bool is_jpeg(const Bytes& bytes) { return starts_with(bytes, "\xff\xd8\xff"); }

bool is_gif(const Bytes& bytes) {
    return (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) && ends_with(bytes, ";");
}

// A WebP is a RIFF container whose header states the length of everything after its first 8 bytes.
bool is_webp(const Bytes& bytes) {
    return starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8) &&
           read_little_endian_u32(bytes, 4) == bytes.size() - 8;
}

bool matches_media_type(std::string_view mime, const Bytes& bytes) {
    if (mime == "image/png") return is_png(bytes);
    if (mime == "image/jpeg") return is_jpeg(bytes);
    if (mime == "image/gif") return is_gif(bytes);
    if (mime == "image/webp") return is_webp(bytes);
    return false;
}

}  // namespace

bool valid_image(const Image& image, std::size_t max_decoded_bytes) {
    if (!image.data) return false;
    const auto decoded_size = strict_base64_size(*image.data);
    if (!decoded_size || *decoded_size > max_decoded_bytes) return false;
    const auto bytes = decode_base64(*image.data, *decoded_size);
    return bytes && matches_media_type(image.mime, *bytes);
}

}  // namespace qarn
