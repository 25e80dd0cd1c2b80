/*
 * Turns an embedded picture into a small JPEG or PNG and hashes bytes so that equal pictures can
 * be recognised. MakeThumbnail reads the header first, passes a fitting JPEG or PNG through, and
 * otherwise decodes, scales and encodes with the stb libraries. The signature of the source picks
 * the output format, and a failed step gives nullopt instead of a partial result.
 */
#include "CoverArt.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace kvo::library {

namespace {

constexpr int kJpegQuality = 85;

bool IsPng(std::span<const uint8_t> b) {
    static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return b.size() >= sizeof kSignature && std::equal(std::begin(kSignature), std::end(kSignature), b.begin());
}

bool IsJpeg(std::span<const uint8_t> b) { return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff; }

// stb may hand over one encoded image in several pieces, so each piece goes at the end of the
// vector that context points to.
void AppendTo(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

struct ImageFree {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

uint64_t PictureHash(std::span<const uint8_t> bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::optional<Thumbnail> MakeThumbnail(std::span<const uint8_t> picture, int maxSide) {
    if (picture.empty() || picture.size() > INT_MAX || maxSide <= 0) return std::nullopt;
    const auto* data = picture.data();
    const int length = static_cast<int>(picture.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0) return std::nullopt;
    // A huge declared size is refused before a decoder allocates for it.
    if (static_cast<int64_t>(width) * height > 64ll * 1024 * 1024) return std::nullopt;

    const bool png = IsPng(picture);
    Thumbnail t;
    t.mimeType = png ? "image/png" : "image/jpeg";
    t.dlnaProfile = png ? "PNG_TN" : "JPEG_TN";
    // A small picture of another kind, such as a BMP, does not leave here: it is encoded as JPEG
    // below, at its own size.
    if (width <= maxSide && height <= maxSide && (png || IsJpeg(picture))) {
        t.bytes.assign(picture.begin(), picture.end());
        t.width = width;
        t.height = height;
        return t;
    }

    // JPEG has no alpha: decode to RGB for it, keep RGBA for PNG.
    const int outChannels = png ? 4 : 3;
    std::unique_ptr<stbi_uc, ImageFree> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, outChannels));
    if (!pixels) return std::nullopt;
    // The longer side decides, and 1.0 keeps small pictures from growing. 1000x400 with maxSide
    // 160 gives 0.16 and so 160x64. For 2000x5 the height would round to 0, which the max below
    // raises to 1.
    const double scale = std::min(1.0, static_cast<double>(maxSide) / std::max(width, height));
    t.width = std::max(1, static_cast<int>(width * scale + 0.5));
    t.height = std::max(1, static_cast<int>(height * scale + 0.5));
    std::vector<uint8_t> resized(static_cast<size_t>(t.width) * t.height * outChannels);
    if (!stbir_resize_uint8(pixels.get(), width, height, 0, resized.data(), t.width, t.height, 0, outChannels)) return std::nullopt;
    const int written = png ? stbi_write_png_to_func(AppendTo, &t.bytes, t.width, t.height, outChannels, resized.data(), t.width * outChannels)
                            : stbi_write_jpg_to_func(AppendTo, &t.bytes, t.width, t.height, outChannels, resized.data(), kJpegQuality);
    if (!written || t.bytes.empty()) return std::nullopt;
    return t;
}

}  // namespace kvo::library
