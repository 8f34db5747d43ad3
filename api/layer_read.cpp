// psdfilter_read_layer and psdfilter_stream_layer: a layer's rectangle in the
// caller's format, with its transparency and, asked with
// PSDFILTER_WITH_MASK, its user mask applied. Each channel is decoded row by
// row (the whole layer is never held), after its stored length has been
// checked against what its rectangle needs.
#include <cstring>

#include "api/banded_read.h"
#include "api/document.h"
#include "api/read_entry.h"
#include "psd/guards.h"
#include "psd/layer_channel.h"
#include "psd/memory.h"
#include "psd/psd_layout.h"
#include "psd/result.h"
#include "psd/try_result.h"

namespace {

// Tested in a mask's flags and in its realFlags alike.
constexpr uint8_t kMaskDisabled = 0x02;

// The first entry with the id among the record's channels, or null. It points into
// parsed.channels, so it is valid as long as the parsed document.
const psd::ChannelEntry* findChannel(const psd::Document& parsed, const psd::LayerRecord& record, int16_t id)
{
    for (uint32_t k = 0; k < record.channelCount; ++k) {
        const psd::ChannelEntry& channel = parsed.channels[record.firstChannel + k];
        if (channel.id == id)
            return &channel;
    }
    return nullptr;
}

// The mask a layer read applies: the real user mask where the record has
// one with its channel, else the user mask; none when disabled.
struct MaskChoice {
    // Null means no mask is applied; rect and defaultColour then have no use.
    const psd::ChannelEntry* channel = nullptr;
    psd::Rect rect;
    uint8_t defaultColour = 0;
};

MaskChoice chooseMask(const psd::Document& parsed, const psd::LayerRecord& record)
{
    MaskChoice choice;
    const psd::LayerMask& mask = record.mask;
    if (!mask.present)
        return choice;
    if (mask.hasRealMask) {
        if (const psd::ChannelEntry* real = findChannel(parsed, record, psd::kChannelRealUserMask)) {
            // A disabled real mask ends the choice: the user mask is not tried in its place.
            if (mask.realFlags & kMaskDisabled)
                return choice;
            choice = {real, mask.realRect, mask.realDefaultColour};
            return choice;
        }
    }
    if (mask.flags & kMaskDisabled)
        return choice;
    if (const psd::ChannelEntry* user = findChannel(parsed, record, psd::kChannelUserMask))
        choice = {user, mask.rect, mask.defaultColour};
    return choice;
}

// Writes `count` samples of the mask's default colour (0 or 255) at the depth.
void fillDefault(uint8_t* out, size_t count, uint16_t depth, uint8_t colour)
{
    // At integer depths the two colours are all bits clear or all bits set, so one memset does in
    // any byte order: 3 samples at depth 16 are 6 bytes of 0xFF. At 32 the samples are floats, and
    // 1.0 has to be written as its own pattern.
    if (depth != 32) {
        std::memset(out, colour ? 0xFF : 0x00, count * (depth / 8));
        return;
    }
    static constexpr uint8_t kOne[4] = {0x3F, 0x80, 0x00, 0x00};  // 1.0f, big-endian
    for (size_t i = 0; i < count; ++i) {
        if (colour)
            std::memcpy(out + 4 * i, kOne, 4);
        else
            std::memset(out + 4 * i, 0, 4);
    }
}

// The user mask's rows lined up with the layer's: samples of the mask where
// its rectangle covers the layer, its default colour elsewhere.
class AlignedMask {
public:
    // Called once, before row. A mask with an empty rectangle is opened without a reader:
    // maskHeight_ stays 0 and every row is the default colour.
    psd::Result open(psd::ByteSource& source, const MaskChoice& mask, const psd::LayerRecord& layer, uint16_t depth,
                 uint16_t version)
    {
        mask_ = mask;
        layer_ = layer.rect;
        depth_ = depth;
        sampleBytes_ = depth / 8;
        psd::PlaneShape shape;
        shape.width = static_cast<uint32_t>(mask.rect.empty() ? 0 : mask.rect.width());
        shape.height = static_cast<uint32_t>(mask.rect.empty() ? 0 : mask.rect.height());
        shape.depth = depth;
        shape.version = version;
        maskHeight_ = shape.height;
        if (shape.empty())
            return psd::Result::Ok;
        PSD_TRY(reader_.open(source, *mask.channel, shape));
        // Sized after open, because the reader gives the row length.
        return row_.allocate(reader_.rowBytes()) ? psd::Result::Ok : psd::Result::NoMemory;
    }

    // Layer row `y` (0 the layer's top) into `out`.
    psd::Result row(uint32_t y, uint8_t* out)
    {
        const size_t width = static_cast<size_t>(layer_.width());
        // The default goes over the whole row first, so the parts the mask does not cover need no
        // further step.
        fillDefault(out, width, depth_, mask_.defaultColour);
        // The same document row counted from the mask's top: with the layer's top at 10 and the
        // mask's at 4, layer row 0 is mask row 6. It is worked out in 64 bits and can be negative,
        // when the layer starts above the mask.
        const int64_t maskRow = int64_t{layer_.top} + y - mask_.rect.top;
        if (maskRow < 0 || maskRow >= int64_t{maskHeight_})
            return psd::Result::Ok;
        // The reader only goes forward, so rows above the one wanted are decoded and overwritten.
        // In the example seven reads leave row 6 in row_. Callers must therefore ask for rows in
        // rising order.
        while (rowsRead_ <= maskRow) {
            PSD_TRY(reader_.read(row_.get(), row_.size(), 1));
            ++rowsRead_;
        }
        // The columns both rectangles share. A layer from 10 to 20 and a mask from 15 to 30 share
        // 15 to 20: 5 samples, from mask sample 0 to output sample 5. With no overlap, from is not
        // below to and the default stays.
        const int64_t from = std::max<int64_t>(layer_.left, mask_.rect.left);
        const int64_t to = std::min<int64_t>(layer_.right, mask_.rect.right);
        if (from < to)
            std::memcpy(out + static_cast<size_t>(from - layer_.left) * sampleBytes_,
                        row_.get() + static_cast<size_t>(from - mask_.rect.left) * sampleBytes_,
                        static_cast<size_t>(to - from) * sampleBytes_);
        return psd::Result::Ok;
    }

private:
    MaskChoice mask_;
    psd::Rect layer_;
    uint16_t depth_ = 8;
    size_t sampleBytes_ = 1;
    uint32_t maskHeight_ = 0;
    // Rows decoded so far; row_ holds the last of them.
    int64_t rowsRead_ = 0;
    psd::ChannelReader reader_;
    psd::Block<uint8_t> row_;
};

// Checks the request and opens one reader per channel, then lets runBandedRead pull rows through
// fetch and write them to the target.
psd::Result readLayer(psdfilter_document& doc, int index, int requested, const api::ReadTarget& target)
{
    const psd::Document& parsed = doc.parsed;
    if (index < 0 || static_cast<size_t>(index) >= parsed.layers.size())
        return psd::Result::Index;
    // The mask bit is taken off before describeFormat, which gets the plain format.
    const bool withMask = (requested & PSDFILTER_WITH_MASK) != 0;
    api::FormatShape shape;
    if (!api::describeFormat(requested & ~PSDFILTER_WITH_MASK, &shape))
        return psd::Result::Argument;
    const psd::LayerRecord& record = parsed.layers[static_cast<size_t>(index)];
    if (!api::layerHasPixels(parsed, record))
        return psd::Result::NoPixels;
    const auto width = static_cast<uint32_t>(record.rect.width());
    const auto height = static_cast<uint32_t>(record.rect.height());
    // A maxPixels of 0 sets no limit. The product needs 64 bits: 70000 x 70000 is 4,900,000,000,
    // past the 32-bit range.
    if (doc.maxPixels != 0 && uint64_t{width} * height > doc.maxPixels)
        return psd::fail(psd::Result::TooLarge, "layer %d has %u x %u pixels, more than the limit of %s", index, width,
                         height, psd::Grouped(doc.maxPixels).text);
    if (!target.callback &&
        (!target.buffer || !psd::rowsFitAt(target.buffer, target.stride, size_t{width} * shape.pixelBytes(), height)))
        return psd::Result::Argument;
    const psd::Header& header = parsed.header;
    const int colour = psd::colourChannelsOf(header.mode);
    if (colour == 0 || header.depth == 1)
        return psd::Result::Unsupported;

    // The channels composed, each checked against its stored length before
    // anything the size of its rows is made.
    psd::PlaneShape plane;
    plane.width = width;
    plane.height = height;
    plane.depth = header.depth;
    plane.version = header.version;
    psd::ChannelReader readers[4 + 1];
    int opened = 0;
    for (int c = 0; c < colour; ++c) {
        const psd::ChannelEntry* channel = findChannel(parsed, record, static_cast<int16_t>(c));
        if (!channel)
            return psd::fail(psd::Result::Format, "layer %d has no channel %d", index, c);
        PSD_TRY(psd::within(readers[opened++].open(*doc.source, *channel, plane), "layer %d, channel %d", index, c));
    }
    // Unlike a colour channel, transparency may be missing: read.alpha is then false.
    const psd::ChannelEntry* transparency = shape.alpha ? findChannel(parsed, record, psd::kChannelTransparency) : nullptr;
    if (transparency)
        PSD_TRY(psd::within(readers[opened++].open(*doc.source, *transparency, plane), "layer %d, channel %d", index,
                            psd::kChannelTransparency));
    // A format without alpha gets no mask, even when one was asked for.
    const MaskChoice mask = withMask && shape.alpha ? chooseMask(parsed, record) : MaskChoice{};
    AlignedMask aligned;
    if (mask.channel)
        PSD_TRY(psd::within(aligned.open(*doc.source, mask, record, header.depth, header.version),
                            "layer %d, its mask", index));

    api::BandedRead read;
    read.mode = header.mode;
    read.depth = header.depth;
    read.format = shape;
    read.width = width;
    read.height = height;
    read.colourChannels = colour;
    read.alpha = transparency != nullptr;
    read.mask = mask.channel != nullptr;
    read.options.palette = doc.paletteCount > 0 ? doc.palette : nullptr;
    read.options.maskDensity = record.mask.userDensity;
    // One thread, since the readers and the mask keep their place in the data and have to be read
    // in row order.
    read.threads = 1;
    read.fetch = [&](int, uint32_t firstRow, uint32_t rows, const api::StoredBand& band) -> psd::Result {
        // Band channels follow the order of opening: colour, then transparency. The mask comes
        // next, at index opened: 4 for RGB with transparency, 3 without.
        for (int c = 0; c < opened; ++c)
            PSD_TRY(readers[c].read(band.channel[c], band.rowBytes, rows));
        if (read.mask)
            for (uint32_t k = 0; k < rows; ++k)
                PSD_TRY(aligned.row(firstRow + k, band.channel[opened] + band.rowBytes * k));
        return psd::Result::Ok;
    };
    return psd::within(api::runBandedRead(read, target), "layer %d", index);
}

}  // namespace

extern "C" {

int psdfilter_read_layer(psdfilter_document* doc, int index, int format, void* buffer, size_t stride)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    const api::ReadTarget target = api::bufferTarget(buffer, stride);
    return api::readInScope(*doc, [&](psd::Operation&) { return readLayer(*doc, index, format, target); });
}

int psdfilter_stream_layer(psdfilter_document* doc, int index, int format, psdfilter_rows_callback callback,
                           void* user)
{
    if (!doc || !callback)
        return PSDFILTER_ERR_ARGUMENT;
    const api::ReadTarget target = api::callbackTarget(callback, user);
    return api::readInScope(*doc, [&](psd::Operation&) { return readLayer(*doc, index, format, target); });
}

}  // extern "C"
