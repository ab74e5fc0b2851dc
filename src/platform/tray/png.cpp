/*
 * Decodes PNG bytes held in memory with libpng, applying no transformation except interlace
 * handling, so pixels come back in the stored colour type and bit depth. decode_png checks the
 * signature, sets up silent error handling and hands over to decode_into. libpng reports an error
 * by longjmp back to the setjmp in decode_into. read_from_memory feeds libpng from a Source cursor
 * over the span. A picture with a zero side or a side above kMaxSide decodes to width 0 and no
 * pixels.
 */
#include "orvik/platform/tray/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace orvik::platform::tray {

namespace {

struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<Source*>(png_get_io_ptr(png));
    // pos never exceeds size, so size - pos cannot wrap. Example: with 10 bytes left, a read of 13
    // raises an error that ends decoding with false.
    if (n > src->size - src->pos) png_error(png, "read past end");
    std::memcpy(out, src->data + src->pos, n);
    src->pos += n;
}

void quiet_warning(png_structp, png_const_charp) {}

PngColorType to_color_type(int t) {
    switch (t) {
        case PNG_COLOR_TYPE_GRAY: return PngColorType::Gray;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return PngColorType::GrayAlpha;
        case PNG_COLOR_TYPE_RGB: return PngColorType::Rgb;
        case PNG_COLOR_TYPE_RGB_ALPHA: return PngColorType::Rgba;
        case PNG_COLOR_TYPE_PALETTE: return PngColorType::Palette;
        default: return PngColorType::Unknown;
    }
}

// The largest picture decoded here; an icon is far smaller.
constexpr std::uint32_t kMaxSide = 4096;

// libpng reports errors by longjmp, so this frame holds no C++ objects; the
// result lives in the caller's frame.
bool decode_into(png_structp png, png_infop info, Source* src, DecodedPng* out,
                 std::vector<png_bytep>* rows) {
    // A nonzero return means an error longjmped back here; the rest of the decode is abandoned.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, src, read_from_memory);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, color = 0, interlace = 0;
    if (!png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr)) return false;
    // Makes png_read_image run every Adam7 pass, so interlaced rows come out complete;
    // png_read_update_info then refreshes the row size.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->bit_depth = depth;
    out->color_type = to_color_type(color);
    // Bit depth and colour type are already set; width, height and pixels stay empty.
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return true;  // size unknown to the caller
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    out->pixels.resize(row_bytes * h);
    rows->resize(h);
    // Example: 16 pixels wide RGBA at depth 8 gives 64 bytes a row. The row pointers live in the
    // caller's vector, so they are freed even after a longjmp.
    for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = out->pixels.data() + y * row_bytes;
    png_read_image(png, rows->data());
    // Reads the chunks after the image; a file truncated there also ends in false.
    png_read_end(png, nullptr);
    out->width = w;
    out->height = h;
    return true;
}

}  // namespace

std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    // Errors are silent: the caller reports its own.
    png_set_error_fn(
        png, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); }, quiet_warning);
    Source src{bytes.data(), bytes.size(), 0};
    DecodedPng out;
    std::vector<png_bytep> rows;
    const bool ok = decode_into(png, info, &src, &out, &rows);
    // The structs are destroyed on success and failure alike.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace orvik::platform::tray
