// parseDocument on hostile and damaged input: every length past its section
// or the file, counts the file cannot back, huge rectangles; failures of
// every allocation and read of a parse; every truncation. Each ends in an
// error code (or, for a huge rectangle, a structure that allocated nothing
// for it) with nothing left live.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "filter/filter.h"
#include "filter/kernel_file.h"
#include "filter/kernel_io.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "testing/psd_builder.h"
#include "tests/support/kernel_memory.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::Layer;
using fixture::Psd;

psd::Result parseBytes(const Bytes& bytes)
{
    // The source and document live only for this call, so callers may compare live counts as soon
    // as it returns.
    fixture::CountedSource source(bytes.data(), bytes.size());
    psd::Document document;
    const psd::Result result = psd::parseDocument(source, psd::ParseOptions{}, &document);
    if (result != psd::Result::Ok) {
        // Checked here so that each failing case in the tests that use this helper also proves
        // that no half-filled document is handed back.
        EXPECT_TRUE(document.layers.empty() && document.resourceIndex.empty() && document.channels.empty());
    }
    return result;
}

// A file with something of every part: resources, layers with masks,
// ranges, names and blocks, a group, a global mask, document blocks.
Psd richFile(uint16_t version, bool inBlock)
{
    // The damage cases work out offsets from this layout: the pixel layer's five channels, the
    // 16-byte global mask directly before "Patt", and the divider without channels in front.
    // Changing any of these moves the fields they overwrite.
    Psd psd = Psd::rgb(6, 4);
    psd.version = version;
    psd.flatPlanes(3);
    psd.compression = 1;
    psd.resources.push_back(fixture::resolutionResource(72, 72));
    psd.resources.push_back(fixture::iccProfileResource(Bytes(9, 1)));
    // Layers are stored from the bottom up, so the divider that ends a group comes first, then the
    // group's content, and the group's own record last.
    Layer divider = Layer::at(0, 0, 0, 0).named("</Layer group>");
    divider.additional = fixture::sectionDividerBlock(3);
    Layer pixels = Layer::at(0, 0, 4, 6).named("Pixels");
    pixels.flatChannel(-1, 255, 1).flatChannel(0, 1, 1).flatChannel(1, 2).flatChannel(2, 3, 1).flatChannel(-2, 0);
    pixels.maskRect = std::vector<int32_t>{0, 0, 4, 6};
    pixels.blendingRanges = fixture::blendingRanges({{0, 0, 255, 255, 0, 0, 255, 255}});
    for (const Bytes& b : {fixture::unicodeNameBlock(u"Pix\u00E9ls"), fixture::fillOpacityBlock(9),
                           fixture::layerIdBlock(5), fixture::taggedBlock("FMsk", Bytes(12, 0), version)})
        pixels.additional.insert(pixels.additional.end(), b.begin(), b.end());
    Layer group = Layer::at(0, 0, 0, 0).named("Group");
    group.additional = fixture::sectionDividerBlock(1, "pass");
    psd.layers = {divider, pixels, group};
    psd.globalMask = Bytes(16, 0);
    psd.documentBlocks = fixture::taggedBlock("Patt", Bytes(6, 1), version, 4);
    // Moves the layer information out of its usual place into a tagged block, so the same layers
    // are parsed along the other route.
    if (inBlock)
        psd.layersInBlock = "Lr16";
    return psd;
}

void putU32(Bytes& bytes, size_t at, uint32_t v)
{
    // Big-endian, as the format stores its numbers: 1000 is written as 00 00 03 E8. at() checks
    // the position, so a wrong offset throws instead of writing outside the buffer.
    for (int i = 0; i < 4; ++i)
        bytes.at(at + size_t(i)) = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void putU64(Bytes& bytes, size_t at, uint64_t v)
{
    // The high word goes first, to keep the whole eight bytes big-endian.
    putU32(bytes, at, static_cast<uint32_t>(v >> 32));
    putU32(bytes, at + 4, static_cast<uint32_t>(v));
}

size_t find(const Bytes& bytes, const std::string& text, size_t from = 0)
{
    // The length is added to i rather than subtracted from the size, which would wrap round for
    // input shorter than the text. The first match wins.
    for (size_t i = from; i + text.size() <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, text.data(), text.size()) == 0)
            return i;
    // A missing text fails the test at once; the 0 returned only lets the caller go on.
    ADD_FAILURE() << "no " << text;
    return 0;
}

TEST(DocumentHostile, LengthsPastTheirSectionOrTheFile)
{
    struct Case {
        const char* what;
        uint16_t version;
        std::function<void(Bytes&, const Psd::Offsets&)> damage;
    };
    // Still positive as a signed 32-bit number, so a check for negative lengths alone would not
    // catch it.
    const uint32_t huge = 0x7FFFFFF0;
    // In version 1 the section starts with two 4-byte lengths and a 2-byte layer count, so the
    // first record is at +10. In a record the channel count is at +16 and the channels start at
    // +18, each a 2-byte id and its length. Version 2 has 8-byte lengths, which puts the record at
    // +18. The mask length follows five 6-byte channels, 12 bytes of blend fields and the 4-byte
    // extra-data length. The version 1 layer info length overruns its section by 8 bytes.
    const Case cases[] = {
        {"colour-mode length", 1, [&](Bytes& b, const Psd::Offsets& o) { putU32(b, o.colourModeData, huge); }},
        {"resources length", 1, [&](Bytes& b, const Psd::Offsets& o) { putU32(b, o.resources, huge); }},
        {"resource size", 1, [&](Bytes& b, const Psd::Offsets& o) { putU32(b, o.resources + 4 + 8, 1000); }},
        {"resource signature", 1, [&](Bytes& b, const Psd::Offsets& o) { b[o.resources + 4] = 'X'; }},
        {"layer section length", 1, [&](Bytes& b, const Psd::Offsets& o) { putU32(b, o.layerSection, huge); }},
        {"layer section length, 8 bytes", 2,
         [&](Bytes& b, const Psd::Offsets& o) { putU64(b, o.layerSection, uint64_t{1} << 40); }},
        {"layer info length", 1,
         [&](Bytes& b, const Psd::Offsets& o) { putU32(b, o.layerSection + 4, uint32_t(o.imageData - o.layerSection)); }},
        {"layer info length, 8 bytes", 2,
         [&](Bytes& b, const Psd::Offsets& o) { putU64(b, o.layerSection + 8, uint64_t{1} << 33); }},
        {"layer count", 1, [&](Bytes& b, const Psd::Offsets& o) { b[o.layerSection + 8] = 0x70; }},
        {"channel count", 1,
         [&](Bytes& b, const Psd::Offsets& o) { b[o.layerSection + 10 + 16] = 0xFF; }},
        {"channel length", 1,
         [&](Bytes& b, const Psd::Offsets& o) { putU32(b, o.layerSection + 10 + 18 + 2, huge); }},
        {"channel length, 8 bytes", 2,
         [&](Bytes& b, const Psd::Offsets& o) { putU64(b, o.layerSection + 18 + 18 + 2, uint64_t{1} << 50); }},
        {"extra-data length", 1, [&](Bytes& b, const Psd::Offsets& o) { putU32(b, o.layerSection + 10 + 30, huge); }},
        {"mask length", 1, [&](Bytes& b, const Psd::Offsets& o) { putU32(b, o.layerSection + 10 + 18 + 5 * 6 + 16, 4000); }},
        {"tagged block length", 1, [&](Bytes& b, const Psd::Offsets&) { putU32(b, find(b, "luni") + 4, 5000); }},
        {"tagged block signature", 1, [&](Bytes& b, const Psd::Offsets&) { b[find(b, "luni") - 4] = '7'; }},
        {"tagged block length, 8 bytes", 2,
         [&](Bytes& b, const Psd::Offsets&) { putU64(b, find(b, "FMsk") + 4, uint64_t{1} << 45); }},
        {"Unicode name count", 1, [&](Bytes& b, const Psd::Offsets&) { putU32(b, find(b, "luni") + 8, 1000); }},
        {"global mask length", 1,
         [&](Bytes& b, const Psd::Offsets& o) { putU32(b, find(b, "Patt") - 4 - 16 - 4, 3000 + 0 * o.imageData); }},
        {"document block length", 1, [&](Bytes& b, const Psd::Offsets&) { putU32(b, find(b, "Patt") + 4, 3000); }},
        {"Lr16 block length", 1, [&](Bytes& b, const Psd::Offsets&) { putU32(b, find(b, "Lr16") + 4, huge); }},
        {"Lr16 block length, 8 bytes", 2,
         [&](Bytes& b, const Psd::Offsets&) { putU64(b, find(b, "Lr16") + 4, uint64_t{1} << 62); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's name picks the fixture: "Lr16" puts the layers in a block, and "channel" or
        // "mask length" puts the pixel layer first. Rewording a name can therefore send its damage
        // to the wrong field.
        const bool inBlock = std::string(c.what).find("Lr16") != std::string::npos;
        // The first record of the plain layer information; the offsets in
        // the cases assume no channels before the damaged field.
        Psd psd = richFile(c.version, inBlock);
        if (std::string(c.what).find("channel") != std::string::npos || std::string(c.what).find("mask length") != std::string::npos) {
            // Put the pixel layer first so its fields sit at known offsets.
            std::swap(psd.layers[0], psd.layers[1]);
        }
        // Build comes before offsets() is read below, so the offsets describe these very bytes;
        // the layers must already be in their final order.
        Bytes bytes = psd.build();
        // The undamaged file has to parse, swapped layers included. Otherwise the failure expected
        // below could have some other cause.
        ASSERT_EQ(parseBytes(bytes), psd::Result::Ok);
        c.damage(bytes, psd.offsets());
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        const psd::Result result = parseBytes(bytes);
        // Wrong signatures are reported as Read as well, just like lengths that run too far.
        EXPECT_EQ(result, psd::Result::Read);
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
}

TEST(DocumentHostile, CountsTheFileCannotBackFailBeforeAllocating)
{
    Psd psd = Psd::rgb(2, 2);
    psd.flatPlanes(0);
    psd.layers = {Layer::at(0, 0, 1, 1)};
    // A negative count means that many layers, with the first alpha channel holding the merged
    // transparency. This one claims 32,768, a value that cannot be negated within 16 bits, while
    // the file holds one layer.
    psd.layerCountOverride = -32768;
    // 4096 is less than one byte for each claimed layer, so reserving room before checking the
    // count would end in NoMemory instead of Read.
    const size_t previous = krnMemSetLimit(4096);
    EXPECT_EQ(parseBytes(psd.build()), psd::Result::Read);
    psd::ParseOptions few;
    few.maxLayers = 2;
    // Now the count is true and the file backs it, so only the option's limit of two layers can
    // refuse it. That gives Unsupported, which tells a limit apart from damage.
    psd.layerCountOverride = 3;
    psd.layers.assign(3, Layer::at(0, 0, 1, 1));
    const Bytes three = psd.build();
    fixture::CountedSource source(three.data(), three.size());
    psd::Document document;
    EXPECT_EQ(psd::parseDocument(source, few, &document), psd::Result::Unsupported);
    // The limit belongs to the kernel, not to this test, so the old value is put back for the
    // tests that follow.
    krnMemSetLimit(previous);
}

// A layer 300,000 pixels on each side in a small file: the structure holds
// only what the file stores (the rectangle and the channels' real lengths)
// and nothing is allocated for the rectangle's size.
TEST(DocumentHostile, HugeRectanglesAllocateNothingForTheirSize)
{
    for (uint16_t version : {1, 2}) {
        Psd psd = Psd::rgb(4, 4);
        psd.version = version;
        psd.flatPlanes(0);
        Layer huge = Layer::at(0, 0, 300000, 300000);
        fixture::Channel c;
        c.id = 0;
        c.compression = 1;
        // Eight bytes of data plus the 2-byte compression word give the channel length of 10
        // checked below. They could not even hold the row counts of 300,000 rows, but the parse
        // accepts the channel because it does not decode it.
        c.encodedOverride = Bytes(8, 0);
        huge.channels = {c};
        // Reaches into negative coordinates and spans 600,000 pixels each way, so the mask's
        // rectangle gets the same treatment as the layer's.
        huge.maskRect = std::vector<int32_t>{-300000, -300000, 300000, 300000};
        psd.layers = {huge};
        const Bytes bytes = psd.build();
        // 65,536 bytes is less than one byte for each of the 300,000 rows, so even a small table
        // per row would be refused.
        const size_t previous = krnMemSetLimit(64 * 1024);
        fixture::CountedSource source(bytes.data(), bytes.size());
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        {
            psd::Document document;
            ASSERT_EQ(psd::parseDocument(source, psd::ParseOptions{}, &document), psd::Result::Ok);
            EXPECT_EQ(document.layers[0].rect.width(), 300000);
            EXPECT_EQ(document.channels[0].data.length, 10u);
        }
        // Compared after the inner block has ended, because the document still holds its arrays
        // until then.
        EXPECT_EQ(fixture::LiveCounts::now(), before);
        krnMemSetLimit(previous);
    }
}

void sweepEveryFault(const Bytes& bytes, int32_t kind, const std::function<psd::Result()>& parse)
{
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    // A first run without faults counts the operations of this kind. If there were none, the sweep
    // would check nothing and still pass, hence the check that follows.
    const int64_t total = fixture::countOperations(kind, parse);
    EXPECT_GT(total, 0);
    fixture::sweepFaults(kind, parse, [&](psd::Result result, int64_t n) {
        // An array that cannot double may still grow by what it needs, so
        // a refused allocation either ends the parse or is not needed.
        if (kind == KRN_FAULT_ALLOC) {
            EXPECT_TRUE(result == psd::Result::NoMemory || result == psd::Result::Ok) << n << ": " << result;
        } else {
            // Reads and seeks have no second way to succeed, so each refused one must end the
            // parse, whichever error it gives.
            EXPECT_NE(result, psd::Result::Ok) << fixture::faultKindName(kind) << " " << n << " of " << total;
        }
        EXPECT_EQ(fixture::LiveCounts::now(), before) << n;
    });
    (void)bytes;
}

TEST(DocumentHostile, EveryAllocationAndReadFailureOfAParseIsAnError)
{
    for (uint16_t version : {1, 2}) {
        for (bool inBlock : {false, true}) {
            SCOPED_TRACE("v" + std::to_string(version) + (inBlock ? " Lr16" : ""));
            const Bytes bytes = richFile(version, inBlock).build();
            // Each run makes its own source and document, so no state from a failed parse reaches
            // the next one, and both are destroyed before the live counts are compared.
            auto parse = [&]() {
                fixture::CountedSource source(bytes.data(), bytes.size());
                psd::Document document;
                return psd::parseDocument(source, psd::ParseOptions{}, &document);
            };
            sweepEveryFault(bytes, KRN_FAULT_ALLOC, parse);
            sweepEveryFault(bytes, KRN_FAULT_READ, parse);
        }
    }
}

TEST(DocumentHostile, FaultsOfDescriptorAndKernelFileSources)
{
    const Bytes bytes = richFile(1, false).build();
    fixture::TempFile file(bytes);
    // Opening the file is part of each run, so a fault that strikes during the opening is swept as
    // well and comes back through the early return.
    auto parseDescriptor = [&]() -> psd::Result {
        int fd = -1;
        uint64_t size = 0;
        if (const psd::Result r = psd::DescriptorSource::openPath(file.c_str(), &fd, &size); r != psd::Result::Ok)
            return r;
        psd::DescriptorSource source(fd, size, true);
        psd::Document document;
        return psd::parseDocument(source, psd::ParseOptions{}, &document);
    };
    // The parse must succeed without faults first; otherwise the sweep would be counting the
    // operations of a parse that stops early.
    ASSERT_EQ(parseDescriptor(), psd::Result::Ok);
    // A descriptor's reads are the system's, out of the kernel's reach: its
    // allocations are swept here, reads through the kernel's files below.
    sweepEveryFault(bytes, KRN_FAULT_ALLOC, parseDescriptor);

    auto parseKernelFile = [&]() -> psd::Result {
        const int32_t handle = krnFileOpen(file.c_str(), 0, 0x100);
        // A negative handle means that the open failed, so there is nothing to close on this path.
        if (handle < 0)
            return psd::Result::Open;
        uint64_t size = 0;
        psd::Result result = filter::KernelFileSource::sizeOf(handle, &size);
        // Finding the size uses the kernel file too, so a fault can strike here before any parse
        // has begun. The handle is still closed below.
        if (result == psd::Result::Ok) {
            filter::KernelFileSource source(handle, size);
            psd::Document document;
            result = psd::parseDocument(source, psd::ParseOptions{}, &document);
        }
        // Runs after the inner block has destroyed the source that reads through this handle, and
        // on success and failure alike, so that the live counts come back to where they were.
        krnFileClose(handle);
        return result;
    };
    ASSERT_EQ(parseKernelFile(), psd::Result::Ok);
    for (int32_t kind : {KRN_FAULT_READ, KRN_FAULT_SEEK, KRN_FAULT_ALLOC})
        sweepEveryFault(bytes, kind, parseKernelFile);
}

TEST(DocumentHostile, EveryTruncationFailsCleanly)
{
    for (uint16_t version : {1, 2}) {
        for (bool inBlock : {false, true}) {
            const Psd psd = richFile(version, inBlock);
            const Bytes bytes = psd.build();
            // The parse covers only what lies before the merged image data. A file cut exactly
            // here, without even the image's compression word, is accepted; one byte less is an
            // error.
            const uint64_t structureEnd = psd.offsets().imageData;
            const fixture::LiveCounts before = fixture::LiveCounts::now();
            for (size_t length = 0; length < bytes.size(); ++length) {
                // A copy of exactly `length` bytes, so the source's size is the cut itself.
                const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(length));
                const psd::Result result = parseBytes(prefix);
                if (length < structureEnd)
                    EXPECT_NE(result, psd::Result::Ok) << length;
                else
                    EXPECT_EQ(result, psd::Result::Ok) << length;
                EXPECT_EQ(fixture::LiveCounts::now(), before) << length;
            }
        }
    }
}

TEST(ByteSources, ReadsStayInsideTheSource)
{
    const Bytes bytes = {1, 2, 3, 4, 5};
    fixture::CountedSource memory(bytes.data(), bytes.size());
    uint8_t out[3] = {};
    // Three bytes from offset 2 end exactly at the size of 5, the last full read that fits. From
    // offset 3 the end would be 6, and the read is refused.
    EXPECT_EQ(memory.read(2, out), psd::Result::Ok);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(memory.read(3, out), psd::Result::Read);
    // UINT64_MAX - 1 plus 3 wraps to 1, which would pass a check that simply adds the offset and
    // the length.
    EXPECT_EQ(memory.read(UINT64_MAX - 1, out), psd::Result::Read);
    // Reading nothing at the very end is allowed: offset 5 equals the size and no byte is touched.
    EXPECT_EQ(memory.read(5, std::span<uint8_t>()), psd::Result::Ok);

    fixture::TempFile file(bytes);
    int fd = -1;
    uint64_t size = 0;
    ASSERT_EQ(psd::DescriptorSource::openPath(file.c_str(), &fd, &size), psd::Result::Ok);
    psd::DescriptorSource descriptor(fd, size, true);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(descriptor.read(1, out), psd::Result::Ok);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(descriptor.read(4, out), psd::Result::Read);
    // A directory is refused when it is opened, with the same code as the missing file below,
    // rather than at its first read.
    EXPECT_EQ(psd::DescriptorSource::openPath("/", &fd, &size), psd::Result::Open);
    EXPECT_EQ(psd::DescriptorSource::openPath("/nonexistent/file.psd", &fd, &size), psd::Result::Open);

    const int32_t handle = krnFileOpen(file.c_str(), 0, 0x100);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(filter::KernelFileSource::sizeOf(handle, &size), psd::Result::Ok);
    filter::KernelFileSource kernel(handle, size);
    EXPECT_EQ(kernel.read(2, out), psd::Result::Ok);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(kernel.read(4, out), psd::Result::Read);
    // A source said to be larger than 32-bit kernel positions reach.
    filter::KernelFileSource beyond(handle, uint64_t{1} << 33);
    // 2,147,483,648 lies well inside the claimed 2^33 bytes, so the size check lets it through. It
    // is one more than a signed 32-bit position can hold and has to be refused rather than
    // narrowed to a negative one.
    EXPECT_EQ(beyond.read(uint64_t{INT32_MAX} + 1, out), psd::Result::Read);
    // Both kernel sources share this handle, so it is closed only after the last read through
    // either.
    krnFileClose(handle);
}

}  // namespace
