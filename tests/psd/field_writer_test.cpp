// The field writer of the save path: big-endian fields in file order,
// lengths and tables rewritten once known, past the kernel's 32-bit
// positions when the writer's last position allows it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "filter/filter.h"
#include "filter/kernel_io.h"
#include "psd/field_writer.h"
#include "testing/psd_builder.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;

struct OpenFile {
    fixture::TempFile path;
    int32_t handle = krnFileOpen(path.c_str(), KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE);
    ~OpenFile() { close(); }
    void close()
    {
        if (handle >= 0)
            krnFileClose(handle);
        handle = -1;
    }
    Bytes contents()
    {
        close();
        return path.read();
    }
};

TEST(FieldWriter, FieldsAndPatchedLengths)
{
    OpenFile file;
    filter::KernelFileSink outSink(file.handle, 0);
    psd::FieldWriter out(outSink);
    out.u8(0x01);
    out.i16(-2);
    const uint64_t narrowAt = out.position();
    out.length(0, false);
    const uint64_t wideAt = out.position();
    out.length(0, true);
    const char key[4] = {'8', 'B', 'I', 'M'};
    out.key(key);
    out.zeros(3);
    const Bytes large(5000, 0xAB);  // past the buffer: written straight through
    out.bytes(large);
    out.u32(0xCAFEF00D);
    EXPECT_EQ(out.patchLength(narrowAt, 0x01020304, false), psd::Result::Ok);
    EXPECT_EQ(out.patchLength(wideAt, 0x0102030405060708ull, true), psd::Result::Ok);
    const uint8_t table[2] = {0xEE, 0xDD};
    EXPECT_EQ(out.patch(wideAt + 8 + 4 + 1, table), psd::Result::Ok);
    out.u8(0x77);  // after a patch the writer goes on at the end
    ASSERT_EQ(out.flush(), psd::Result::Ok);
    EXPECT_EQ(out.position(), 1 + 2 + 4 + 8 + 4 + 3 + 5000 + 4 + 1u);

    fixture::ByteWriter expected;
    expected.u8(0x01).u16(0xFFFE).u32(0x01020304).u64(0x0102030405060708ull).text("8BIM").u8(0).u16(0xEEDD);
    expected.bytes(large).u32(0xCAFEF00D).u8(0x77);
    EXPECT_EQ(file.contents(), expected.data);
}

// What cannot be written is refused and the first failure kept: a 4-byte
// length above 32 bits, a patch outside what was written, a field that would
// end past the writer's last position (a PSD file's 2 GiB) or past the last
// position a kernel file can name.
TEST(FieldWriter, WhatCannotBeWrittenIsAWriteError)
{
    struct Case {
        const char* what;
        uint64_t start;
        uint64_t last;
        void (*act)(psd::FieldWriter&);
    };
    constexpr uint64_t kAny = psd::kLastFilePosition;
    const Case cases[] = {
        {"a narrow length of 2^32", 0, kAny, [](psd::FieldWriter& out) { out.length(uint64_t{1} << 32, false); }},
        {"a narrow patched length of 2^32", 0, kAny,
         [](psd::FieldWriter& out) {
             out.u32(0);
             static_cast<void>(out.patchLength(0, uint64_t{1} << 32, false));
         }},
        {"a patch past the end", 0, kAny,
         [](psd::FieldWriter& out) {
             out.u16(0);
             static_cast<void>(out.patchLength(0, 1, false));
         }},
        {"a field past a 32-bit last position", uint64_t{INT32_MAX} - 2, uint64_t{INT32_MAX},
         [](psd::FieldWriter& out) { out.u32(1); }},
        {"a field past the last 64-bit position", kAny - 2, kAny, [](psd::FieldWriter& out) { out.u32(1); }},
    };
    for (const Case& c : cases) {
        OpenFile file;
        filter::KernelFileSink outSink(file.handle, c.start);
        psd::FieldWriter out(outSink, c.last);
        c.act(out);
        EXPECT_EQ(out.result(), psd::Result::Write) << c.what;
        out.u8(1);  // nothing more is written after a failure
        EXPECT_EQ(out.flush(), psd::Result::Write) << c.what;
        EXPECT_LE(file.contents().size(), 4u) << c.what;
    }
}

// Fields on either side of 2 GiB: blocks up to the last 32-bit position go
// through the file's position, those beyond name their offsets, a patch
// reaches either side and the writer goes on at its end. The file is sparse.
TEST(FieldWriter, FieldsAndPatchesBeyondTwoGigabytes)
{
    constexpr uint64_t kStart = uint64_t{INT32_MAX} - 100;
    OpenFile file;
    ASSERT_EQ(krnFileSeek64(file.handle, int64_t(kStart), KRN_SEEK_SET), int64_t(kStart));
    filter::KernelFileSink outSink(file.handle, kStart);
    psd::FieldWriter out(outSink);
    fixture::ByteWriter expected;
    out.zeros(60);
    expected.zeros(60);
    const uint64_t narrowAt = out.position();
    out.length(0, false);
    expected.u32(0xA1A2A3A4);
    const Bytes large(5000, 0x5C);  // straddles 2 GiB, straight through
    out.bytes(large);
    expected.bytes(large);
    const uint64_t wideAt = out.position();
    out.length(0, true);
    expected.u64(0x0102030405060708ull);
    for (uint32_t i = 0; i < 3000; ++i) {  // buffered blocks beyond 2 GiB
        out.u32(i);
        expected.u32(i);
    }
    EXPECT_EQ(out.patchLength(narrowAt, 0xA1A2A3A4, false), psd::Result::Ok);
    EXPECT_EQ(out.patchLength(wideAt, 0x0102030405060708ull, true), psd::Result::Ok);
    out.u16(0xBEEF);  // after the patches, at the end
    expected.u16(0xBEEF);
    ASSERT_EQ(out.flush(), psd::Result::Ok);
    EXPECT_EQ(out.position(), kStart + expected.size());
    ASSERT_GT(out.position(), uint64_t{INT32_MAX});
    file.close();

    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes written(expected.size() + 1);
    EXPECT_EQ(::pread(fd, written.data(), written.size(), off_t(kStart)), ssize_t(expected.size()))
        << "the file ends after the last field";
    written.resize(expected.size());
    EXPECT_EQ(written, expected.data);
    ::close(fd);
}

}  // namespace
