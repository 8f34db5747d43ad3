#include "psd/packbits.h"

#include <cstring>

#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

namespace psd {

void unpackRow(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t count, size_t stride)
{
    size_t in = 0;
    size_t written = 0;
    while (written < count && in < packedLength) {
        const uint8_t header = packed[in++];
        if (header >= 128) {
            if (in >= packedLength)
                break;
            const uint8_t value = packed[in++];
            size_t n = 257u - header;
            if (n > count - written)
                n = count - written;
            for (size_t k = 0; k < n; ++k)
                out[(written + k) * stride] = value;
            written += n;
        } else {
            size_t n = size_t{header} + 1;
            if (n > count - written)
                n = count - written;
            if (n > packedLength - in)
                n = packedLength - in;
            for (size_t k = 0; k < n; ++k)
                out[(written + k) * stride] = packed[in + k];
            in += n;
            written += n;
        }
    }
    for (; written < count; ++written)
        out[written * stride] = 0;
}

size_t packRow(const uint8_t* row, size_t n, uint8_t* packed)
{
    size_t out = 0;
    uint8_t literal[127];
    size_t pending = 0;
    auto flush = [&] {
        if (pending == 0)
            return;
        packed[out++] = static_cast<uint8_t>(pending - 1);
        std::memcpy(packed + out, literal, pending);
        out += pending;
        pending = 0;
    };
    size_t i = 0;
    while (i < n) {
        size_t r = 0;
        while (r < 126 && i + r < n - 1 && row[i + r + 1] == row[i])
            ++r;
        if (r >= 2) {
            flush();
            packed[out++] = static_cast<uint8_t>(256 - r);
            packed[out++] = row[i];
            i += r + 1;
        } else {
            if (pending == 127)
                flush();
            literal[pending++] = row[i];
            ++i;
        }
    }
    flush();
    return out;
}

int32_t writePackedRow(int32_t file, const uint8_t* packed, int32_t length, int32_t* dataPos, int32_t* countPos,
                       PackedTotals* totals)
{
    if (length < 0 || length > kMaxPackedRowLength)
        return FLT_ERR_TOO_WIDE;
    krnFileSeek(file, *dataPos, KRN_SEEK_SET);
    if (krnFileWrite(file, packed, length) != length)
        return FLT_ERR_WRITE;
    *dataPos += length;
    if (totals) {
        totals->channel += static_cast<uint32_t>(length);
        totals->section += static_cast<uint32_t>(length);
    }
    krnFileSeek(file, *countPos, KRN_SEEK_SET);
    *countPos += 2;
    return writeU16(file, static_cast<uint16_t>(length));
}

int32_t packAndWriteRow(int32_t file, const uint8_t* row, int32_t n, int32_t* dataPos, int32_t* countPos,
                        PackedTotals* totals)
{
    if (n < 0 || n > kMaxPackableRowLength)
        return FLT_ERR_TOO_WIDE;
    KernelBlock<uint8_t> buffer;
    if (!buffer.allocate(n == 0 ? 2 : 2 * static_cast<size_t>(n)))
        return FLT_ERR_NO_MEMORY;
    const size_t length = packRow(row, static_cast<size_t>(n), buffer.get());
    return writePackedRow(file, buffer.get(), static_cast<int32_t>(length), dataPos, countPos, totals);
}

}  // namespace psd
