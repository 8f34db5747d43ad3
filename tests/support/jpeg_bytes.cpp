/*
 * Encodes raw RGB rows into a JPEG held wholly in memory, one scanline at a time, through
 * libjpeg's compressor.
 */
#include "tests/support/jpeg_bytes.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace fixture {

std::vector<uint8_t> makeJpeg(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With `out` null, libjpeg allocates the buffer with malloc and may regrow it; `out` and
    // `size` are final only after jpeg_finish_compress, so the copy follows that call and
    // std::free releases the block.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < height) {
        JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t{info.next_scanline} * width * 3;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

}  // namespace fixture
