// The layer table: count and fill queries over fixture files.
#include <gtest/gtest.h>

#include <vector>

#include "filter/layer_table.h"
#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::ByteWriter;
using fixture::Layer;
using fixture::Psd;
using fixture::TempFile;

// An open kernel handle on a fixture file, closed at the end of the test.
class OpenFixture {
public:
    explicit OpenFixture(const Bytes& bytes) : file_(bytes), handle_(krnFileOpen(file_.c_str(), 0, 0x100)) {}
    ~OpenFixture()
    {
        if (handle_ >= 0)
            krnFileClose(handle_);
    }
    int32_t handle() const { return handle_; }

private:
    TempFile file_;
    int32_t handle_;
};

struct Queried {
    int32_t countResult = 0;
    int32_t fillResult = 0;
    LayerTable table{};
    std::vector<LayerEntry> entries;
};

Queried queryBoth(int32_t file)
{
    Queried q;
    q.countResult = psdQueryLayerTable(file, &q.table);
    if (q.countResult != FLT_SUCCESS)
        return q;
    q.entries.assign(q.table.layerCount, LayerEntry{});
    q.table.entries = q.entries.data();
    q.fillResult = psdQueryLayerTable(file, &q.table);
    return q;
}

Psd threeLayers()
{
    Psd psd = Psd::rgb(40, 30);
    psd.flatPlanes(7);
    psd.layers.push_back(Layer::at(0, 0, 30, 40).flatChannel(-1, 255).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
    psd.layers.push_back(Layer::at(5, 6, 15, 26).flatChannel(0, 9, 1).flatChannel(1, 9, 1).flatChannel(2, 9, 1).named("second"));
    psd.layers.push_back(Layer::at(-4, -3, 10, 12).flatChannel(-1, 0).flatChannel(0, 4).flatChannel(1, 5).flatChannel(2, 6).named("third"));
    return psd;
}

TEST(LayerTable, DescribesEveryRecordAndRestoresThePosition)
{
    const Psd psd = threeLayers();
    OpenFixture f(psd.build());
    ASSERT_GE(f.handle(), 0);
    krnFileSeek(f.handle(), 123, KRN_SEEK_SET);

    Queried q = queryBoth(f.handle());
    ASSERT_EQ(q.countResult, FLT_SUCCESS);
    ASSERT_EQ(q.fillResult, FLT_SUCCESS);
    EXPECT_EQ(krnFileSeek(f.handle(), 0, KRN_SEEK_CUR), 123);
    const Psd::Offsets offsets = psd.offsets();
    EXPECT_EQ(q.table.sectionLength, offsets.imageData - offsets.layerSection - 4);
    ASSERT_EQ(q.table.layerCount, 3);

    struct Expected {
        int32_t top, left, bottom, right;
        uint16_t channels;
    } expected[] = {{0, 0, 30, 40, 4}, {5, 6, 15, 26, 3}, {-4, -3, 10, 12, 4}};
    EXPECT_EQ(q.entries[0].recordPos, offsets.layerSection + 10);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const LayerEntry& e = q.entries[i];
        EXPECT_EQ(e.top, expected[i].top);
        EXPECT_EQ(e.left, expected[i].left);
        EXPECT_EQ(e.bottom, expected[i].bottom);
        EXPECT_EQ(e.right, expected[i].right);
        EXPECT_EQ(e.channelCount, expected[i].channels);
        EXPECT_EQ(e.hasMask, 0);
        EXPECT_EQ(e.maskTop | e.maskLeft | e.maskBottom | e.maskRight, 0);
    }
    EXPECT_LT(q.entries[0].recordPos, q.entries[1].recordPos);
    EXPECT_LT(q.entries[1].recordPos, q.entries[2].recordPos);

    // A second count query answers the same and leaves the position alone.
    LayerTable again{};
    ASSERT_EQ(psdQueryLayerTable(f.handle(), &again), FLT_SUCCESS);
    EXPECT_EQ(again.layerCount, 3);
    EXPECT_EQ(again.sectionLength, q.table.sectionLength);
    EXPECT_EQ(krnFileSeek(f.handle(), 0, KRN_SEEK_CUR), 123);
}

TEST(LayerTable, ZeroLengthSectionMeansNoLayers)
{
    Psd psd = Psd::gray(4, 4);
    psd.flatPlanes(0);
    OpenFixture f(psd.build());
    LayerTable table{};
    table.sectionLength = 99;
    table.layerCount = 99;
    ASSERT_EQ(psdQueryLayerTable(f.handle(), &table), FLT_SUCCESS);
    EXPECT_EQ(table.sectionLength, 0u);
    EXPECT_EQ(table.layerCount, 0);

    // The fill query with no layers reads nothing and succeeds.
    LayerEntry unused{};
    table.entries = &unused;
    krnFaultReset();
    EXPECT_EQ(psdQueryLayerTable(f.handle(), &table), FLT_SUCCESS);
}

// A section holding only its layer-information length and a stored count.
Bytes sectionWithCount(uint32_t layerInfoLength, int16_t count)
{
    ByteWriter w;
    w.u32(layerInfoLength).i16(count).zeros(2);
    return w.data;
}

TEST(LayerTable, StoredCountLosesItsSign)
{
    struct Case {
        int16_t stored;
        uint16_t count;
    } cases[] = {{3, 3}, {-3, 3}, {-32768, 32768}, {32767, 32767}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Psd psd = Psd::gray(2, 2);
        psd.rawLayerSection = sectionWithCount(4, c.stored);
        OpenFixture f(psd.build());
        LayerTable table{};
        ASSERT_EQ(psdQueryLayerTable(f.handle(), &table), FLT_SUCCESS);
        EXPECT_EQ(table.layerCount, c.count);
        EXPECT_EQ(table.sectionLength, 8u);
    }
}

TEST(LayerTable, CountIsReadAtOffsetEightEvenWhenLayerInfoLengthIsZero)
{
    Psd psd = Psd::gray(2, 2);
    psd.rawLayerSection = sectionWithCount(0, 2);
    OpenFixture withCount(psd.build());
    LayerTable table{};
    ASSERT_EQ(psdQueryLayerTable(withCount.handle(), &table), FLT_SUCCESS);
    EXPECT_EQ(table.layerCount, 2);

    psd.rawLayerSection = sectionWithCount(0, 0);
    OpenFixture withZero(psd.build());
    table = LayerTable{};
    ASSERT_EQ(psdQueryLayerTable(withZero.handle(), &table), FLT_SUCCESS);
    EXPECT_EQ(table.layerCount, 0);
    EXPECT_EQ(table.sectionLength, 8u);
}

// Mask data are read by their length: a rectangle when they hold one (the
// 20 bytes of a plain mask, the 36 of one with the real user mask); 16
// bytes, a rectangle without its flags, are no mask. A length that is not
// the size of the mask bytes that follow (1 or 15 of 16 here, or past the
// record's extra data) puts the fields after it out of place: the record
// cannot be read.
TEST(LayerTable, MaskDataLengthsDecideTheMaskRectangle)
{
    struct Case {
        uint32_t maskLength;
        int32_t fill;
        int32_t hasMask;
    };
    for (const Case c : {Case{1u, FLT_ERR_READ, 0}, Case{15u, FLT_ERR_READ, 0}, Case{16u, FLT_SUCCESS, 0},
                         Case{20u, FLT_SUCCESS, 1}, Case{36u, FLT_SUCCESS, 1}, Case{0x01000000u, FLT_ERR_READ, 0}}) {
        const uint32_t maskLength = c.maskLength;
        SCOPED_TRACE(maskLength);
        Psd psd = Psd::gray(10, 10);
        Layer masked = Layer::at(1, 2, 9, 8).flatChannel(0, 5).named("masked");
        // Mask data as stored: a rectangle, then whatever else the length says.
        ByteWriter mask;
        mask.i32(3).i32(4).i32(7).i32(6);
        if (maskLength > 16 && maskLength <= 36)
            mask.zeros(maskLength - 16);
        masked.maskData = mask.data;
        masked.maskLengthOverride = maskLength;
        psd.layers.push_back(masked);
        psd.layers.push_back(Layer::at(0, 0, 2, 3).flatChannel(0, 1).named("after"));

        OpenFixture f(psd.build());
        Queried q = queryBoth(f.handle());
        ASSERT_EQ(q.countResult, FLT_SUCCESS);
        ASSERT_EQ(q.fillResult, c.fill);
        if (c.fill != FLT_SUCCESS)
            continue;
        const LayerEntry& e = q.entries[0];
        EXPECT_EQ(e.hasMask, c.hasMask);
        if (c.hasMask) {
            EXPECT_EQ(e.maskTop, 3);
            EXPECT_EQ(e.maskLeft, 4);
            EXPECT_EQ(e.maskBottom, 7);
            EXPECT_EQ(e.maskRight, 6);
        } else {
            EXPECT_EQ(e.maskTop | e.maskLeft | e.maskBottom | e.maskRight, 0);
        }
        // The next record is found through the extra-data length.
        EXPECT_EQ(q.entries[1].bottom, 2);
        EXPECT_EQ(q.entries[1].right, 3);
        EXPECT_EQ(q.entries[1].hasMask, 0);
    }
}

TEST(LayerTable, TruncationInsideTheThirdRecordKeepsTheFirstTwo)
{
    const Psd psd = threeLayers();
    Bytes bytes = psd.build();
    OpenFixture whole(bytes);
    Queried full = queryBoth(whole.handle());
    ASSERT_EQ(full.fillResult, FLT_SUCCESS);

    // Cut the file a few bytes into the third record (inside its rectangle,
    // then inside its extra data).
    for (size_t into : {size_t{6}, size_t{40}}) {
        SCOPED_TRACE(into);
        Bytes cut(bytes.begin(), bytes.begin() + static_cast<long>(full.entries[2].recordPos + into));
        OpenFixture f(cut);
        Queried q = queryBoth(f.handle());
        ASSERT_EQ(q.countResult, FLT_SUCCESS);
        EXPECT_EQ(q.fillResult, FLT_ERR_READ);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(q.entries[i].recordPos, full.entries[i].recordPos);
            EXPECT_EQ(q.entries[i].bottom, full.entries[i].bottom);
            EXPECT_EQ(q.entries[i].right, full.entries[i].right);
            EXPECT_EQ(q.entries[i].channelCount, full.entries[i].channelCount);
        }
    }
}

TEST(LayerTable, FilesCutBeforeTheSectionFailTheCountQuery)
{
    const Bytes bytes = threeLayers().build();
    for (size_t size : {size_t{0}, size_t{20}, size_t{28}, size_t{33}, size_t{36}}) {
        SCOPED_TRACE(size);
        OpenFixture f(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size)));
        LayerTable table{};
        EXPECT_EQ(psdQueryLayerTable(f.handle(), &table), FLT_ERR_READ);
    }
}

TEST(LayerTable, EveryShortReadIsAReadError)
{
    const Psd psd = threeLayers();
    OpenFixture f(psd.build());
    const int32_t file = f.handle();
    for (bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "fill query" : "count query");
        std::vector<LayerEntry> entries(3);
        auto query = [&] {
            LayerTable table{};
            table.layerCount = 3;
            table.entries = fill ? entries.data() : nullptr;
            return psdQueryLayerTable(file, &table);
        };
        ASSERT_EQ(query(), FLT_SUCCESS);
        int64_t runs = 0;
        fixture::sweepFaults(KRN_FAULT_READ, query, [&](int32_t result, int64_t n) {
            ++runs;
            EXPECT_EQ(result, FLT_ERR_READ) << "short read " << n;
        });
        // The shared reader fetches the fields a block at a time: a few
        // reads, each of them swept.
        EXPECT_GE(runs, fill ? 3 : 2);
    }
}

}  // namespace

namespace {

bool sameEntries(const std::vector<LayerEntry>& a, const std::vector<LayerEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].recordPos != b[i].recordPos || a[i].top != b[i].top || a[i].left != b[i].left ||
            a[i].bottom != b[i].bottom || a[i].right != b[i].right || a[i].channelCount != b[i].channelCount ||
            a[i].hasMask != b[i].hasMask)
            return false;
    }
    return true;
}

TEST(LayerTable, AFailedSeekNeverPassesForAGoodTable)
{
    OpenFixture f(threeLayers().build());
    const Queried clean = queryBoth(f.handle());
    ASSERT_EQ(clean.fillResult, FLT_SUCCESS);
    int64_t failures = 0;
    fixture::sweepFaults(
        KRN_FAULT_SEEK,
        [&] {
            Queried q = queryBoth(f.handle());
            if (q.countResult != FLT_SUCCESS)
                return q.countResult;
            if (q.fillResult == FLT_SUCCESS) {
                EXPECT_TRUE(sameEntries(q.entries, clean.entries)) << "a wrong table reported as success";
            }
            return q.fillResult;
        },
        [&](int32_t result, int64_t n) {
            // Only the seeks that restore the caller's position may fail
            // unnoticed; every seek that places a read must be noticed.
            EXPECT_TRUE(result == FLT_SUCCESS || result == FLT_ERR_READ) << "seek " << n << ": " << result;
            failures += result == FLT_ERR_READ;
        });
    EXPECT_GT(failures, 5);
}

TEST(LayerTable, ExtraDataLengthBeyondAnyPositionIsTruncation)
{
    Psd psd = threeLayers();
    psd.layers[0].extraLengthOverride = 0x80000000u;
    OpenFixture f(psd.build());
    Queried q = queryBoth(f.handle());
    ASSERT_EQ(q.countResult, FLT_SUCCESS);
    EXPECT_EQ(q.fillResult, FLT_ERR_READ) << "the next record cannot be found";
}

}  // namespace
