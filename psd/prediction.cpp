#include "psd/prediction.h"

#include <cstring>

namespace psd {

namespace {

void undoBytes(uint8_t* row, size_t count)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum = static_cast<uint8_t>(sum + row[i]);
        row[i] = sum;
    }
}

void undoWords(uint8_t* row, size_t width)
{
    uint16_t sum = 0;
    for (size_t x = 0; x < width; ++x) {
        uint8_t* p = row + 2 * x;
        sum = static_cast<uint16_t>(sum + ((p[0] << 8) | p[1]));
        p[0] = static_cast<uint8_t>(sum >> 8);
        p[1] = static_cast<uint8_t>(sum);
    }
}

// After the byte differences are undone, byte k of sample x stands at
// k * width + x; it goes back to 4 * x + k.
void interleavePlanes(uint8_t* row, size_t width, uint8_t* scratch)
{
    const uint8_t* plane0 = row;
    const uint8_t* plane1 = row + width;
    const uint8_t* plane2 = row + 2 * width;
    const uint8_t* plane3 = row + 3 * width;
    for (size_t x = 0; x < width; ++x) {
        uint8_t* out = scratch + 4 * x;
        out[0] = plane0[x];
        out[1] = plane1[x];
        out[2] = plane2[x];
        out[3] = plane3[x];
    }
    std::memcpy(row, scratch, 4 * width);
}

}  // namespace

void undoPrediction(uint8_t* row, size_t width, uint16_t depth, uint8_t* scratch)
{
    switch (depth) {
    case 8:
        undoBytes(row, width);
        break;
    case 16:
        undoWords(row, width);
        break;
    case 32:
        undoBytes(row, 4 * width);
        interleavePlanes(row, width, scratch);
        break;
    default:
        break;
    }
}

}  // namespace psd
