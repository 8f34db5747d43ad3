/*
 * Turns a Psd description into file bytes: header, colour mode data, resources, layer section,
 * then merged image. ByteWriter appends big-endian fields, the plane encoders pack or deflate
 * rows, and the block, mask and resource builders return bytes that a caller stores in a Layer or
 * Psd before build(). Lengths and counts follow from the data unless an override replaces them; an
 * override changes the stated number and not the bytes after it. TempFile and the file helpers at
 * the end move such bytes to and from disk.
 */
#include "testing/psd_builder.h"

#include "testing/descriptor_builder.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

ByteWriter& ByteWriter::u8(uint8_t v)
{
    data.push_back(v);
    return *this;
}

ByteWriter& ByteWriter::u16(uint16_t v)
{
    // High byte first, as in all the number writers: 0x1234 becomes 12 34.
    data.push_back(static_cast<uint8_t>(v >> 8));
    data.push_back(static_cast<uint8_t>(v));
    return *this;
}

ByteWriter& ByteWriter::u32(uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
}

ByteWriter& ByteWriter::text(const std::string& s)
{
    data.insert(data.end(), s.begin(), s.end());
    return *this;
}

ByteWriter& ByteWriter::bytes(const Bytes& b)
{
    data.insert(data.end(), b.begin(), b.end());
    return *this;
}

ByteWriter& ByteWriter::zeros(size_t n)
{
    data.insert(data.end(), n, 0);
    return *this;
}

ByteWriter& ByteWriter::u64(uint64_t v)
{
    // The high half goes first, so the eight bytes are big-endian as a whole.
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
}

void ByteWriter::patchU32(size_t at, uint32_t v)
{
    // Overwrites four bytes already written and never grows the data; at() throws if the position
    // runs past the end.
    for (int i = 0; i < 4; ++i)
        data.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}

Bytes packBits(const Bytes& row)
{
    // Runs of 2 or more equal bytes become repeat packets, everything else
    // literals of up to 128 bytes.
    Bytes out;
    size_t i = 0;
    const size_t n = row.size();
    while (i < n) {
        size_t run = 1;
        // A run stops at 128, the longest a packet can state. The rest of a longer run starts a
        // new packet.
        while (i + run < n && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 2) {
            // The header byte is 257 - run: a run of 2 gives 255 and one of 128 gives 129, so the
            // value 128 is never written.
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t start = i;
        size_t length = 0;
        // A literal ends just before a pair of equal bytes, leaving the pair to a repeat packet.
        // The byte at i differs from its successor here, so at least one byte is taken and length
        // - 1 cannot wrap. The row 1 2 3 3 3 becomes 01 01 02, then FE 03.
        while (i < n && length < 128 && !(i + 1 < n && row[i + 1] == row[i])) {
            ++i;
            ++length;
        }
        out.push_back(static_cast<uint8_t>(length - 1));
        out.insert(out.end(), row.begin() + static_cast<long>(start), row.begin() + static_cast<long>(i));
    }
    return out;
}

// Packs each row on its own and keeps counts and packed bytes apart, so that a caller with several
// planes can put all the counts before all the rows. A plane that is too short is read as zeros
// past its end. Counts take four bytes when countBytes is 4 and two for any other value.
PackedRows packRows(const Bytes& plane, size_t rowBytes, size_t rows, size_t countBytes)
{
    PackedRows packed;
    ByteWriter counts;
    for (size_t r = 0; r < rows; ++r) {
        Bytes row(rowBytes, 0);
        for (size_t x = 0; x < rowBytes; ++x) {
            const size_t at = r * rowBytes + x;
            row[x] = at < plane.size() ? plane[at] : 0;
        }
        Bytes p = packBits(row);
        if (countBytes == 4)
            counts.u32(static_cast<uint32_t>(p.size()));
        else
            counts.u16(static_cast<uint16_t>(p.size()));
        packed.data.insert(packed.data.end(), p.begin(), p.end());
    }
    packed.counts = counts.data;
    return packed;
}

Bytes zlibCompress(const Bytes& bytes, int level)
{
    // compressBound gives the worst case, so the buffer is large enough; compress2 then sets
    // length to the size really used, and the resize drops the rest.
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, bytes.data(), static_cast<uLong>(bytes.size()), level) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    out.resize(length);
    return out;
}

// Replaces each row by differences from the value to its left, the form that is deflated for
// compression 3. Rows are independent, and the first value of each is kept as it is.
Bytes predictRows(const Bytes& plane, size_t width, size_t rows, uint16_t depth)
{
    const size_t sampleBytes = depth / 8;
    const size_t rowBytes = width * sampleBytes;
    Bytes out(plane);
    out.resize(rowBytes * rows, 0);
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* row = out.data() + r * rowBytes;
        if (depth == 32) {
            // Byte k of sample x goes to plane k, place x.
            Bytes planes(rowBytes);
            // Groups the bytes of a row by significance: two samples A0 A1 A2 A3 and B0 B1 B2 B3
            // become A0 B0 A1 B1 A2 B2 A3 B3. This needs a second buffer, as the moves would
            // overwrite bytes still to be read.
            for (size_t x = 0; x < width; ++x)
                for (size_t k = 0; k < 4; ++k)
                    planes[k * width + x] = row[4 * x + k];
            std::copy(planes.begin(), planes.end(), row);
        }
        if (depth == 16) {
            // Going from right to left keeps the left neighbour unchanged until it has been used.
            // Differences wrap at 16 bits: 0x0100 followed by 0x00FF stores 0xFFFF for the second
            // sample.
            for (size_t x = width; x-- > 1;) {
                const unsigned here = (row[2 * x] << 8) | row[2 * x + 1];
                const unsigned before = (row[2 * x - 2] << 8) | row[2 * x - 1];
                const unsigned difference = (here - before) & 0xFFFF;
                row[2 * x] = static_cast<uint8_t>(difference >> 8);
                row[2 * x + 1] = static_cast<uint8_t>(difference);
            }
        } else {
            // Plain bytes, for depth 8 and for the regrouped rows of depth 32, where the
            // differences run on across the four groups. They wrap at 256: 10, 5 becomes 10, 251.
            for (size_t i = rowBytes; i-- > 1;)
                row[i] = static_cast<uint8_t>(row[i] - row[i - 1]);
        }
    }
    return out;
}

namespace {

// The plane's rows, each exactly rowBytes long (missing bytes zero).
Bytes wholeRows(const Bytes& plane, size_t rowBytes, size_t rows)
{
    Bytes out(plane);
    out.resize(rowBytes * rows, 0);
    return out;
}

}  // namespace

Bytes encodePlane(const Bytes& plane, size_t width, size_t rows, uint16_t depth, uint16_t compression,
                  uint16_t version)
{
    return encodePlanes({plane}, width, rows, depth, compression, version);
}

Bytes encodePlanes(const std::vector<Bytes>& planes, size_t width, size_t rows, uint16_t depth,
                   uint16_t compression, uint16_t version)
{
    // Rows end on a whole byte: ten samples of 1 bit take 2 bytes, three of 16 bits take 6.
    const size_t rowBytes = (width * depth + 7) / 8;
    Bytes joined;
    for (const Bytes& plane : planes) {
        Bytes rowsOf = wholeRows(plane, rowBytes, rows);
        // Prediction is done plane by plane before joining, so that no row takes a difference from
        // another plane.
        if (compression == 3)
            rowsOf = predictRows(rowsOf, width, rows, depth);
        joined.insert(joined.end(), rowsOf.begin(), rowsOf.end());
    }
    // All the planes go into one zlib stream. Layer channels have a stream each because they come
    // through encodePlane, one plane at a time.
    if (compression == 2 || compression == 3)
        return zlibCompress(joined);
    // Any value other than 1, 2 or 3 gives the rows unpacked, an unknown compression included.
    if (compression != 1)
        return joined;
    ByteWriter counts;
    Bytes data;
    // Runs over the rows of all planes, so every count comes before the first packed row: three
    // planes of two rows give six counts, then six rows.
    for (size_t r = 0; r < rows * planes.size(); ++r) {
        const Bytes row(joined.begin() + static_cast<long>(r * rowBytes),
                        joined.begin() + static_cast<long>((r + 1) * rowBytes));
        const Bytes packed = packBits(row);
        if (version == 2)
            counts.u32(static_cast<uint32_t>(packed.size()));
        else
            counts.u16(static_cast<uint16_t>(packed.size()));
        data.insert(data.end(), packed.begin(), packed.end());
    }
    counts.bytes(data);
    return counts.data;
}

Bytes wordPlane(const std::vector<uint16_t>& samples)
{
    ByteWriter w;
    for (uint16_t v : samples)
        w.u16(v);
    return w.data;
}

Bytes floatPlane(const std::vector<float>& samples)
{
    ByteWriter w;
    for (float v : samples) {
        uint32_t bits = 0;
        // Copies the bit pattern, so 1.0 is stored as 3F 80 00 00.
        std::memcpy(&bits, &v, sizeof bits);
        w.u32(bits);
    }
    return w.data;
}

Bytes resolutionData(uint16_t horizontal, uint16_t horizontalUnit, uint16_t vertical, uint16_t verticalUnit)
{
    ByteWriter w;
    // Each resolution is a 16.16 fixed-point number whose fraction is 0, so 72 is stored as 00 48
    // 00 00.
    w.u16(horizontal).u16(0).u16(horizontalUnit).u16(1);
    w.u16(vertical).u16(0).u16(verticalUnit).u16(1);
    return w.data;
}

Resource resolutionResource(uint16_t horizontal, uint16_t vertical, uint16_t unit)
{
    Resource r;
    r.id = 1005;
    r.data = resolutionData(horizontal, unit, vertical, unit);
    return r;
}

Layer Layer::at(int32_t top, int32_t left, int32_t bottom, int32_t right)
{
    Layer layer;
    layer.top = top;
    layer.left = left;
    layer.bottom = bottom;
    layer.right = right;
    return layer;
}

Layer& Layer::channel(int16_t id, Bytes samples, uint16_t compression)
{
    Channel c;
    c.id = id;
    c.samples = std::move(samples);
    c.compression = compression;
    channels.push_back(std::move(c));
    return *this;
}

Layer& Layer::flatChannel(int16_t id, uint8_t value, uint16_t compression)
{
    // The signs are checked before the casts, since a negative extent would turn into a huge
    // size_t. An empty or inverted rectangle gets no samples. There is one byte for each pixel,
    // which fits a depth of 8.
    const size_t size = width() > 0 && height() > 0 ? size_t(width()) * size_t(height()) : 0;
    return channel(id, Bytes(size, value), compression);
}

Layer& Layer::named(std::string n)
{
    name = std::move(n);
    return *this;
}

namespace {

// The channel's bytes after its compression word: packed or deflated rows
// of (width x depth + 7) / 8 bytes.
Bytes encodeChannel(const Layer& layer, const Channel& c, uint16_t version, uint16_t depth)
{
    // The override comes before every size calculation, so it may contradict the rectangle, the
    // depth or the compression word.
    if (c.encodedOverride)
        return *c.encodedOverride;
    // A channel may have an extent of its own; a negative one means that the layer's is used.
    const int32_t w = c.width >= 0 ? c.width : layer.width();
    const int32_t h = c.height >= 0 ? c.height : layer.height();
    if (c.compression >= 1 && c.compression <= 3 && w > 0 && h > 0)
        return encodePlane(c.samples, size_t(w), size_t(h), depth, c.compression, version);
    // Reached for unpacked samples and for empty rectangles. A deflated channel without an area
    // has no bytes at all, while otherwise the samples go out as given, neither padded nor cut to
    // the rectangle.
    return c.compression == 2 || c.compression == 3 ? Bytes{} : c.samples;
}

Bytes layerExtra(const Layer& layer)
{
    ByteWriter w;
    Bytes mask = layer.maskData;
    // A mask rectangle takes precedence over maskData and makes a 20-byte mask: 16 for the sides,
    // two single bytes and two of padding.
    if (layer.maskRect) {
        ByteWriter m;
        for (int32_t v : *layer.maskRect)
            m.i32(v);
        m.u8(0).u8(0).u16(0);
        mask = m.data;
    }
    w.u32(layer.maskLengthOverride.value_or(static_cast<uint32_t>(mask.size()))).bytes(mask);
    w.u32(static_cast<uint32_t>(layer.blendingRanges.size())).bytes(layer.blendingRanges);
    // The name's length is one byte, so a longer name is cut at 255 bytes.
    const size_t k = std::min<size_t>(layer.name.size(), 255);
    w.u8(static_cast<uint8_t>(k)).text(layer.name.substr(0, k));
    // The length byte counts towards the padding to four: "big" takes 4 bytes and needs none,
    // "inside" takes 7 and gets one zero.
    if (layer.padName)
        w.zeros((4 - (1 + k) % 4) % 4);
    w.bytes(layer.additional);
    return w.data;
}

Bytes layerSection(const Psd& psd)
{
    // Version 2 files use wide length fields for channels, layer information and section.
    const bool wide = psd.version == 2;
    ByteWriter records;
    ByteWriter channelData;
    // Records and channel data grow side by side because all records must come before the first
    // channel's data. Both follow the same order of layers and channels, the only link between a
    // record and its data.
    for (const Layer& layer : psd.layers) {
        records.i32(layer.top).i32(layer.left).i32(layer.bottom).i32(layer.right);
        records.u16(static_cast<uint16_t>(layer.channels.size()));
        for (const Channel& c : layer.channels) {
            Bytes encoded = encodeChannel(layer, c, psd.version, psd.depth);
            // The 2 is for the compression word, which is written with the data and is not part of
            // encoded.
            records.i16(c.id).length(c.lengthOverride.value_or(static_cast<uint32_t>(encoded.size() + 2)), wide);
            channelData.u16(c.compression).bytes(encoded);
        }
        records.text(layer.blendSignature.substr(0, 4)).text(layer.blendKey.substr(0, 4));
        records.u8(layer.opacity).u8(layer.clipping).u8(layer.flags).u8(layer.filler);
        Bytes extra = layerExtra(layer);
        records.u32(layer.extraLengthOverride.value_or(static_cast<uint32_t>(extra.size()))).bytes(extra);
    }

    ByteWriter info;  // the layer information after its length field
    info.i16(psd.layerCountOverride.value_or(static_cast<int16_t>(psd.layers.size())));
    info.bytes(records.data).bytes(channelData.data);
    // The padding is added before the length is taken below, so the layer information's length
    // includes it.
    if (psd.padLayerInfo && info.size() % 2 != 0)
        info.u8(0);

    ByteWriter section;  // after the section-length field
    // Here the usual layer information is stated as empty and the records go into a tagged block
    // after the global mask.
    if (psd.layersInBlock) {
        section.length(0, wide);
        section.u32(static_cast<uint32_t>(psd.globalMask.size())).bytes(psd.globalMask);
        const uint64_t length = psd.layerInfoLengthOverride.value_or(static_cast<uint32_t>(info.size()));
        section.text("8BIM").text(psd.layersInBlock->substr(0, 4)).length(length, wide).bytes(info.data);
        // These zeros bring the block to a multiple of four and are not in its length: 10 bytes of
        // information are followed by two.
        section.zeros((4 - info.size() % 4) % 4);
        section.bytes(psd.documentBlocks);
        return section.data;
    }
    section.length(psd.layerInfoLengthOverride.value_or(static_cast<uint32_t>(info.size())), wide).bytes(info.data);
    // Document blocks are found after the global mask, so the mask's length is written, even as 0,
    // whenever blocks follow. With neither, the section ends after the layer information.
    if (!psd.globalMask.empty() || !psd.documentBlocks.empty())
        section.u32(static_cast<uint32_t>(psd.globalMask.size())).bytes(psd.globalMask);
    section.bytes(psd.documentBlocks);
    return section.data;
}

}  // namespace

Psd Psd::withMode(uint16_t mode, int16_t channels, uint32_t width, uint32_t height, uint16_t depth)
{
    Psd psd;
    psd.mode = mode;
    psd.channels = channels;
    psd.width = width;
    psd.height = height;
    psd.depth = depth;
    return psd;
}

Psd Psd::rgb(uint32_t width, uint32_t height, uint16_t depth)
{
    return withMode(3, 3, width, height, depth);
}

Psd Psd::gray(uint32_t width, uint32_t height, uint16_t depth)
{
    return withMode(1, 1, width, height, depth);
}

Psd Psd::bitmap(uint32_t width, uint32_t height)
{
    return withMode(0, 1, width, height, 1);
}

Psd& Psd::flatPlanes(uint8_t value)
{
    // A channel count of zero or less gives no planes instead of a huge size. The value fills
    // bytes, not samples: 128 at depth 16 makes samples of 0x8080.
    planes.assign(channels > 0 ? size_t(channels) : 0, Bytes(planeRowBytes() * height, value));
    return *this;
}

Psd::Offsets Psd::offsets() const
{
    // Builds the whole file and follows the lengths it states, so an overridden length moves the
    // offsets after it just as it would for a reader.
    Bytes bytes = build();
    Offsets o{};
    // The header has a fixed size: 4 + 2 + 6 + 2 + 4 + 4 + 2 + 2 = 26 bytes.
    o.colourModeData = 26;
    auto u32At = [&](size_t at) -> uint32_t {
        return (uint32_t(bytes.at(at)) << 24) | (uint32_t(bytes.at(at + 1)) << 16) | (uint32_t(bytes.at(at + 2)) << 8) |
               uint32_t(bytes.at(at + 3));
    };
    o.resources = o.colourModeData + 4 + u32At(o.colourModeData);
    o.layerSection = o.resources + 4 + u32At(o.resources);
    // The section's length takes eight bytes in version 2, read here as two halves.
    if (version == 2)
        o.imageData = o.layerSection + 8 + ((uint64_t{u32At(o.layerSection)} << 32) | u32At(o.layerSection + 4));
    else
        o.imageData = o.layerSection + 4 + u32At(o.layerSection);
    return o;
}

Bytes Psd::build() const
{
    ByteWriter w;
    w.text(signature.substr(0, 4));
    // A short signature is filled up to four bytes, which keeps the fields after it at their fixed
    // places.
    if (signature.size() < 4)
        w.zeros(4 - signature.size());
    // Height is stored before width, the reverse of the order in the factory functions.
    w.u16(version).zeros(6).i16(channels).u32(height).u32(width).u16(depth).u16(mode);

    w.u32(colourModeLengthOverride.value_or(static_cast<uint32_t>(colourModeData.size()))).bytes(colourModeData);

    ByteWriter res;
    if (rawResources) {
        res.bytes(*rawResources);
    } else {
        for (const Resource& r : resources) {
            res.text(r.signature.substr(0, 4)).u16(r.id);
            res.u8(static_cast<uint8_t>(r.name.size())).text(r.name);
            // The length byte and the name together must be even, so it is the names of even
            // length that get a zero: three characters take 4 bytes, four take 6.
            if (r.name.size() % 2 == 0)
                res.u8(0);
            res.u32(r.sizeOverride.value_or(static_cast<uint32_t>(r.data.size()))).bytes(r.data);
            // The padding byte is not part of the stated size: five bytes of data are stored with
            // a size of 5 and then one zero.
            if (r.data.size() % 2 != 0)
                res.u8(0);
        }
    }
    w.u32(resourcesLengthOverride.value_or(static_cast<uint32_t>(res.size()))).bytes(res.data);

    if (rawLayerSection) {
        // Raw bytes replace the whole section, and layers, global mask and document blocks are
        // then ignored.
        w.u32(sectionLengthOverride.value_or(static_cast<uint32_t>(rawLayerSection->size()))).bytes(*rawLayerSection);
    } else if (!layers.empty() || layerCountOverride || layerInfoLengthOverride || !documentBlocks.empty()) {
        Bytes section = layerSection(*this);
        w.length(sectionLengthOverride.value_or(static_cast<uint32_t>(section.size())), version == 2).bytes(section);
    } else {
        w.length(sectionLengthOverride.value_or(0), version == 2);
    }

    // Stops before the compression word, so the file ends with the layer section.
    if (omitImageData)
        return w.data;
    w.u16(compression);
    if (rawImageData) {
        w.bytes(*rawImageData);
    } else if (compression == 0) {
        for (const Bytes& plane : planes)
            w.bytes(plane);
    } else if (compression == 2 || compression == 3) {
        w.bytes(encodePlanes(planes, width, height, depth, compression));
    } else {
        // The counts of every plane must come before the first packed row, so rows are held back
        // here while counts go straight out. Compression values other than 0 to 3 are packed this
        // way too.
        Bytes data;
        for (const Bytes& plane : planes) {
            PackedRows packed = packRows(plane, planeRowBytes(), height, version == 2 ? 4 : 2);
            w.bytes(packed.counts);
            data.insert(data.end(), packed.data.begin(), packed.data.end());
        }
        w.bytes(data);
    }
    return w.data;
}

bool hasWideTaggedLength(const std::string& key)
{
    static const char* const kWide[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                        "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
    return std::find(std::begin(kWide), std::end(kWide), key) != std::end(kWide);
}

Bytes taggedBlock(const std::string& key, const Bytes& data, uint16_t version, size_t padding)
{
    ByteWriter w;
    // Only the listed keys, and only in version 2, get a wide length. The length covers the data
    // and not the padding after it.
    w.text("8BIM").text(key.substr(0, 4)).length(data.size(), version == 2 && hasWideTaggedLength(key)).bytes(data);
    // Paddings of 0 and 1 add nothing, and the test also keeps the modulo away from zero. Five
    // bytes of data with a padding of 4 get three zeros.
    if (padding > 1)
        w.zeros((padding - data.size() % padding) % padding);
    return w.data;
}

Bytes unicodeNameBlock(const std::u16string& name)
{
    ByteWriter w;
    w.u32(static_cast<uint32_t>(name.size()));
    for (char16_t unit : name)
        w.u16(static_cast<uint16_t>(unit));
    // This padding is inside the data and so counts in the block's length: three units take 4 + 6
    // = 10 bytes and are stored as 12.
    w.zeros((4 - w.size() % 4) % 4);
    return taggedBlock("luni", w.data);
}

Bytes sectionDividerBlock(int32_t type, const std::string& blendKey, const std::string& key)
{
    ByteWriter w;
    w.i32(type);
    // The data is 4 bytes without a blend key and 12 with one.
    if (!blendKey.empty())
        w.text("8BIM").text(blendKey.substr(0, 4));
    return taggedBlock(key, w.data);
}

Bytes fillOpacityBlock(uint8_t opacity)
{
    return taggedBlock("iOpa", {opacity, 0, 0, 0});
}

Bytes layerIdBlock(uint32_t id)
{
    ByteWriter w;
    w.u32(id);
    return taggedBlock("lyid", w.data);
}

Bytes blendClippedBlock(uint8_t value)
{
    return taggedBlock("clbl", {value, 0, 0, 0});
}

Bytes nameSourceBlock(const std::string& source)
{
    ByteWriter w;
    w.text(source.substr(0, 4));
    return taggedBlock("lnsr", w.data);
}

namespace {

// A descriptor key or class: length 0 and four characters.
void descriptorId(ByteWriter& w, const std::string& id)
{
    // The fixed 0 is right only for ids of four characters: a longer one is cut, and a shorter one
    // would shift every field after it.
    w.u32(0).text(id.substr(0, 4));
}

void descriptorDouble(ByteWriter& w, double v)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    w.u64(bits);
}

}  // namespace

Bytes solidColourBlock(const std::string& space, const std::vector<std::pair<std::string, double>>& values)
{
    ByteWriter w;
    w.u32(16);        // descriptor version
    w.u32(1).u16(0);  // the descriptor's name: one NUL
    descriptorId(w, "null");
    // The item counts here are written by hand and must match the items that follow, in this case
    // the name and the colour.
    w.u32(2);
    descriptorId(w, "Nm  ");
    // The count of 2 covers the letter and its NUL.
    w.text("TEXT").u32(2).u16('a').u16(0);
    descriptorId(w, "Clr ");
    w.text("Objc");
    w.u32(1).u16(0);
    descriptorId(w, space);
    w.u32(static_cast<uint32_t>(values.size()));
    for (const auto& [key, value] : values) {
        descriptorId(w, key);
        w.text("doub");
        descriptorDouble(w, value);
    }
    return taggedBlock("SoCo", w.data);
}

Bytes gradientFillBlock(const GradientSpec& spec)
{
    ByteWriter w;
    // An object's name of one NUL, needed in front of every class id below.
    auto name = [&]() { w.u32(1).u16(0); };
    auto unitFloat = [&](const std::string& key, const std::string& unit, double v) {
        descriptorId(w, key);
        w.text("UntF").text(unit);
        descriptorDouble(w, v);
    };
    auto integer = [&](const std::string& key, int32_t v) {
        descriptorId(w, key);
        w.text("long").i32(v);
    };
    auto boolean = [&](const std::string& key, bool v) {
        descriptorId(w, key);
        w.text("bool").u8(v ? 1 : 0);
    };
    auto enumerated = [&](const std::string& key, const std::string& type, const std::string& value) {
        descriptorId(w, key);
        w.text("enum");
        descriptorId(w, type);
        descriptorId(w, value);
    };
    w.u32(16);
    name();
    descriptorId(w, "null");
    // The eight items are Dthr, Angl, Type, Rvrs, Scl, Algn, Ofst and Grad. Adding or dropping one
    // means changing this number, or a reader loses its place.
    w.u32(8);
    boolean("Dthr", true);
    unitFloat("Angl", "#Ang", spec.angle);
    enumerated("Type", "GrdT", spec.shape);
    boolean("Rvrs", spec.reverse);
    unitFloat("Scl ", "#Prc", spec.scale);
    boolean("Algn", spec.align);
    descriptorId(w, "Ofst");
    w.text("Objc");
    name();
    descriptorId(w, "Pnt ");
    w.u32(2);
    unitFloat("Hrzn", "#Prc", spec.offsetX);
    unitFloat("Vrtc", "#Prc", spec.offsetY);
    descriptorId(w, "Grad");
    w.text("Objc");
    name();
    descriptorId(w, "Grdn");
    // Five items again counted by hand: the name, GrdF, Intr and the two lists of stops.
    w.u32(5);
    descriptorId(w, "Nm  ");
    w.text("TEXT").u32(2).u16('g').u16(0);
    enumerated("GrdF", "GrdF", spec.kind);
    descriptorId(w, "Intr");
    w.text("doub");
    descriptorDouble(w, spec.smoothness);
    descriptorId(w, "Clrs");
    w.text("VlLs").u32(static_cast<uint32_t>(spec.colours.size()));
    for (const GradientColourStop& stop : spec.colours) {
        w.text("Objc");
        name();
        descriptorId(w, "Clrt");
        w.u32(4);
        descriptorId(w, "Clr ");
        w.text("Objc");
        name();
        descriptorId(w, spec.space);
        // The class comes from the spec and the components from each stop, so every stop must use
        // the keys of that one colour space.
        w.u32(static_cast<uint32_t>(stop.colour.size()));
        for (const auto& [key, value] : stop.colour) {
            descriptorId(w, key);
            w.text("doub");
            descriptorDouble(w, value);
        }
        enumerated("Type", "Clry", "UsrS");
        integer("Lctn", stop.location);
        integer("Mdpn", stop.midpoint);
    }
    descriptorId(w, "Trns");
    w.text("VlLs").u32(static_cast<uint32_t>(spec.opacities.size()));
    for (const GradientOpacityStop& stop : spec.opacities) {
        w.text("Objc");
        name();
        descriptorId(w, "TrnS");
        w.u32(3);
        unitFloat("Opct", "#Prc", stop.opacity);
        integer("Lctn", stop.location);
        integer("Mdpn", stop.midpoint);
    }
    return taggedBlock("GdFl", w.data);
}

Bytes vectorMaskBlock(const std::vector<VectorSubpath>& subpaths, uint32_t width, uint32_t height, uint32_t flags)
{
    ByteWriter w;
    w.u32(3).u32(flags);
    // Every record is 26 bytes, a two-byte selector and 24 of content, and the zeros here and in
    // the subpath record fill up to that size.
    w.u16(6).zeros(24);  // the path fill rule record
    auto point = [&](double x, double y) {
        // Points are stored y first, as fractions of the canvas in fixed point with 24 fraction
        // bits. An x of 50 on a width of 100 becomes 8,388,608, half of 16,777,216. Points outside
        // the canvas are allowed and give values below 0 or above 1.
        w.i32(static_cast<int32_t>(std::llround(y / height * 16777216.0)))
            .i32(static_cast<int32_t>(std::llround(x / width * 16777216.0)));
    };
    for (const VectorSubpath& subpath : subpaths) {
        // The knot count must equal the number of knot records that follow, so both come from the
        // same vector.
        w.u16(0).u16(static_cast<uint16_t>(subpath.knots.size())).i16(subpath.operation).zeros(20);
        for (const PathKnot& k : subpath.knots) {
            w.u16(1);
            point(k.beforeX, k.beforeY);
            point(k.x, k.y);
            point(k.afterX, k.afterY);
        }
    }
    return taggedBlock("vmsk", w.data);
}

Bytes vectorStrokeBlock(bool enabled, double width, const std::string& alignment, std::array<double, 3> rgb,
                        double opacity, bool fillEnabled)
{
    using namespace desc;
    // This block uses the descriptor builder because keys such as "strokeStyleVersion" are longer
    // than four characters and need their length written, which descriptorId cannot do.
    const Value content = object("solidColorLayer", {{"Clr ", object("RGBC", {{"Rd  ", number(rgb[0])},
                                                                              {"Grn ", number(rgb[1])},
                                                                              {"Bl  ", number(rgb[2])}})}});
    return taggedBlock("vstk", versioned(object("strokeStyle", {
                                   {"strokeStyleVersion", integer(2)},
                                   {"strokeEnabled", boolean(enabled)},
                                   {"fillEnabled", boolean(fillEnabled)},
                                   {"strokeStyleLineWidth", unitNumber("#Pxl", width)},
                                   {"strokeStyleLineAlignment", enumerated("strokeStyleLineAlignment", alignment)},
                                   {"strokeStyleOpacity", unitNumber("#Prc", opacity)},
                                   {"strokeStyleContent", content},
                                   {"strokeStyleResolution", number(72)},
                               })));
}

Bytes maskData(const MaskSpec& spec)
{
    ByteWriter w;
    for (int32_t v : spec.rect)
        w.i32(v);
    const bool parameters = spec.userDensity || spec.userFeather || spec.vectorDensity || spec.vectorFeather;
    // Bit 0x10 announces the parameter byte written below, so it is set here whenever a density or
    // feather is given, whatever the caller's flags say.
    w.u8(spec.defaultColour).u8(static_cast<uint8_t>(spec.flags | (parameters ? 0x10 : 0)));
    if (spec.realRect) {
        w.u8(spec.realFlags).u8(spec.realDefaultColour);
        for (int32_t v : *spec.realRect)
            w.i32(v);
    }
    if (parameters) {
        // One bit for each parameter present, lowest first, and the values must follow in the same
        // order. A user density with a vector feather gives 1 + 8 = 9, then one byte and eight
        // bytes.
        w.u8(static_cast<uint8_t>((spec.userDensity ? 1 : 0) | (spec.userFeather ? 2 : 0) |
                                  (spec.vectorDensity ? 4 : 0) | (spec.vectorFeather ? 8 : 0)));
        auto putDouble = [&](double v) {
            uint64_t bits = 0;
            std::memcpy(&bits, &v, 8);
            w.u64(bits);
        };
        if (spec.userDensity)
            w.u8(*spec.userDensity);
        if (spec.userFeather)
            putDouble(*spec.userFeather);
        if (spec.vectorDensity)
            w.u8(*spec.vectorDensity);
        if (spec.vectorFeather)
            putDouble(*spec.vectorFeather);
    }
    // The shortest mask is 20 bytes: rectangle, colour and flags make 18 and get two zeros. With a
    // real rectangle the size is 36 and nothing is added; one density more makes 38, which the
    // next step brings to 40.
    if (w.size() < 20)
        w.zeros(20 - w.size());
    w.zeros((4 - w.size() % 4) % 4);
    return w.data;
}

Bytes blendingRanges(const std::vector<std::vector<uint8_t>>& channels)
{
    Bytes out;
    // The ranges are joined without any length; layerExtra writes the total in front of them.
    for (const std::vector<uint8_t>& c : channels)
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

Resource iccProfileResource(const Bytes& profile)
{
    Resource r;
    r.id = 1039;
    r.data = profile;
    return r;
}

Resource thumbnailResource(uint32_t width, uint32_t height, const Bytes& jpeg, uint16_t id)
{
    ByteWriter w;
    // The row size of a 24-bit image, rounded up to four bytes: a width of 5 needs 15 bytes and
    // gives (120 + 31) / 32 * 4 = 16.
    const uint32_t widthBytes = (width * 24 + 31) / 32 * 4;
    w.u32(1).u32(width).u32(height).u32(widthBytes).u32(widthBytes * height).u32(static_cast<uint32_t>(jpeg.size()));
    w.u16(24).u16(1).bytes(jpeg);
    Resource r;
    r.id = id;
    r.data = w.data;
    return r;
}

Resource versionInfoResource(bool hasRealMergedData)
{
    ByteWriter w;
    w.u32(1).u8(hasRealMergedData ? 1 : 0);
    const std::u16string writer = u"Adobe Photoshop";
    const std::u16string reader = u"Adobe Photoshop CS6";
    for (const std::u16string* s : {&writer, &reader}) {
        // These strings are counted without a terminating NUL, unlike the descriptor names above.
        w.u32(static_cast<uint32_t>(s->size()));
        for (char16_t unit : *s)
            w.u16(static_cast<uint16_t>(unit));
    }
    w.u32(1);
    Resource r;
    r.id = 1057;
    r.data = w.data;
    return r;
}

namespace {

std::string temporaryDirectory()
{
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since it would otherwise put the files in the root
    // directory.
    return dir && *dir ? dir : "/tmp";
}

}  // namespace

TempFile::TempFile()
{
    std::string pattern = temporaryDirectory() + "/psdfixture-XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable buffer that
    // ends in a NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    path_ = name.data();
    // The file is removed again, so the object starts with a path where nothing exists. write()
    // creates the file there, and the destructor deletes whatever is present by then.
    std::remove(path_.c_str());
}

TempFile::TempFile(const Bytes& bytes, const std::string& suffix)
{
    std::string pattern = temporaryDirectory() + "/psdfixture-XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The length of the suffix tells mkstemps where the X characters end: ".psd" gives 4.
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    path_ = name.data();
    write(bytes);
}

TempFile::~TempFile()
{
    // The result is ignored, as the file may never have been written or may already be gone.
    std::remove(path_.c_str());
}

void TempFile::write(const Bytes& bytes) const
{
    writeFile(path_, bytes);
}

Bytes TempFile::read() const
{
    return readFile(path_);
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Stream buffer iterators take every byte, where formatted input would skip white space. An
    // empty file gives empty Bytes.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // After a failed open the write does nothing and the stream stays failed, so the single check
    // below reports both cases.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path)
{
    // F_OK asks only whether the path exists, not whether it can be read; a directory counts as
    // well.
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace fixture
