#include "api/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "filter/filter.h"
#include "psd/guards.h"

namespace api {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return:
// it jumps back to the decode with the code to give.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

[[noreturn]] void onFatalError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->escape, 1);
}

// Warnings (corrupt data that libjpeg can step over) are not printed: the
// library never writes to the caller's standard error.
void onMessage(j_common_ptr, int) {}

// The decode itself, with the libjpeg state in the caller's frame so that no
// C++ object lives between setjmp and a longjmp.
int32_t runDecode(jpeg_decompress_struct* info, ErrorManager* errors, std::span<const uint8_t> jpeg,
                  const JpegTarget& target, uint8_t* row)
{
    volatile int32_t failure = FLT_ERR_READ;
    if (setjmp(errors->escape))
        return failure;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK)
        return FLT_ERR_READ;
    if (info->image_width != target.width || info->image_height != target.height)
        return FLT_ERR_READ;
    if (info->jpeg_color_space != JCS_GRAYSCALE && info->jpeg_color_space != JCS_YCbCr &&
        info->jpeg_color_space != JCS_RGB)
        return FLT_ERR_UNSUPPORTED;
    info->out_color_space = JCS_RGB;
    jpeg_start_decompress(info);
    if (info->output_width != target.width || info->output_components != 3)
        return FLT_ERR_READ;
    const size_t width = target.width;
    while (info->output_scanline < info->output_height) {
        const size_t y = info->output_scanline;
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(info, rows, 1) != 1)
            return FLT_ERR_READ;
        uint8_t* out = target.buffer + y * target.stride;
        const size_t red = target.swapRedBlue ? 2 : 0, blue = 2 - red;
        const size_t step = target.alpha ? 4 : 3;
        for (size_t x = 0; x < width; ++x, out += step) {
            out[0] = row[3 * x + red];
            out[1] = row[3 * x + 1];
            out[2] = row[3 * x + blue];
            if (target.alpha)
                out[3] = 255;
        }
    }
    jpeg_finish_decompress(info);
    return FLT_SUCCESS;
}

int32_t readSize(jpeg_decompress_struct* info, ErrorManager* errors, std::span<const uint8_t> jpeg, uint32_t* width,
                 uint32_t* height)
{
    if (setjmp(errors->escape))
        return FLT_ERR_READ;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK)
        return FLT_ERR_READ;
    *width = info->image_width;
    *height = info->image_height;
    return FLT_SUCCESS;
}

}  // namespace

int32_t jpegSize(std::span<const uint8_t> jpeg, uint32_t* width, uint32_t* height)
{
    if (jpeg.empty())
        return FLT_ERR_READ;
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onFatalError;
    errors.base.emit_message = onMessage;
    const int32_t result = readSize(&info, &errors, jpeg, width, height);
    jpeg_destroy_decompress(&info);
    return result;
}

int32_t decodeJpeg(std::span<const uint8_t> jpeg, const JpegTarget& target)
{
    if (target.width == 0 || target.height == 0 || jpeg.empty())
        return FLT_ERR_READ;
    psd::KernelBlock<uint8_t> row;
    if (!row.allocate(size_t{target.width} * 3))
        return FLT_ERR_NO_MEMORY;
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onFatalError;
    errors.base.emit_message = onMessage;
    const int32_t result = runDecode(&info, &errors, jpeg, target, row.get());
    jpeg_destroy_decompress(&info);
    return result;
}

}  // namespace api
