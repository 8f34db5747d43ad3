/*
 * Turns one row of separately stored channels into one interleaved row of U8, U16 or F32 pixels.
 * RowConverter::prepare() checks that the mode, depth and format fit together, picks the source
 * kind and makes the scratch rows; convert() relies on that state and needs a prepare() that
 * returned Ok. Each convert() call writes the colours and then the alpha, either through the
 * sample readers or by direct interleaving. After that the mask and the unmatte step change the
 * same output row in place, so the order of the stages matters.
 */
#include "api/pixel_convert.h"

#include <cstring>
#include <type_traits>

#include "psd/byte_order.h"
#include "psd/interleave.h"
#include "psd/psd_layout.h"
#include "psd/result.h"
#include "psd/sample_convert.h"
#include "psd/try_result.h"
#include "colour/colour_models.h"

namespace api {

namespace {

// ---- samples -------------------------------------------------------------

template <typename T>
constexpr T fullScale();
// Full scale is the value of an opaque alpha and of white in each output type. Integer samples
// span their whole range, while floats use 1.0 although stored floats may lie above it.
template <>
constexpr uint8_t fullScale<uint8_t>() { return 255; }
template <>
constexpr uint16_t fullScale<uint16_t>() { return 65535; }
template <>
constexpr float fullScale<float>() { return 1.0f; }

// An 8-bit sample in the output's type.
template <typename T>
T from8(uint8_t v);
template <>
uint8_t from8<uint8_t>(uint8_t v) { return v; }
// 257 is 65535 / 255, so both ends map exactly: 0 stays 0, 128 becomes 32896 and 255 becomes
// 65535.
template <>
uint16_t from8<uint16_t>(uint8_t v) { return static_cast<uint16_t>(v * 257u); }
template <>
float from8<float>(uint8_t v) { return static_cast<float>(v) / 255.0f; }

// A 16-bit sample in the output's type: v * 255 / 65535 to 8 bits, truncated.
template <typename T>
T from16(uint16_t v);
template <>
uint8_t from16<uint8_t>(uint16_t v) { return psd::narrow16To8(v); }
template <>
uint16_t from16<uint16_t>(uint16_t v) { return v; }
template <>
float from16<float>(uint16_t v) { return static_cast<float>(v) / 65535.0f; }

// A 32-bit float sample in the output's type: integers clamped to 0..1 (NaN
// as 0) and truncated; floats as stored.
template <typename T>
T fromFloat(float v);
template <>
uint8_t fromFloat<uint8_t>(float v) { return psd::floatTo8(v); }
template <>
uint16_t fromFloat<uint16_t>(float v) { return psd::floatTo16(v); }
template <>
float fromFloat<float>(float v) { return v; }

// Readers of sample x of a stored row, by depth. Depth 1 rows are bitmap
// rows: a set bit is black.
struct Load1 {
    // The leftmost pixel is the high bit of its byte: x = 10 reads byte 1 and shifts it by 7 - 2 =
    // 5. A set bit gives 0 and a clear one full scale, so callers that want the bit itself, as an
    // index, must not read through here.
    template <typename T>
    T at(const uint8_t* row, size_t x) const
    {
        return ((row[x >> 3] >> (7 - (x & 7))) & 1u) ? T{0} : fullScale<T>();
    }
};
struct Load8 {
    // 1 for a stored channel. colourStage sets 3 to read one colour out of the interleaved RGB
    // that the colour library returns.
    size_t step = 1;  // bytes from one sample to the next
    template <typename T>
    T at(const uint8_t* row, size_t x) const { return from8<T>(row[x * step]); }
};
struct Load16 {
    template <typename T>
    T at(const uint8_t* row, size_t x) const { return from16<T>(psd::getU16(row + 2 * x)); }
};
struct Load32 {
    template <typename T>
    T at(const uint8_t* row, size_t x) const { return fromFloat<T>(psd::floatSampleAt(row + 4 * x)); }
};

// Calls f with the reader of the depth.
template <typename F>
void withLoader(uint16_t depth, F&& f)
{
    // The depth is decided once per row and not per sample, since f is instantiated for each
    // reader and holds the pixel loop. prepare() accepts only depths 1, 8, 16 and 32, so the
    // default case is depth 8.
    switch (depth) {
    case 1:
        f(Load1{});
        break;
    case 16:
        f(Load16{});
        break;
    case 32:
        f(Load32{});
        break;
    default:
        f(Load8{});
        break;
    }
}

// Rec. 601 luminance, as every conversion of colour to gray takes it (colour/colour_models.h).
inline uint8_t luminance(uint8_t r, uint8_t g, uint8_t b) { return colour::luminance8(r, g, b); }
// The overloads let putRgb call one name for any output type; the luminance is then taken at the
// precision of the output, after the samples have been converted to it.
inline uint16_t luminance(uint16_t r, uint16_t g, uint16_t b) { return colour::luminance16(r, g, b); }
inline float luminance(float r, float g, float b) { return colour::luminanceOf(r, g, b); }

// a * m / full scale, rounded.
inline uint8_t scaleBy(uint8_t a, uint8_t m) { return static_cast<uint8_t>((uint32_t{a} * m + 127u) / 255u); }
inline uint16_t scaleBy(uint16_t a, uint16_t m)
{
    // The largest product plus the rounding term, 65535 * 65535 + 32767 = 4294868992, still fits
    // in 32 unsigned bits. A larger rounding term or wider samples would need 64 bits.
    return static_cast<uint16_t>((uint32_t{a} * m + 32767u) / 65535u);
}
inline float scaleBy(float a, float m) { return a * m; }

// A mask value weakened by its density d (0..255): full - (full - m) * d / 255.
inline uint8_t weaken(uint8_t m, uint8_t d) { return static_cast<uint8_t>(255u - ((255u - m) * d + 127u) / 255u); }
// Works on the distance from full scale, so density 0 gives full scale whatever the mask holds and
// density 255 gives the mask back unchanged. In the 8-bit form a mask of 0 at density 128 gives
// 255 - (255 * 128 + 127) / 255 = 127.
inline uint16_t weaken(uint16_t m, uint8_t d)
{
    return static_cast<uint16_t>(65535u - ((65535u - m) * uint32_t{d} + 127u) / 255u);
}
inline float weaken(float m, uint8_t d) { return 1.0f - (1.0f - m) * (static_cast<float>(d) / 255.0f); }

// The colour c of a pixel with alpha a, stored as c over white, recovered:
// (c - (full - a)) * full / a, rounded and kept in range. Pixels that are
// fully transparent or opaque keep what is stored.
inline uint8_t unmatteSample(uint8_t c, uint8_t a)
{
    // Divides by a, so the caller must keep a = 0 out. With c = 200 and a = 128 this is (73 * 255
    // + 64) / 128 = 145, and 145 at that alpha over white is 200 again. A stored colour darker
    // than white could show through at that alpha makes the value negative, which the next line
    // turns into 0.
    const int32_t v = ((int32_t{c} + a - 255) * 255 + a / 2) / a;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}
inline uint16_t unmatteSample(uint16_t c, uint16_t a)
{
    // The product can reach 65535 * 65535, beyond a signed 32-bit integer, hence the 64-bit
    // arithmetic.
    const int64_t v = ((int64_t{c} + a - 65535) * 65535 + a / 2) / a;
    return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
}
inline float unmatteSample(float c, float a)
{
    // Only the lower end is clamped: a float colour brighter than 1.0 keeps its value, unlike the
    // integer forms.
    const float v = (c + a - 1.0f) / a;
    return v < 0.0f ? 0.0f : v;
}

// Undoes the white matte in place, reading each pixel's alpha from the sample just after its
// colours. The row must therefore already hold its final colours and alpha. stride counts samples,
// not bytes.
template <typename T>
void unmatteRow(T* out, size_t width, int colourSamples, size_t stride)
{
    for (size_t x = 0; x < width; ++x, out += stride) {
        const T a = out[colourSamples];
        // Alpha 0 would divide by zero in the integer forms, and at full alpha no white is mixed
        // in, so the stored colour is already right.
        if (a == T{0} || a == fullScale<T>())
            continue;
        for (int c = 0; c < colourSamples; ++c)
            out[c] = unmatteSample(out[c], a);
    }
}

}  // namespace

// Settles everything that depends on the document and not on the row. A failure can leave the
// members partly changed, so after anything but Ok the converter must be prepared again before
// convert() is called.
psd::Result RowConverter::prepare(uint16_t mode, uint16_t depth, const FormatShape& format, uint32_t width,
                              const ConversionOptions& options)
{
    const bool integerDepth = depth == 8 || depth == 16 || depth == 32;
    switch (mode) {
    case psd::kModeBitmap:
        if (depth != 1)
            return psd::Result::Unsupported;
        source_ = Source::Bits;
        break;
    case psd::kModeGrayscale:
    case psd::kModeDuotone:
    case psd::kModeMultichannel:
        if (depth != 1 && !integerDepth)
            return psd::Result::Unsupported;
        // One-bit gray takes the bitmap path, where a set bit is black. It still cannot go into
        // INDEX8, because the check below asks for the bitmap mode itself.
        source_ = depth == 1 ? Source::Bits : Source::Gray;
        break;
    case psd::kModeIndexed:
        // Without a palette the indices cannot be turned into colours, so the pointer is checked
        // here, before the copy below reads 768 bytes through it.
        if ((depth != 1 && depth != 8) || !options.palette)
            return psd::Result::Unsupported;
        source_ = Source::Indexed;
        break;
    case psd::kModeRgb:
        if (!integerDepth)
            return psd::Result::Unsupported;
        source_ = Source::Rgb;
        break;
    case psd::kModeCmyk:
    case psd::kModeLab:
        if (!integerDepth)
            return psd::Result::Unsupported;
        // CMYK and Lab share one path: colourStage brings both to 8-bit RGB first and then treats
        // that as an RGB row.
        source_ = Source::Converted;
        break;
    default:
        return psd::Result::Unsupported;
    }
    // Indices exist only where the document has a palette: indexed files,
    // and the black and white of bitmap files.
    if (format.colour == ColourKind::Index && source_ != Source::Indexed && mode != psd::kModeBitmap)
        return psd::Result::Unsupported;

    mode_ = mode;
    depth_ = depth;
    format_ = format;
    width_ = width;
    options_ = options;
    // The palette is copied into palette_ below, so the caller's array need not outlive this call.
    // Dropping the pointer keeps later stages from reaching for it.
    options_.palette = nullptr;
    if (source_ == Source::Indexed) {
        std::memcpy(palette_, options.palette, sizeof palette_);
        // The luminance of each entry is worked out once, so that an indexed row going to gray
        // costs one lookup per pixel.
        for (int i = 0; i < 256; ++i)
            paletteGray_[i] = colour::luminance8(palette_[i][0], palette_[i][1], palette_[i][2]);
    }
    // Reset first, because a converter prepared a second time could otherwise keep the direct form
    // of its earlier format.
    direct_ = Direct::None;
    const bool sameColour = (source_ == Source::Rgb && format.colour == ColourKind::Rgb) ||
                            (source_ == Source::Gray && format.colour == ColourKind::Gray);
    // Interleaving is possible only when neither the colour nor the sample width changes. RGB into
    // gray, 8 bits into 16, and float samples all go through the readers.
    if (sameColour && !options.sampleBySample) {
        if (depth == 8 && format.sample == SampleType::U8)
            direct_ = Direct::Samples8;
        else if (depth == 16 && format.sample == SampleType::U16)
            direct_ = Direct::Samples16;
    }
    // The 16-bit interleave takes one source row per output sample, so a row without stored alpha
    // needs a real row of opaque samples. It is made here, at two bytes per sample, so that
    // convert() need not allocate; the 8-bit form fills with a constant instead.
    if (direct_ == Direct::Samples16 && format.alpha && width_ > 0) {
        if (!opaqueRow_.allocate(width_ * 2))
            return psd::Result::NoMemory;
        std::memset(opaqueRow_.get(), 0xFF, width_ * 2);
    }
    // The colour library takes whole interleaved pixels: four bytes in for CMYK or three for Lab,
    // and three bytes of RGB out. Both scratch rows are sized for width_, so a wider row needs
    // another prepare().
    if (source_ == Source::Converted) {
        const bool cmyk = mode == psd::kModeCmyk;
        if (!converter_.open(cmyk ? colour::RowConverter::Source::Cmyk : colour::RowConverter::Source::Lab))
            return psd::Result::NoMemory;
        if (!converterIn_.allocate(width_ * (cmyk ? 4 : 3)) || !converterOut_.allocate(width_ * 3))
            return psd::Result::NoMemory;
    }
    return psd::Result::Ok;
}

// Writes only the colour samples of each pixel. Pixels lie format_.samples apart, so with alpha
// the last sample of each is left for alphaStage to fill.
template <typename T>
psd::Result RowConverter::colourStage(const StoredRow& row, T* out)
{
    const size_t width = width_;
    const size_t stride = static_cast<size_t>(format_.samples);
    const bool rgbOut = format_.colour == ColourKind::Rgb;

    // Gray samples from one channel, into gray or replicated into RGB.
    auto putGray = [&](auto load, const uint8_t* channel) {
        if (rgbOut) {
            for (size_t x = 0; x < width; ++x) {
                const T v = load.template at<T>(channel, x);
                out[x * stride] = out[x * stride + 1] = out[x * stride + 2] = v;
            }
        } else {
            for (size_t x = 0; x < width; ++x)
                out[x * stride] = load.template at<T>(channel, x);
        }
    };
    // Colour from three channels, as it stands or as its luminance.
    auto putRgb = [&](auto load, const uint8_t* r, const uint8_t* g, const uint8_t* b) {
        if (rgbOut) {
            for (size_t x = 0; x < width; ++x) {
                out[x * stride] = load.template at<T>(r, x);
                out[x * stride + 1] = load.template at<T>(g, x);
                out[x * stride + 2] = load.template at<T>(b, x);
            }
        } else {
            for (size_t x = 0; x < width; ++x)
                out[x * stride] =
                    luminance(load.template at<T>(r, x), load.template at<T>(g, x), load.template at<T>(b, x));
        }
    };

    switch (source_) {
    case Source::Bits:
        // An index is the raw bit, 1 for black, so this does not use Load1, which would turn a set
        // bit into 0.
        if (format_.colour == ColourKind::Index) {
            const uint8_t* bits = row.colour[0];
            for (size_t x = 0; x < width; ++x)
                out[x * stride] = static_cast<T>((bits[x >> 3] >> (7 - (x & 7))) & 1u);
        } else {
            putGray(Load1{}, row.colour[0]);
        }
        break;
    case Source::Gray:
        withLoader(depth_, [&](auto load) { putGray(load, row.colour[0]); });
        break;
    case Source::Indexed: {
        const uint8_t* indices = row.colour[0];
        // At depth 1 the bit is the index, 0 or 1, with none of the black and white meaning that
        // Load1 gives it.
        auto indexAt = [&](size_t x) -> uint8_t {
            if (depth_ == 1)
                return static_cast<uint8_t>((indices[x >> 3] >> (7 - (x & 7))) & 1u);
            return indices[x];
        };
        if (format_.colour == ColourKind::Index) {
            for (size_t x = 0; x < width; ++x)
                out[x * stride] = static_cast<T>(indexAt(x));
        } else if (rgbOut) {
            for (size_t x = 0; x < width; ++x) {
                const uint8_t* c = palette_[indexAt(x)];
                out[x * stride] = from8<T>(c[0]);
                out[x * stride + 1] = from8<T>(c[1]);
                out[x * stride + 2] = from8<T>(c[2]);
            }
        } else {
            // The gray comes from the 8-bit palette and is widened afterwards, so 16-bit and float
            // output has at most 256 distinct levels here.
            for (size_t x = 0; x < width; ++x)
                out[x * stride] = from8<T>(paletteGray_[indexAt(x)]);
        }
        break;
    }
    case Source::Rgb:
        withLoader(depth_, [&](auto load) { putRgb(load, row.colour[0], row.colour[1], row.colour[2]); });
        break;
    case Source::Converted: {
        // 8-bit samples for the colour library; CMYK is stored with 255 for
        // no ink and the library takes ink amounts.
        const bool cmyk = mode_ == psd::kModeCmyk;
        const size_t channels = cmyk ? 4 : 3;
        uint8_t* in = converterIn_.get();
        // Reading as uint8_t narrows 16-bit and float samples on the way in. Each channel c is
        // then spread over every channels-th byte, so pixel x starts at in[x * channels].
        withLoader(depth_, [&](auto load) {
            for (size_t c = 0; c < channels; ++c) {
                const uint8_t* channel = row.colour[c];
                uint8_t* to = in + c;
                if (cmyk) {
                    // For example, a stored 55 becomes an ink amount of 200, and a stored 255
                    // becomes 0, no ink.
                    for (size_t x = 0; x < width; ++x)
                        to[x * channels] = static_cast<uint8_t>(255u - load.template at<uint8_t>(channel, x));
                } else {
                    for (size_t x = 0; x < width; ++x)
                        to[x * channels] = load.template at<uint8_t>(channel, x);
                }
            }
        });
        uint8_t* rgb = converterOut_.get();
        converter_.convert(in, rgb, width);
        // The three pointers start at the red, green and blue of pixel 0 and step 3 bytes per
        // pixel, so the interleaved result is read as if it were three channels. putRgb then
        // widens it or takes its luminance.
        putRgb(Load8{3}, rgb, rgb + 1, rgb + 2);
        break;
    }
    }
    return psd::Result::Ok;
}

// Handles colour and alpha together, since both are plain rows to the interleave. It must give the
// same bytes as colourStage followed by alphaStage.
void RowConverter::directStage(const StoredRow& row, void* out)
{
    const int colour = format_.colourSamples;
    const uint8_t* rows[4] = {row.colour[0], row.colour[1], row.colour[2], nullptr};
    // The alpha row goes right after the colours in use: slot 1 for gray, slot 3 for RGB. It can
    // be null here, and the branches below either leave that slot out of the count, fill with a
    // constant or put the opaque row in its place.
    rows[colour] = row.alpha;
    if (direct_ == Direct::Samples8) {
        auto* to = static_cast<uint8_t*>(out);
        if (!format_.alpha)
            psd::interleave8(rows, colour, width_, to, size_t(colour));
        else if (row.alpha)
            psd::interleave8(rows, colour + 1, width_, to, size_t(colour) + 1);
        else
            psd::interleave8WithFill(rows, colour, width_, 255, to);
        return;
    }
    // Full scale is the same bytes in either order.
    if (format_.alpha && !row.alpha)
        rows[colour] = opaqueRow_.get();
    psd::interleaveBigEndian16(rows, format_.samples, width_, static_cast<uint16_t*>(out),
                               static_cast<size_t>(format_.samples));
}

// Must run before maskStage and unmatteRow, which both read the alpha written here. A null alpha
// row means opaque, so full scale is written rather than leaving the samples unset.
template <typename T>
void RowConverter::alphaStage(const StoredRow& row, T* out)
{
    const size_t width = width_;
    const size_t stride = static_cast<size_t>(format_.samples);
    out += format_.colourSamples;
    withLoader(depth_, [&](auto load) {
        if (row.alpha) {
            for (size_t x = 0; x < width; ++x)
                out[x * stride] = load.template at<T>(row.alpha, x);
        } else {
            for (size_t x = 0; x < width; ++x)
                out[x * stride] = fullScale<T>();
        }
    });
}

// The user mask scales the transparency.
template <typename T>
void RowConverter::maskStage(const StoredRow& row, T* out)
{
    const size_t width = width_;
    const size_t stride = static_cast<size_t>(format_.samples);
    out += format_.colourSamples;
    withLoader(depth_, [&](auto load) {
        // The mask is weakened before it scales the alpha. With alpha 200, mask 128 and density
        // 128, weaken gives 191 and the alpha becomes (200 * 191 + 127) / 255 = 150. At density
        // 255 the step is skipped, as the mask would come back unchanged.
        const uint8_t density = options_.maskDensity;
        for (size_t x = 0; x < width; ++x) {
            T m = load.template at<T>(row.mask, x);
            if (density != 255)
                m = weaken(m, density);
            out[x * stride] = scaleBy(out[x * stride], m);
        }
    });
}

// The row's channel pointers must cover width_ pixels at the prepared depth, and out must be
// aligned for the sample type, since it is written through a typed pointer.
psd::Result RowConverter::convert(const StoredRow& row, void* out)
{
    // The pointer type passed in picks T, so one body serves all three sample types and every
    // stage is instantiated for that type.
    auto run = [&](auto* typed) -> psd::Result {
        using T = std::remove_pointer_t<decltype(typed)>;
        if (direct_ != Direct::None) {
            directStage(row, typed);
        } else {
            PSD_TRY(colourStage<T>(row, typed));
            if (format_.alpha)
                alphaStage<T>(row, typed);
        }
        // The mask and the unmatte step both work through the alpha sample. In a format without
        // alpha a mask in the row therefore has no effect, and matted colours stay as stored.
        if (format_.alpha) {
            if (row.mask)
                maskStage<T>(row, typed);
            if (options_.unmatte)
                unmatteRow<T>(typed, width_, format_.colourSamples, static_cast<size_t>(format_.samples));
        }
        return psd::Result::Ok;
    };
    switch (format_.sample) {
    case SampleType::U8:
        return run(static_cast<uint8_t*>(out));
    case SampleType::U16:
        return run(static_cast<uint16_t*>(out));
    case SampleType::F32:
        return run(static_cast<float*>(out));
    }
    return psd::Result::Unsupported;
}

}  // namespace api
