// Packed rows written behind their byte-count table: the table's place and
// entries (2 bytes in version 1, 4 in version 2), the longest rows each
// count takes, the widest rows a save writes, and every failure of the
// writes, seeks and allocation under it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/kernel_io.h"
#include "psd/field_writer.h"
#include "psd/limits.h"
#include "psd/packbits.h"
#include "psd/packed_row_writer.h"
#include "testing/psd_builder.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;

// A read-write kernel file over a temporary path.
class WritableFile {
public:
    WritableFile() { handle_ = krnFileOpen(path_.c_str(), KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE); }
    ~WritableFile() { close(); }
    int32_t handle() const { return handle_; }
    void close()
    {
        if (handle_ >= 0)
            krnFileClose(handle_);
        handle_ = -1;
    }
    Bytes contents()
    {
        close();
        return fixture::readFile(path_.path());
    }

private:
    fixture::TempFile path_;
    int32_t handle_ = -1;
};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A field before the table, the rows, and a field after them: the table
// sits where the writer stood, the rows follow it, and the writer goes on
// after the last row.
TEST(PackedRowWriter, TableThenRowsForEachCountWidth)
{
    const std::vector<Bytes> rows = {{0x04, 1, 2, 3, 4, 5}, {0xFA, 9}, {}, {0x01, 0xAA, 0xBB}};
    struct Case {
        uint32_t countBytes;
        Bytes table;
    };
    const Case cases[] = {
        {2, {0, 6, 0, 2, 0, 0, 0, 3}},
        {4, {0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}},
    };
    for (const Case& c : cases) {
        WritableFile file;
        filter::KernelFileSink outSink(file.handle(), 0);
        psd::FieldWriter out(outSink);
        out.u32(0x11223344);
        psd::PackedRowWriter writer;
        ASSERT_EQ(writer.begin(out, static_cast<uint32_t>(rows.size()), c.countBytes), psd::Result::Ok);
        for (const Bytes& row : rows)
            ASSERT_EQ(writer.append(row.data(), row.size()), psd::Result::Ok);
        ASSERT_EQ(writer.finish(), psd::Result::Ok);
        EXPECT_EQ(out.position(), 4 + c.table.size() + 11);
        out.u16(0x5566);
        ASSERT_EQ(out.flush(), psd::Result::Ok);
        const Bytes expected = concat({{0x11, 0x22, 0x33, 0x44}, c.table, rows[0], rows[1], rows[3], {0x55, 0x66}});
        EXPECT_EQ(file.contents(), expected) << c.countBytes << "-byte counts";
    }
}

// A 2-byte count is written for rows of up to 32,767 packed bytes (readers
// that take it as signed read them right); a 4-byte count for longer ones.
// A row the count cannot take is refused and leaves nothing behind.
TEST(PackedRowWriter, RowsLongerThanTheCountTakesAreRefused)
{
    const Bytes big(40000, 0x7E);
    struct Case {
        uint32_t countBytes;
        size_t length;
        psd::Result expected;
        Bytes count;  // as written, when accepted
    };
    const Case cases[] = {
        {2, 32767, psd::Result::Ok, {0x7F, 0xFF}},
        {2, 32768, psd::Result::TooWide, {}},
        {2, 40000, psd::Result::TooWide, {}},
        {4, 40000, psd::Result::Ok, {0, 0, 0x9C, 0x40}},
    };
    for (const Case& c : cases) {
        WritableFile file;
        filter::KernelFileSink outSink(file.handle(), 0);
        psd::FieldWriter out(outSink);
        psd::PackedRowWriter writer;
        ASSERT_EQ(writer.begin(out, 1, c.countBytes), psd::Result::Ok);
        EXPECT_EQ(writer.append(big.data(), c.length), c.expected) << c.length;
        if (c.expected != psd::Result::Ok) {
            EXPECT_EQ(out.position(), c.countBytes);
            // The row is still to come.
            EXPECT_EQ(writer.finish(), psd::Result::Write);
            continue;
        }
        ASSERT_EQ(writer.finish(), psd::Result::Ok);
        const Bytes written = file.contents();
        ASSERT_EQ(written.size(), c.countBytes + c.length);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + c.countBytes), c.count);
    }
}

TEST(PackedRowWriter, RowsMustMatchTheTable)
{
    const Bytes row = {0x00, 7};
    WritableFile file;
    filter::KernelFileSink outSink(file.handle(), 0);
    psd::FieldWriter out(outSink);
    psd::PackedRowWriter writer;
    ASSERT_EQ(writer.begin(out, 2, 2), psd::Result::Ok);
    ASSERT_EQ(writer.append(row.data(), row.size()), psd::Result::Ok);
    EXPECT_EQ(writer.finish(), psd::Result::Write);  // one row short
    ASSERT_EQ(writer.append(row.data(), row.size()), psd::Result::Ok);
    EXPECT_EQ(writer.append(row.data(), row.size()), psd::Result::Write);  // one past the table
    EXPECT_EQ(writer.finish(), psd::Result::Ok);

    // No rows: an empty table, and nothing sought.
    krnFaultReset();
    psd::PackedRowWriter empty;
    ASSERT_EQ(empty.begin(out, 0, 4), psd::Result::Ok);
    EXPECT_EQ(empty.finish(), psd::Result::Ok);
    EXPECT_EQ(krnFaultCount(KRN_FAULT_SEEK), 0);
    krnFaultReset();
    ASSERT_EQ(out.flush(), psd::Result::Ok);
    EXPECT_EQ(file.contents(), (Bytes{0, 2, 0, 2, 0, 7, 0, 7}));
}

// The widest row each version holds packs into its count whatever its
// content: with no run anywhere, n bytes pack to n + ceil(n / 127). The save
// path's side limits rest on this.
TEST(PackedRowWriter, WidestRowsOfEachVersionFitTheirCount)
{
    for (const uint16_t version : {1, 2}) {
        const size_t n = psd::maxSide(version);
        Bytes worst(n);
        for (size_t i = 0; i < n; ++i)
            worst[i] = static_cast<uint8_t>(i % 2 == 0 ? i / 2 : 255 - (i / 2) % 256);
        Bytes packed(2 * n);
        const size_t length = psd::packRow(worst.data(), n, packed.data());
        EXPECT_EQ(length, n + (n + 126) / 127) << version;

        WritableFile file;
        filter::KernelFileSink outSink(file.handle(), 0);
        psd::FieldWriter out(outSink);
        psd::PackedRowWriter writer;
        const uint32_t countBytes = version == 2 ? 4 : 2;
        ASSERT_EQ(writer.begin(out, 1, countBytes), psd::Result::Ok);
        ASSERT_EQ(writer.append(packed.data(), length), psd::Result::Ok) << version;
        ASSERT_EQ(writer.finish(), psd::Result::Ok);
        const Bytes written = file.contents();
        ASSERT_EQ(written.size(), countBytes + length);
        Bytes row(n);
        psd::unpackRow(written.data() + countBytes, length, row.data(), n, 1);
        EXPECT_EQ(row, worst) << version;
    }
}

// Every write, seek and allocation failing in turn: the failure's code comes
// out of the writer, nothing is left allocated, and no later row is written
// as if it had not happened.
TEST(PackedRowWriter, EveryFailureIsReported)
{
    const std::vector<Bytes> rows = {Bytes(5000, 0x21), Bytes(300, 0x42), Bytes(7000, 0x63)};
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    WritableFile file;
    const auto run = [&]() -> psd::Result {
        if (krnFileSeek(file.handle(), 0, KRN_SEEK_SET) != 0)
            return psd::Result::Seek;
        filter::KernelFileSink outSink(file.handle(), 0);
        psd::FieldWriter out(outSink);
        out.u16(1);
        psd::PackedRowWriter writer;
        psd::Result result = writer.begin(out, static_cast<uint32_t>(rows.size()), 4);
        for (const Bytes& row : rows)
            if (result == psd::Result::Ok)
                result = writer.append(row.data(), row.size());
        if (result == psd::Result::Ok)
            result = writer.finish();
        if (result == psd::Result::Ok)
            result = out.flush();
        return result;
    };
    ASSERT_EQ(run(), psd::Result::Ok);
    const struct {
        int32_t kind;
        psd::Result expected;
    } kinds[] = {{KRN_FAULT_WRITE, psd::Result::Write}, {KRN_FAULT_SEEK, psd::Result::Seek}, {KRN_FAULT_ALLOC, psd::Result::NoMemory}};
    for (const auto& k : kinds) {
        EXPECT_GT(fixture::countOperations(k.kind, run), 0) << fixture::faultKindName(k.kind);
        fixture::sweepFaults(k.kind, run, [&](psd::Result result, int64_t n) {
            EXPECT_EQ(result, k.expected) << fixture::faultKindName(k.kind) << " " << n;
            EXPECT_EQ(krnLiveMemoryBlocks(), before.memoryBlocks) << fixture::faultKindName(k.kind) << " " << n;
        });
    }
    file.close();
    EXPECT_EQ(fixture::LiveCounts::now(), before);
}

}  // namespace
