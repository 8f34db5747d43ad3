/*
 * Reads the size of a JPEG image or decodes it into rows of 8-bit RGB or RGBA, through libjpeg.
 * Both public functions have the same frame: set up the error manager, call a helper that holds
 * the setjmp, then destroy the libjpeg state whatever the helper returned. A fatal libjpeg error
 * leaves through onFatalError, which jumps back into the helper, so the memory owned by the outer
 * function is freed in the normal way.
 */
#include "api/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "psd/guards.h"
#include "psd/memory.h"
#include "psd/result.h"

namespace api {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return:
// it jumps back to the decode with the code to give.
struct ErrorManager {
    // Must stay the first member: onFatalError casts libjpeg's pointer to it back to the whole
    // ErrorManager.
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
psd::Result runDecode(jpeg_decompress_struct* info, ErrorManager* errors, std::span<const uint8_t> jpeg,
                  const JpegTarget& target, uint8_t* row)
{
    volatile psd::Result failure = psd::Result::Read;
    // Returns 0 at first and 1 when onFatalError jumps here, so any libjpeg call below can end in
    // this return.
    if (setjmp(errors->escape))
        return failure;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK)
        return psd::Result::Read;
    // The row buffer was sized from target.width, so a different image width has to be refused
    // before any row is read.
    if (info->image_width != target.width || info->image_height != target.height)
        return psd::Result::Read;
    if (info->jpeg_color_space != JCS_GRAYSCALE && info->jpeg_color_space != JCS_YCbCr &&
        info->jpeg_color_space != JCS_RGB)
        return psd::Result::Unsupported;
    info->out_color_space = JCS_RGB;
    jpeg_start_decompress(info);
    if (info->output_width != target.width || info->output_components != 3)
        return psd::Result::Read;
    const size_t width = target.width;
    while (info->output_scanline < info->output_height) {
        // Taken before the read, which moves output_scanline on to the next row.
        const size_t y = info->output_scanline;
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(info, rows, 1) != 1)
            return psd::Result::Read;
        uint8_t* out = target.buffer + y * target.stride;
        // The sample offsets for the first and third output byte: with the swap, a decoded 10, 20,
        // 30 is written as 30, 20, 10.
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
    return psd::Result::Ok;
}

psd::Result readSize(jpeg_decompress_struct* info, ErrorManager* errors, std::span<const uint8_t> jpeg, uint32_t* width,
                 uint32_t* height)
{
    if (setjmp(errors->escape))
        return psd::Result::Read;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK)
        return psd::Result::Read;
    *width = info->image_width;
    *height = info->image_height;
    return psd::Result::Ok;
}

}  // namespace

psd::Result jpegSize(std::span<const uint8_t> jpeg, uint32_t* width, uint32_t* height)
{
    if (jpeg.empty())
        return psd::Result::Read;
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    // The error manager is set before jpeg_create_decompress, which can already report a fatal
    // error; jpeg_std_error fills in the defaults, so the two overrides come after it.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onFatalError;
    errors.base.emit_message = onMessage;
    const psd::Result result = readSize(&info, &errors, jpeg, width, height);
    jpeg_destroy_decompress(&info);
    return result;
}

psd::Result decodeJpeg(std::span<const uint8_t> jpeg, const JpegTarget& target)
{
    if (target.width == 0 || target.height == 0 || jpeg.empty())
        return psd::Result::Read;
    psd::Block<uint8_t> row;
    if (!row.allocate(size_t{target.width} * 3))
        return psd::Result::NoMemory;
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onFatalError;
    errors.base.emit_message = onMessage;
    const psd::Result result = runDecode(&info, &errors, jpeg, target, row.get());
    jpeg_destroy_decompress(&info);
    return result;
}

}  // namespace api
