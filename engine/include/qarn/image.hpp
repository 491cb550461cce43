#pragma once

// Inline images inside native provider messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qarn {

// How closely the provider should look at an image.
enum class ImageDetail : std::int32_t { Auto = 0, Low = 1, High = 2, Original = 3 };

struct Image {
    std::string mime;  // media type, for example "image/png"
    // Base64 text of the image bytes. Shared, because images are large and copied with every
    // message; null when the image carries no data.
    std::shared_ptr<const std::string> data;
    ImageDetail detail = ImageDetail::Auto;
};

// The largest decoded image the provider codecs admit inline (5 MiB).
inline constexpr std::size_t kMaxInlineImageBytes = 5242880;

// True when the image can be sent inline: its media type is image/png, image/jpeg, image/gif or
// image/webp, its data is strict base64 (no whitespace, padding only at the end), the decoded
// bytes are at most max_decoded_bytes long, and they hold an image of the named type. PNG, GIF
// and WebP data must also be complete: a file cut short is refused.
bool valid_image(const Image& image, std::size_t max_decoded_bytes);

}  // namespace qarn
