/*
 * Reads big-endian fields through a Cursor whose failure is sticky, so a long run of reads can go
 * unchecked until one test at its end. walkFile takes the header, steps over two length-prefixed
 * blocks and gives the layer section cursors of its own. walkLayerInfo gets the plain layer
 * information when that has a length, else the block findLayerBlock picks out of the bytes behind
 * it. The merged image is placed from the section's stated length, not from where the layer walk
 * stopped.
 */
#include "testing/psd_walk.h"

#include <cstring>
#include <cstdlib>

namespace fixture {

namespace {

// at never passes end, so end - at cannot wrap, however large n is. Passing a Cursor by value
// gives the callee its own position and ok flag.
struct Cursor {
    const Bytes* data;
    uint64_t at = 0;
    uint64_t end = 0;
    bool ok = true;

    bool need(uint64_t n)
    {
        if (!ok || n > end - at)
            ok = false;
        return ok;
    }
    // Builds the value from the most significant byte down: bytes 01 02 give 258. When the bytes
    // run out it returns 0 and does not move, so a count or length read there starts no loop and
    // skips nothing.
    uint64_t number(int size)
    {
        if (!need(uint64_t(size)))
            return 0;
        uint64_t v = 0;
        for (int i = 0; i < size; ++i)
            v = (v << 8) | (*data)[at + uint64_t(i)];
        at += uint64_t(size);
        return v;
    }
    void skip(uint64_t n)
    {
        if (need(n))
            at += n;
    }
    // Does not advance, so several keys can be tried at one place. Fewer than 4 bytes left also
    // clears ok.
    bool key(const char* k)
    {
        return need(4) && std::memcmp(data->data() + at, k, 4) == 0;
    }
};

// The layer information's body from `c.at`: count, records, channel data.
bool walkLayerInfo(Cursor c, uint16_t version, WalkedFile* file)
{
    // The stored count may be negative and only its size matters here: 0xFFFD is -3 and gives 3
    // records. Without the int16_t cast it would be 65533.
    const int count = std::abs(int16_t(c.number(2)));
    const int lengthSize = version == 2 ? 8 : 4;
    for (int i = 0; i < count && c.ok; ++i) {
        WalkedLayer layer;
        layer.top = int32_t(c.number(4));
        layer.left = int32_t(c.number(4));
        layer.bottom = int32_t(c.number(4));
        layer.right = int32_t(c.number(4));
        const uint64_t channels = c.number(2);
        for (uint64_t k = 0; k < channels && c.ok; ++k) {
            psd::ChannelEntry entry;
            entry.id = int16_t(c.number(2));
            entry.data.length = c.number(lengthSize);
            layer.channels.push_back(entry);
        }
        c.skip(12);                  // blend signature and key, opacity, clipping, flags, filler
        c.skip(c.number(4));         // extra data
        file->layers.push_back(std::move(layer));
    }
    // Channel data start after the last record, so offsets can be set only once every record is
    // read. Lengths 10 and 6 with data from 500 give offsets 500 and 510.
    for (WalkedLayer& layer : file->layers)
        for (psd::ChannelEntry& entry : layer.channels) {
            entry.data.offset = c.at;
            c.skip(entry.data.length);
        }
    return c.ok;
}

// The tagged blocks after the global layer mask (4-byte aligned): the data
// of the Lr16 or Lr32 block, which then holds the layers.
bool findLayerBlock(Cursor section, uint16_t version, Cursor* block)
{
    section.skip(section.number(4));  // global layer mask
    while (section.ok && section.end - section.at >= 12) {
        if (!section.key("8BIM") && !section.key("8B64"))
            return false;
        section.skip(4);
        const bool layers = section.key("Lr16") || section.key("Lr32");
        // In version 2 these keys carry an 8-byte length. Reading the wrong width would misplace
        // every block after it.
        bool big = false;
        for (const char* k : {"Lr16", "Lr32", "Layr", "LMsk", "Mt16", "Mt32", "Mtrn", "Alph", "FMsk", "lnk2", "FEid",
                              "FXid", "PxSD"})
            big = big || (version == 2 && section.key(k));
        section.skip(4);
        const uint64_t length = section.number(big ? 8 : 4);
        if (!section.need(length))
            return false;
        if (layers) {
            *block = Cursor{section.data, section.at, section.at + length};
            return true;
        }
        // Rounds up to a multiple of 4: length 5 skips 8, length 8 skips 8.
        section.skip((length + 3) / 4 * 4);
    }
    return false;
}

}  // namespace

bool walkFile(const Bytes& bytes, WalkedFile* file)
{
    *file = WalkedFile{};
    Cursor c{&bytes, 0, bytes.size()};
    if (!c.key("8BPS"))
        return false;
    c.skip(4);
    file->header.version = uint16_t(c.number(2));
    c.skip(6);
    file->header.channels = uint16_t(c.number(2));
    file->header.height = uint32_t(c.number(4));
    file->header.width = uint32_t(c.number(4));
    file->header.depth = uint16_t(c.number(2));
    file->header.mode = uint16_t(c.number(2));
    const uint16_t version = file->header.version;
    const int lengthSize = version == 2 ? 8 : 4;
    c.skip(c.number(4));  // colour-mode data
    c.skip(c.number(4));  // resources
    const uint64_t sectionLength = c.number(lengthSize);
    // Also catches every earlier short read, since ok stays false even when sectionLength came
    // back as 0.
    if (!c.need(sectionLength))
        return false;
    const uint64_t sectionEnd = c.at + sectionLength;
    if (sectionLength > 0) {
        Cursor section{&bytes, c.at, sectionEnd};
        const uint64_t infoLength = section.number(lengthSize);
        if (!section.need(infoLength))
            return false;
        Cursor block{&bytes, section.at, section.at + infoLength};
        section.skip(infoLength);
        // block is replaced only when infoLength is 0 and a layer block is found. With neither,
        // the file has no layers and the walk goes on.
        if ((infoLength > 0 || findLayerBlock(section, version, &block)) && !walkLayerInfo(block, version, file))
            return false;
    }
    Cursor after{&bytes, sectionEnd, bytes.size()};
    // With fewer than 2 bytes left the walk still succeeds, with present false and compression 0.
    file->merged.present = after.need(2);
    file->merged.compression = uint16_t(after.number(2));
    if (file->merged.present)
        file->merged.data = psd::Region{sectionEnd + 2, bytes.size() - sectionEnd - 2};
    return true;
}

}  // namespace fixture
