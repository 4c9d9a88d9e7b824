#include "sal/uSalJpeg.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace korvane::sal {
namespace {

// libjpeg's default error handler ends the process; this one jumps back.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    manager->base.format_message(info, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings (corrupt data the library can step over) are kept quiet: the
// picture is shown as far as it decodes.
void EmitMessage(j_common_ptr, int) {}

// Everything with a destructor lives outside the function that calls
// setjmp, so the jump never skips one.
bool Decode(jpeg_decompress_struct& info, ErrorManager& errors, std::span<const std::uint8_t> data, TRgbImage& image,
            std::string& refusal) {
    if (setjmp(errors.jump)) {
        refusal = errors.message;
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        refusal = "no JPEG header";
        return false;
    }
    if (info.image_width == 0 || info.image_height == 0 || info.image_width > kMaxJpegSide ||
        info.image_height > kMaxJpegSide ||
        static_cast<std::uint64_t>(info.image_width) * info.image_height > kMaxJpegPixels) {
        refusal = "picture too large";
        return false;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    if (info.output_components != 3) {
        refusal = "unexpected colour components";
        return false;
    }
    image.width = info.output_width;
    image.height = info.output_height;
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.rgb.data() + static_cast<std::size_t>(info.output_scanline) * image.width * 3;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) {
            refusal = "truncated picture";
            return false;
        }
    }
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

std::variant<TRgbImage, std::string> DecodeJpeg(std::span<const std::uint8_t> data) {
    if (data.size() < 4 || data.size() > kMaxJpegBytes) return std::string("frame size refused");
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = ErrorExit;
    errors.base.emit_message = EmitMessage;
    TRgbImage image;
    std::string refusal;
    const bool decoded = Decode(info, errors, data, image, refusal);
    jpeg_destroy_decompress(&info);
    if (!decoded) return refusal;
    return image;
}

}  // namespace korvane::sal
