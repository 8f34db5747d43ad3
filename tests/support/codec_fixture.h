// What the channel-codec tests decode: a layer channel's stored data placed
// in a block of bytes with other bytes around it (so that a reader that
// strays from its Region is caught), and a merged image inside a PSD file
// the fixture builder made. Read them through a psd::MemorySource: its
// reads take part in the kernel's fault injection.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/plane_shape.h"
#include "testing/psd_builder.h"

namespace fixture {

// A layer channel's stored data (compression word, then `encoded`) with
// `before` bytes of other data in front and `after` bytes behind.
struct StoredChannel {
    Bytes bytes;
    psd::ChannelEntry entry;
};

inline StoredChannel storedChannel(uint16_t compression, const Bytes& encoded, size_t before = 37, size_t after = 11)
{
    StoredChannel c;
    c.bytes.assign(before, 0xEE);
    c.bytes.push_back(static_cast<uint8_t>(compression >> 8));
    c.bytes.push_back(static_cast<uint8_t>(compression));
    c.bytes.insert(c.bytes.end(), encoded.begin(), encoded.end());
    c.bytes.insert(c.bytes.end(), after, 0xDD);
    c.entry.id = 0;
    c.entry.data = psd::Region{before, encoded.size() + 2};
    return c;
}

// A plane of samples that packs and deflates neither too well nor too
// badly: runs, ramps and noise, different for every seed.
inline Bytes samplePlane(const psd::PlaneShape& shape, uint32_t seed)
{
    std::mt19937 random(seed);
    const size_t rowBytes = static_cast<size_t>(shape.rowBytes());
    Bytes plane(rowBytes * shape.height);
    for (size_t r = 0; r < shape.height; ++r) {
        for (size_t i = 0; i < rowBytes; ++i) {
            uint8_t v = 0;
            switch ((r + seed) % 4) {
            case 0:
                v = static_cast<uint8_t>(i * 3 + r);                     // ramp
                break;
            case 1:
                v = static_cast<uint8_t>((i / 37) * 17 + seed);          // runs
                break;
            case 2:
                v = static_cast<uint8_t>(random());                      // noise
                break;
            default:
                v = static_cast<uint8_t>((i * 7 + r) / 5 + random() % 3);  // smooth with grain
                break;
            }
            plane[r * rowBytes + i] = v;
        }
    }
    return plane;
}

// A merged image as a reader finds it: the file, its header and where its
// image data are.
struct StoredMerged {
    Bytes bytes;
    psd::Header header;
    psd::MergedImage merged;
};

// The merged image of a PSD file the builder made.
inline StoredMerged storedMerged(const Psd& psd)
{
    StoredMerged m;
    m.bytes = psd.build();
    m.header = psd::Header{psd.version, static_cast<uint16_t>(psd.channels), psd.height, psd.width, psd.depth,
                           psd.mode};
    const size_t at = psd.offsets().imageData;
    m.merged.present = true;
    m.merged.compression = psd.compression;
    m.merged.data = psd::Region{at + 2, m.bytes.size() - at - 2};
    return m;
}

// Merged image data of any version, given after a few bytes standing for
// the rest of the file.
inline StoredMerged storedMerged(const psd::Header& header, uint16_t compression, const Bytes& data)
{
    StoredMerged m;
    m.bytes.assign(64, 0xEE);
    m.bytes.insert(m.bytes.end(), data.begin(), data.end());
    m.header = header;
    m.merged.present = true;
    m.merged.compression = compression;
    m.merged.data = psd::Region{64, data.size()};
    return m;
}

}  // namespace fixture
