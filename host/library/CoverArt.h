// Cover art as renderers take it: a thumbnail of at most 160 pixels a side in
// JPEG or PNG, the two kinds the DLNA thumbnail profiles name (JPEG_TN,
// PNG_TN). A picture that already fits is kept byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvo::library {

inline constexpr int kThumbnailSide = 160;

struct Thumbnail {
    std::vector<uint8_t> bytes;
    std::string mimeType;     // "image/jpeg" or "image/png"
    std::string dlnaProfile;  // "JPEG_TN" or "PNG_TN"
    int width = 0;
    int height = 0;
};

// What tells pictures apart: a 64-bit FNV-1a hash of the bytes.
uint64_t PictureHash(std::span<const uint8_t> bytes);

// The thumbnail of an embedded picture; nullopt when the bytes are no image
// this library decodes. A PNG source stays PNG (it may carry transparency),
// every other kind becomes JPEG.
std::optional<Thumbnail> MakeThumbnail(std::span<const uint8_t> picture, int maxSide = kThumbnailSide);

}  // namespace kvo::library
