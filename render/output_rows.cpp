/*
 * Turns rows of working pixels into packed pixels of a public format, looked up in a small table
 * of shapes. A successful prepare must come before convert: it stores the colour count and format,
 * and opens the ink converter when CMYK goes to 8 bits. Each row is then handled in runs of up to
 * 256 pixels: a colour is brought to RGB, laid over white if the format has no alpha, and written
 * as RGB or gray.
 */
#include "render/output_rows.h"

#include <cmath>
#include <cstring>

#include "api/psdfilter.h"
#include "psd/psd_layout.h"
#include "psd/try_result.h"
#include "colour/colour_models.h"

namespace render {

namespace {

struct FormatShape {
    int format;
    int samples;      // 1 gray, 3 RGB
    bool alpha;
    int bytesPerSample;  // 1, 2 or 4 (float)
};

constexpr FormatShape kFormats[] = {
    {PSDFILTER_GRAY8, 1, false, 1},  {PSDFILTER_GRAYA8, 1, true, 1},   {PSDFILTER_RGB8, 3, false, 1},
    {PSDFILTER_RGBA8, 3, true, 1},   {PSDFILTER_RGBA16, 3, true, 2},   {PSDFILTER_GRAY16, 1, false, 2},
    {PSDFILTER_GRAYA16, 1, true, 2}, {PSDFILTER_RGB16, 3, false, 2},   {PSDFILTER_RGBA32F, 3, true, 4},
};

const FormatShape* shapeOf(int format)
{
    for (const FormatShape& shape : kFormats)
        if (shape.format == format)
            return &shape;
    return nullptr;
}

inline float clamp01(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// Advances the caller's pointer past the sample, so successive calls pack a pixel without gaps.
// Samples wider than a byte go out in the machine's own byte order, and floats are clamped to 0 to
// 1 too.
inline void put(uint8_t*& out, float v, int bytes)
{
    v = clamp01(v);
    if (bytes == 1) {
        *out++ = static_cast<uint8_t>(std::lrint(v * 255.0f));
    } else if (bytes == 2) {
        const auto s = static_cast<uint16_t>(std::lrint(v * 65535.0f));
        std::memcpy(out, &s, 2);
        out += 2;
    } else {
        std::memcpy(out, &v, 4);
        out += 4;
    }
}

// Gray of a colour as psdfilter_read_merged gives it: the colour at the
// format's depth first, then the Rec. 601 luminance of those samples (colour/colour_models.h).
inline void putGrayOfRgb(uint8_t*& out, const float* c, int bytes)
{
    // Each channel is rounded before the weighting, so the gray can differ by a step from one
    // computed in floating point and rounded once.
    if (bytes == 1) {
        auto q = [](float v) { return static_cast<uint32_t>(std::lrint(clamp01(v) * 255.0f)); };
        *out++ = colour::luminance8(q(c[0]), q(c[1]), q(c[2]));
    } else if (bytes == 2) {
        auto q = [](float v) { return static_cast<uint32_t>(std::lrint(clamp01(v) * 65535.0f)); };
        const uint16_t s = colour::luminance16(q(c[0]), q(c[1]), q(c[2]));
        std::memcpy(out, &s, 2);
        out += 2;
    } else {
        put(out, colour::luminanceOf(clamp01(c[0]), clamp01(c[1]), clamp01(c[2])), bytes);
    }
}

}  // namespace

size_t renderFormatBytes(int format)
{
    const FormatShape* shape = shapeOf(format);
    if (!shape)
        return 0;
    // PSDFILTER_RGBA16, for example, takes (3 + 1) * 2 = 8 bytes.
    return static_cast<size_t>((shape->samples + (shape->alpha ? 1 : 0)) * shape->bytesPerSample);
}

psd::Result OutputRows::prepare(int colours, int format)
{
    const FormatShape* shape = shapeOf(format);
    if (!shape || (colours != 1 && colours != 3 && colours != 4))
        return psd::Result::Unsupported;
    // Set only once both arguments have passed, so an Unsupported result leaves the earlier
    // settings as they were.
    colours_ = colours;
    format_ = format;
    if (colours == 4 && shape->bytesPerSample == 1 && !inks8Bit_) {
        if (!converter_.open(colour::RowConverter::Source::Cmyk))
            return psd::Result::NoMemory;
        inks8Bit_ = true;
    }
    return psd::Result::Ok;
}

// The format's shape is used without a null test, so prepare must have accepted the format first.
// The output needs width times renderFormatBytes bytes.
void OutputRows::convert(const float* pixels, uint32_t width, uint8_t* out)
{
    const FormatShape& shape = *shapeOf(format_);
    const int S = colours_ + 1;
    // The run length matches the member buffers inks_ and rgb_, which hold 256 pixels each;
    // raising it means enlarging them as well.
    for (uint32_t start = 0; start < width; start += 256) {
        const uint32_t count = width - start < 256 ? width - start : 256;
        const float* p = pixels + static_cast<size_t>(start) * S;
        if (colours_ == 4 && inks8Bit_) {
            // Through the colour library, 256 pixels at a time.
            for (uint32_t i = 0; i < count; ++i) {
                const float* px = p + static_cast<size_t>(i) * S;
                // With an alpha format the colour must stay unmatted, and an alpha of 1 makes the
                // blend below leave it unchanged.
                const float a = shape.alpha ? 1.0f : clamp01(px[4]);
                for (int c = 0; c < 4; ++c) {
                    const float value = px[c] * a + (1.0f - a);  // laid over white (no ink) without alpha
                    // Working samples are 1 for no ink while the converter's input is 0 for none,
                    // hence the inversion: 0.2 at alpha 0.5 is matted to 0.6, rounds to 153 and is
                    // passed on as 102.
                    inks_[i * 4 + c] = static_cast<uint8_t>(255 - std::lrint(clamp01(value) * 255.0f));
                }
            }
            converter_.convert(inks_, rgb_, count);
        }
        for (uint32_t i = 0; i < count; ++i) {
            const float* px = p + static_cast<size_t>(i) * S;
            const float alpha = clamp01(px[colours_]);
            float rgb[3];
            if (colours_ == 1) {
                rgb[0] = rgb[1] = rgb[2] = px[0];
            } else if (colours_ == 3) {
                rgb[0] = px[0], rgb[1] = px[1], rgb[2] = px[2];
            } else if (inks8Bit_) {
                for (int c = 0; c < 3; ++c)
                    rgb[c] = rgb_[i * 3 + c] * (1.0f / 255.0f);
            } else {
                // With 1 meaning no ink, black scales each colour down: 0.5 under a black sample
                // of 0.5 gives 0.25, and a black sample of 0 gives black whatever the colour.
                for (int c = 0; c < 3; ++c)
                    rgb[c] = clamp01(px[c]) * clamp01(px[3]);
            }
            const bool matted = inks8Bit_;  // the converted rows are laid over white already
            if (!shape.alpha && !matted)
                for (float& v : rgb)
                    v = v * alpha + (1.0f - alpha);
            // A gray render writes its one sample directly, without passing through the luminance
            // weights.
            if (shape.samples == 1) {
                if (colours_ == 1)
                    put(out, rgb[0], shape.bytesPerSample);
                else
                    putGrayOfRgb(out, rgb, shape.bytesPerSample);
            } else {
                for (float v : rgb)
                    put(out, v, shape.bytesPerSample);
            }
            if (shape.alpha)
                put(out, alpha, shape.bytesPerSample);
        }
    }
}

}  // namespace render
