// Decoding of the merged image: each channel's rows are streamed from the
// image data (raw, or PackBits with its byte-count table), their samples
// placed into the pixels of one delivered row, CMYK and Lab rows converted to
// RGB, and every row handed to the caller's row callback.
//
// What the decoder accepts is decided once, before anything is read
// (planLayout): the target's depth must hold the file's samples as they are,
// its width must be at least the file's and its height at most the file's,
// and every file position must fit 32 bits. Inside the row loop nothing is
// allocated, and each channel is read through a window of many rows, so a row
// costs at most one seek and one read per channel (two for packed data) and
// usually none. Reads of a window come back short only at a damaged file's
// end: the rows whose bytes did arrive are still delivered, and the first row
// that lacks bytes ends the decode with FLT_ERR_READ. A seek that fails ends
// it with FLT_ERR_SEEK. Packed data whose byte counts, channel by channel,
// add up to less than the least PackBits rows of the image's width take are
// refused with FLT_ERR_READ before any row is delivered.
#include "load/composite.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "psd/byte_order.h"
#include "psd/guards.h"
#include "psd/limits.h"
#include "psd/packbits.h"
#include "psd/psd_layout.h"

namespace {

using psd::KernelBlock;

// Bytes a channel's read window holds at least; reads of this size bypass
// the kernel's own read buffer.
constexpr size_t kWindowBytes = 128 * 1024;
// Byte-count table entries fetched in one read.
constexpr size_t kCountBlock = 1024;
// Channels decoded at most: four colour channels, or three and an alpha.
constexpr int kMaxDecoded = 4;

enum class Place : uint8_t {
    Copy8,     // one byte a sample, as it stands
    Copy16,    // two bytes a sample, high byte first, as they stand
    Scale16,   // a 16-bit sample v becomes the byte v * 255 / 65535
};

// Bits a target pixel has, and how its samples are made: a target accepts a
// file whose depth equals sampleBits and whose image has `samples` samples a
// pixel.
struct TargetKind {
    int32_t bitsPerPixel;
    int sampleBits;
    int samples;
};
constexpr TargetKind kTargets[] = {
    {1, 1, 1},    // one bit: bitmap files (or 1-bit gray/indexed), bit as stored
    {8, 8, 1},    // gray level or palette index
    {16, 16, 1},  // one 16-bit gray sample, high byte first
    {24, 8, 3},   // red, green, blue
    {32, 8, 4},   // red, green, blue, alpha
    {48, 16, 3},  // red, green, blue, 16 bits each, high byte first
};

// Samples a pixel of the image has, leaving out extra channels (alpha, spot
// colours) that a target may drop.
int imageSamples(uint16_t mode, int channels)
{
    switch (mode) {
    case psd::kModeBitmap:
    case psd::kModeGrayscale:
    case psd::kModeIndexed:
    case psd::kModeDuotone:
        return std::min(channels, 1);
    case psd::kModeRgb:
        return std::min(channels, 3);
    default:
        return channels;
    }
}

int32_t expectedBytesPerPixel(int32_t bitsPerPixel, uint16_t mode)
{
    return (bitsPerPixel + 7) / 8 + (mode == psd::kModeCmyk ? 1 : 0);
}

// The channel's samples: where they go and how, by index.
struct ChannelPlan {
    bool toConverter = false;  // into the converter's row, else into the delivered row
    size_t offset = 0;
    size_t stride = 0;
    Place place = Place::Copy8;
};

// The shape of one decode, fixed before anything is read.
struct Layout {
    int decoded = 0;  // channels 0 .. decoded - 1 are read
    ChannelPlan channels[kMaxDecoded];
    bool convert = false;
    bool complement = false;            // CMYK: ink is stored inverted
    bool alphaAfterConversion = false;  // Lab into 32 bits: RGB from the converter, alpha from channel 3
    size_t converterStride = 0;         // bytes a pixel the converter takes: 4 CMYK, 3 Lab
    size_t converterRow = 0;            // bytes of the converter's source row
    size_t convertedRow = 0;            // Lab into 32 bits: bytes of the converter's RGB row
    size_t planeRow = 0;                // L: bytes of one channel's row in the file
    size_t deliveredRow = 0;            // bytes of the delivered row buffer
    size_t fileWidth = 0;               // samples of one channel's row
    int32_t width = 0;                  // pixels of a delivered row
    int32_t rows = 0;                   // rows delivered
};

// Decides which channels are read and where their samples go. A target that
// cannot hold the file's samples is refused with FLT_ERR_BITS_PER_PIXEL:
//   - non-converted modes: the target's kind (kTargets) must have the file's
//     depth as its sample depth and the image's samples a pixel; 8-bit RGB
//     with a fourth channel also goes into 32 bits, the fourth channel as
//     alpha; further channels are dropped;
//   - CMYK (4 or more channels) and Lab (3 or more), depth 8 or 16: 24 bits,
//     the converter's RGB; Lab with a fourth channel also into 32 bits, with
//     that channel as alpha;
//   - the target's width must be at least the file's, its height at most the
//     file's, and bytesPerPixel what the load driver derives from the depth.
int32_t planLayout(const CompositeRequest& request, Layout* out)
{
    const psd::FileHeader& h = request.header;
    const BitmapHandle& target = *request.target;
    const int32_t bits = target.bitsPerPixel;
    const int channels = h.channels;
    Layout layout;
    layout.width = target.width;
    layout.rows = target.height;
    layout.fileWidth = h.width;
    if (target.width < 0 || static_cast<int64_t>(target.width) < static_cast<int64_t>(h.width) ||
        static_cast<int64_t>(target.height) > static_cast<int64_t>(h.height) ||
        request.bytesPerPixel != expectedBytesPerPixel(bits, h.colourMode))
        return FLT_ERR_BITS_PER_PIXEL;

    const size_t width = static_cast<size_t>(target.width);
    const size_t pixelBytes = static_cast<size_t>(request.bytesPerPixel);
    if (h.colourMode == psd::kModeCmyk || h.colourMode == psd::kModeLab) {
        const bool cmyk = h.colourMode == psd::kModeCmyk;
        const int colour = cmyk ? 4 : 3;
        const bool withAlpha = !cmyk && bits == 32 && channels >= 4;
        if ((h.depth != 8 && h.depth != 16) || channels < colour || (bits != 24 && !withAlpha))
            return FLT_ERR_BITS_PER_PIXEL;
        const Place place = h.depth == 16 ? Place::Scale16 : Place::Copy8;
        layout.convert = true;
        layout.complement = cmyk;
        layout.converterStride = static_cast<size_t>(colour);
        layout.converterRow = width * layout.converterStride;
        layout.decoded = colour;
        for (int c = 0; c < colour; ++c)
            layout.channels[c] = ChannelPlan{true, static_cast<size_t>(c), layout.converterStride, place};
        if (withAlpha) {
            layout.alphaAfterConversion = true;
            layout.convertedRow = width * 3;
            layout.channels[3] = ChannelPlan{false, 3, 4, place};
            layout.decoded = 4;
        }
    } else {
        const TargetKind* kind = nullptr;
        for (const TargetKind& k : kTargets)
            if (k.bitsPerPixel == bits)
                kind = &k;
        if (!kind || h.depth != kind->sampleBits)
            return FLT_ERR_BITS_PER_PIXEL;
        const int samples = imageSamples(h.colourMode, channels);
        const bool rgbWithAlpha = h.colourMode == psd::kModeRgb && bits == 32 && samples == 3 && channels >= 4;
        if (samples != kind->samples && !rgbWithAlpha)
            return FLT_ERR_BITS_PER_PIXEL;
        layout.decoded = kind->samples;
        const size_t sampleBytes = h.depth == 16 ? 2 : 1;
        const Place place = h.depth == 16 ? Place::Copy16 : Place::Copy8;
        for (int c = 0; c < layout.decoded; ++c)
            layout.channels[c] = ChannelPlan{false, sampleBytes * static_cast<size_t>(c), pixelBytes, place};
    }

    // L = (depth x width + 7) / 8; at most 2 x (2^32 - 1) here.
    layout.planeRow = (uint64_t{h.depth} * h.width + 7) / 8;
    const uint64_t neededBits = static_cast<uint64_t>(width) * static_cast<uint64_t>(bits);
    const size_t needed = static_cast<size_t>((neededBits + 7) / 8);
    layout.deliveredRow = std::max(needed, static_cast<size_t>(std::max(target.bytesPerLine, 0)));
    *out = layout;
    return FLT_SUCCESS;
}

// One channel's rows, read through a window that holds many of them.
struct ChannelStream {
    int64_t dataPos = 0;   // file position of the first byte not yet read
    int64_t dataLeft = 0;  // bytes still to read for the rows the target asks for
    uint8_t* window = nullptr;
    size_t begin = 0, end = 0;  // the window's unread bytes
    bool dataExhausted = false;  // a read came back short: nothing more is read

    // Packed data: the byte counts of the rows, fetched a block at a time.
    int64_t countPos = 0;
    int64_t countsLeft = 0;
    uint8_t* counts = nullptr;
    size_t countAt = 0, countEnd = 0;  // entries
    bool countsExhausted = false;
};

struct Reader {
    int32_t file;
    size_t windowCapacity;
    int32_t failure = FLT_SUCCESS;  // set when a seek fails

    bool seek(int64_t position)
    {
        if (!psd::seekAbsolute(file, position)) {
            failure = FLT_ERR_SEEK;
            return false;
        }
        return true;
    }

    // Reads up to `count` bytes at `position`; the bytes moved, 0 after a failed seek.
    size_t readAt(int64_t position, uint8_t* buffer, size_t count)
    {
        if (count == 0)
            return 0;
        if (!seek(position))
            return 0;
        const int32_t moved = krnFileRead(file, buffer, static_cast<int32_t>(count));
        return moved > 0 ? static_cast<size_t>(moved) : 0;
    }

    // The next `length` bytes of the channel, or null when the file ends first.
    const uint8_t* take(ChannelStream& s, size_t length)
    {
        if (s.end - s.begin < length) {
            if (s.dataExhausted)
                return nullptr;
            const size_t kept = s.end - s.begin;
            std::memmove(s.window, s.window + s.begin, kept);
            s.begin = 0;
            s.end = kept;
            const size_t wanted = static_cast<size_t>(std::min<int64_t>(
                static_cast<int64_t>(windowCapacity - kept), s.dataLeft));
            const size_t moved = readAt(s.dataPos, s.window + kept, wanted);
            if (moved != wanted)
                s.dataExhausted = true;
            s.dataPos += static_cast<int64_t>(moved);
            s.dataLeft -= static_cast<int64_t>(moved);
            s.end += moved;
            if (s.end - s.begin < length)
                return nullptr;
        }
        const uint8_t* bytes = s.window + s.begin;
        s.begin += length;
        return bytes;
    }

    // The byte count of the channel's next packed row.
    bool nextCount(ChannelStream& s, uint16_t* count)
    {
        if (s.countAt == s.countEnd) {
            if (s.countsExhausted || s.countsLeft <= 0)
                return false;
            const size_t entries = static_cast<size_t>(std::min<int64_t>(kCountBlock, s.countsLeft));
            const size_t moved = readAt(s.countPos, s.counts, 2 * entries);
            if (moved != 2 * entries)
                s.countsExhausted = true;
            s.countAt = 0;
            s.countEnd = moved / 2;
            s.countPos += static_cast<int64_t>(2 * s.countEnd);
            s.countsLeft -= static_cast<int64_t>(s.countEnd);
            if (s.countEnd == 0)
                return false;
        }
        *count = psd::getU16(s.counts + 2 * s.countAt);
        ++s.countAt;
        return true;
    }

    // Adds up `entries` byte counts of a table starting at `position`, and
    // the first `firstEntries` of them separately.
    int32_t sumCounts(int64_t position, uint64_t entries, uint64_t firstEntries, uint8_t* block, int64_t* total,
                      int64_t* first)
    {
        int64_t sum = 0, firstSum = 0;
        uint64_t done = 0;
        while (done < entries) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kCountBlock, entries - done));
            if (readAt(position + static_cast<int64_t>(2 * done), block, 2 * n) != 2 * n)
                return failure != FLT_SUCCESS ? failure : FLT_ERR_READ;
            for (size_t i = 0; i < n; ++i) {
                const uint16_t count = psd::getU16(block + 2 * i);
                sum += count;
                if (done + i < firstEntries)
                    firstSum += count;
            }
            done += n;
        }
        *total = sum;
        *first = firstSum;
        return FLT_SUCCESS;
    }
};

// Places `count` samples of one channel's row: sample x goes to
// out[x * stride] (Copy8), to out[x * stride] and the byte after it (Copy16),
// or is scaled to one byte at out[x * stride] (Scale16).
void placeRow(const uint8_t* in, size_t count, uint8_t* out, size_t stride, Place place)
{
    switch (place) {
    case Place::Copy8:
        if (stride == 1) {
            std::memcpy(out, in, count);
        } else {
            for (size_t x = 0; x < count; ++x)
                out[x * stride] = in[x];
        }
        break;
    case Place::Copy16:
        for (size_t x = 0; x < count; ++x) {
            out[x * stride] = in[2 * x];
            out[x * stride + 1] = in[2 * x + 1];
        }
        break;
    case Place::Scale16:
        for (size_t x = 0; x < count; ++x)
            out[x * stride] = static_cast<uint8_t>(uint32_t{psd::getU16(in + 2 * x)} * 255u / 65535u);
        break;
    }
}

bool fitsPosition(int64_t position)
{
    return position >= 0 && position <= INT32_MAX;
}

}  // namespace

int32_t psdDecodeComposite(const CompositeRequest& request)
{
    if (!request.target || !request.call)
        return FLT_ERR_BITS_PER_PIXEL;
    // No rows asked for: nothing to read, whatever the file holds.
    if (request.target->height <= 0)
        return FLT_SUCCESS;
    Layout layout;
    if (const int32_t planned = planLayout(request, &layout); planned != FLT_SUCCESS)
        return planned;

    const psd::FileHeader& h = request.header;
    const bool packed = request.compression != psd::kCompressionRaw;
    const uint64_t L = layout.planeRow;
    const uint64_t fileRows = h.height;
    const uint64_t rows = static_cast<uint64_t>(layout.rows);
    const int decoded = layout.decoded;

    // Buffers. The packed-row limit is 2L: a count above it is refused. A
    // window holds at least two of the longest rows, so that every refill
    // reads at least half a window.
    const uint64_t capacity = std::max<uint64_t>(packed ? 4 * L : 2 * L, kWindowBytes);
    if (capacity > INT32_MAX)
        return FLT_ERR_NO_MEMORY;
    KernelBlock<uint8_t> delivered, windows, countBlocks, planeRow, converterRow, convertedRow;
    if (!delivered.allocate(layout.deliveredRow) ||
        !windows.allocate(static_cast<size_t>(capacity) * static_cast<size_t>(decoded)) ||
        (packed && !countBlocks.allocate(2 * kCountBlock * static_cast<size_t>(decoded))) ||
        (packed && h.depth == 16 && !planeRow.allocate(static_cast<size_t>(L))) ||
        (layout.convert && !converterRow.allocate(layout.converterRow)) ||
        (layout.alphaAfterConversion && !convertedRow.allocate(layout.convertedRow)))
        return FLT_ERR_NO_MEMORY;

    Reader reader{request.file, static_cast<size_t>(capacity)};
    ChannelStream streams[kMaxDecoded];
    const int64_t p = request.imageDataPos;
    if (!fitsPosition(p))
        return FLT_ERR_READ;
    for (int c = 0; c < decoded; ++c) {
        streams[c].window = windows.get() + static_cast<size_t>(capacity) * static_cast<size_t>(c);
        if (packed)
            streams[c].counts = countBlocks.get() + 2 * kCountBlock * static_cast<size_t>(c);
    }

    if (packed) {
        // The table has an entry for every row of every stored channel; the
        // packed rows follow it, channel after channel.
        int64_t dataPos = 0;
        if (h.storedChannels < decoded || !psd::checkedAdd(p, 2 * fileRows * uint64_t(h.storedChannels), &dataPos) ||
            !fitsPosition(dataPos))
            return FLT_ERR_READ;
        for (int c = 0; c < decoded; ++c) {
            ChannelStream& s = streams[c];
            s.countPos = p + static_cast<int64_t>(2 * fileRows * static_cast<uint64_t>(c));
            s.countsLeft = static_cast<int64_t>(rows);
            // The next channel's rows start after all of this one's; the last
            // channel's only need the rows delivered.
            const uint64_t entries = c + 1 < decoded ? fileRows : rows;
            int64_t total = 0, first = 0;
            if (const int32_t summed = reader.sumCounts(s.countPos, entries, rows, s.counts, &total, &first);
                summed != FLT_SUCCESS)
                return summed;
            // Rows may end early (the rest of such a row is zero), but not
            // every row: byte counts that add up to less than the fewest
            // bytes PackBits rows of this width take cannot be the image.
            // They would only decode into zeros, at length.
            if (static_cast<uint64_t>(first) < rows * psd::minPackedRowBytes(L))
                return FLT_ERR_READ;
            s.dataPos = dataPos;
            s.dataLeft = first;
            if (!fitsPosition(dataPos + first) || !psd::checkedAdd(dataPos, total, &dataPos) || !fitsPosition(dataPos))
                return FLT_ERR_READ;
        }
    } else {
        // Raw: each channel's rows one after another, L bytes each.
        for (int c = 0; c < decoded; ++c) {
            uint64_t skipRows = 0, start = 0, length = 0, end = 0;
            if (!psd::checkedMul(uint64_t(c), fileRows, &skipRows) || !psd::checkedMul(skipRows, L, &start) ||
                !psd::checkedMul(rows, L, &length) || !psd::checkedAdd(start, length, &end) ||
                !psd::checkedAdd(end, uint64_t(p), &end) || end > INT32_MAX)
                return FLT_ERR_READ;
            streams[c].dataPos = p + static_cast<int64_t>(start);
            streams[c].dataLeft = static_cast<int64_t>(length);
        }
    }

    const size_t planeBytes = static_cast<size_t>(L);
    const size_t fileWidth = layout.fileWidth;
    auto readFailure = [&] { return reader.failure != FLT_SUCCESS ? reader.failure : FLT_ERR_READ; };
    const LoadCall& call = *request.call;

    for (int32_t r = 0; r < layout.rows; ++r) {
        for (int c = 0; c < decoded; ++c) {
            const ChannelPlan& plan = layout.channels[c];
            uint8_t* out = (plan.toConverter ? converterRow.get() : delivered.get()) + plan.offset;
            const size_t samples = plan.place == Place::Copy8 ? planeBytes : fileWidth;
            ChannelStream& s = streams[c];
            if (packed) {
                uint16_t count = 0;
                if (!reader.nextCount(s, &count) || count > 2 * planeBytes)
                    return readFailure();
                const uint8_t* bytes = reader.take(s, count);
                if (!bytes)
                    return readFailure();
                if (plan.place == Place::Copy8) {
                    psdUnpackRow(bytes, count, out, planeBytes, plan.stride);
                } else {
                    psdUnpackRow(bytes, count, planeRow.get(), planeBytes, 1);
                    placeRow(planeRow.get(), samples, out, plan.stride, plan.place);
                }
            } else {
                const uint8_t* bytes = reader.take(s, planeBytes);
                if (!bytes)
                    return readFailure();
                placeRow(bytes, samples, out, plan.stride, plan.place);
            }
        }

        if (layout.convert) {
            uint8_t* source = converterRow.get();
            if (layout.complement) {
                const size_t n = fileWidth * layout.converterStride;
                for (size_t i = 0; i < n; ++i)
                    source[i] = static_cast<uint8_t>(255 - source[i]);
            }
            uint8_t* rgb = layout.alphaAfterConversion ? convertedRow.get() : delivered.get();
            // A row the converter could not convert is not delivered.
            const int32_t converted = clrConvert(request.converter, source, rgb, layout.width, 1, 0, 0);
            if (converted != FLT_SUCCESS)
                return converted;
            if (layout.alphaAfterConversion) {
                uint8_t* row = delivered.get();
                for (size_t x = 0; x < static_cast<size_t>(layout.width); ++x) {
                    row[4 * x] = rgb[3 * x];
                    row[4 * x + 1] = rgb[3 * x + 1];
                    row[4 * x + 2] = rgb[3 * x + 2];
                }
            }
        }

        int32_t flags = FLT_ROW_FLAGS;
        if (r == 0)
            flags |= FLT_ROW_FIRST;
        if (r == layout.rows - 1)
            flags |= FLT_ROW_LAST;
        const int32_t answer = call.rowCallback(call.callbackInfo, request.target, delivered.get(), flags, r, 1,
                                                    call.callbackData);
        if (answer != FLT_SUCCESS)
            return answer;
    }
    return FLT_SUCCESS;
}
