// Our kernel stand-in: files, memory, bitmaps, lists, accounting and fault
// injection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/kernel_sweep.h"
#include "testing/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::LiveCounts;
using fixture::TempFile;

// The seed fixes the sequence, so a test can rebuild the same bytes and a failure repeats on the
// next run. Different seeds keep two regions from matching by chance when data lands at the wrong
// offset.
Bytes patterned(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

TEST(KernelFiles, OpenModesAndFailures)
{
    EXPECT_EQ(krnFileOpen(nullptr, 0, 0x100), -1);
    EXPECT_EQ(krnFileOpen("/nonexistent/dir/file.psd", 0, 0x100), -1);
    EXPECT_EQ(krnFileOpen("/tmp", 0, 0x100), -1) << "a directory is not a file";
    TempFile file(Bytes{1, 2, 3});
    EXPECT_EQ(krnFileOpen(file.c_str(), 7, 7), -1) << "unknown access mode";

    // Taken just before the successful open, so the difference of one belongs to this handle, and
    // the close has to bring the count back to the same value.
    const LiveCounts before = LiveCounts::now();
    const int32_t handle = krnFileOpen(file.c_str(), 0, 0x100);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(krnOpenFiles(), before.openFiles + 1);
    EXPECT_EQ(krnFileWrite(handle, "x", 1), -1) << "read-only handle";
    EXPECT_EQ(krnFileClose(handle), FLT_SUCCESS);
    EXPECT_EQ(krnOpenFiles(), before.openFiles);
    EXPECT_LT(krnFileClose(handle), 0) << "closing twice";
    EXPECT_EQ(krnFileRead(handle, nullptr, 0), -1) << "closed handle";
}

TEST(KernelFiles, SeekOriginsAndPositions)
{
    TempFile file(patterned(1000, 1));
    const int32_t h = krnFileOpen(file.c_str(), 0, 0x100);
    ASSERT_GE(h, 0);
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_CUR), 0);
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_END), 1000);
    EXPECT_EQ(krnFileSeek(h, 10, KRN_SEEK_SET), 10);
    EXPECT_EQ(krnFileSeek(h, 5, KRN_SEEK_CUR), 15);
    // From 15, moving by -20 would land at -5. The next call asks for the current position and
    // must still get 15.
    EXPECT_EQ(krnFileSeek(h, -20, KRN_SEEK_CUR), -1) << "before the start";
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_CUR), 15) << "a failed seek does not move";
    EXPECT_EQ(krnFileSeek(h, 0, 3), -1) << "unknown origin";
    // A position past the end is accepted by the seek, and the read there then reports 0 bytes,
    // not the -1 used for errors.
    EXPECT_EQ(krnFileSeek(h, 2000, KRN_SEEK_SET), 2000) << "past the end is a position";
    uint8_t byte = 0;
    EXPECT_EQ(krnFileRead(h, &byte, 1), 0);
    // 2147483647 is the highest position the 32-bit seek can return, so one step further has no
    // representable result and must fail instead of wrapping to a negative number.
    EXPECT_EQ(krnFileSeek(h, INT32_MAX, KRN_SEEK_SET), INT32_MAX);
    EXPECT_EQ(krnFileSeek(h, 1, KRN_SEEK_CUR), -1) << "beyond a 32-bit position";
    krnFileClose(h);
}

TEST(KernelFiles, BufferedReadsReturnTheFileBytesAtAnyPosition)
{
    const Bytes content = patterned(300 * 1024, 2);
    TempFile file(content);
    const int32_t h = krnFileOpen(file.c_str(), 0, 0x100);
    ASSERT_GE(h, 0);
    std::mt19937 random(3);
    std::vector<uint8_t> buffer(200 * 1024);
    for (int i = 0; i < 2000; ++i) {
        // The range runs up to 99 bytes past the end, so some passes start at or beyond the last
        // byte and expect an empty read.
        const int32_t at = static_cast<int32_t>(random() % (content.size() + 100));
        // Every 50th pass may ask for up to almost 200 KiB, the others for less than 700 bytes,
        // which mixes long transfers with many short ones on the same handle.
        const int32_t count = static_cast<int32_t>(i % 50 == 0 ? random() % buffer.size() : random() % 700);
        ASSERT_EQ(krnFileSeek(h, at, KRN_SEEK_SET), at);
        // The file has 307200 bytes. At 307000 with a count of 500 this gives 200, and at 307250
        // it gives 0. The size comparison must come first, because the unsigned subtraction would
        // wrap for a position past the end.
        const int32_t expected = static_cast<int32_t>(
            std::min<size_t>(count, at < static_cast<int32_t>(content.size()) ? content.size() - at : 0));
        ASSERT_EQ(krnFileRead(h, buffer.data(), count), expected) << "at " << at << " count " << count;
        // The offset is clamped so that a start past the end yields the one-past-the-end pointer,
        // which is valid with the length of 0 expected there.
        ASSERT_EQ(std::memcmp(buffer.data(), content.data() + std::min<size_t>(at, content.size()), expected), 0);
        // The position advances by the bytes delivered, not by the bytes requested, and stays
        // where it was after an empty read past the end.
        ASSERT_EQ(krnFileSeek(h, 0, KRN_SEEK_CUR), at + expected);
    }
    krnFileClose(h);
}

// Small sequential reads across many buffer fills, now and then broken by a
// read far away (which restarts the read-ahead) and a return to the place.
TEST(KernelFiles, SequentialReadsBrokenByFarReadsReturnTheFileBytes)
{
    // The odd 13 bytes keep the size off any power-of-two boundary, so the last stretch of the
    // file is a partial one.
    const Bytes content = patterned(700 * 1024 + 13, 5);
    TempFile file(content);
    const int32_t h = krnFileOpen(file.c_str(), 0, 0x100);
    ASSERT_GE(h, 0);
    std::mt19937 random(11);
    std::vector<uint8_t> buffer(5000);
    size_t at = 0;
    // The loop ends because a pass starts with at least one byte left and asks for at least one,
    // so `at` grows every time and is never moved past the end.
    for (int i = 0; at < content.size(); ++i) {
        // The detour happens at i = 96, 193 and so on. It reads 3 bytes elsewhere, fewer if it
        // lands on the last two bytes, and must seek back to `at` before the sequential read below
        // goes on.
        if (i % 97 == 96) {
            const int32_t far = static_cast<int32_t>(random() % content.size());
            ASSERT_EQ(krnFileSeek(h, far, KRN_SEEK_SET), far);
            const int32_t got = krnFileRead(h, buffer.data(), 3);
            ASSERT_EQ(got, static_cast<int32_t>(std::min<size_t>(3, content.size() - far)));
            ASSERT_EQ(std::memcmp(buffer.data(), content.data() + far, static_cast<size_t>(got)), 0);
            ASSERT_EQ(krnFileSeek(h, static_cast<int32_t>(at), KRN_SEEK_SET), static_cast<int32_t>(at));
        }
        // Every tenth read may be as large as 5000 bytes while the rest stay at 300 or below, so
        // reads end at varying distances from a buffer boundary.
        const size_t count = 1 + random() % (i % 10 == 0 ? buffer.size() : 300);
        const size_t expected = std::min(count, content.size() - at);
        ASSERT_EQ(krnFileRead(h, buffer.data(), static_cast<int32_t>(count)), static_cast<int32_t>(expected));
        ASSERT_EQ(std::memcmp(buffer.data(), content.data() + at, expected), 0) << "at " << at;
        at += expected;
    }
    EXPECT_EQ(krnFileRead(h, buffer.data(), 10), 0);
    krnFileClose(h);
}

// A sparse file of a little more than 3 GiB with a pattern near its start
// and one beyond 2.5 GiB; empty when the file system cannot hold it.
class SparseFile {
public:
    // 5 << 29 is 2684354560, above INT32_MAX. The operand is widened to int64_t before the shift
    // because the result would not fit an int.
    static constexpr int64_t kFarOffset = (int64_t{5} << 29) + 12345;  // 2.5 GiB and a bit
    static constexpr int64_t kSize = (int64_t{3} << 30) + 7;

    // The patterns are members because the tests compare what they read against them. They are
    // generated before the constructor body runs, which then writes them with plain system calls,
    // so the file does not depend on the kernel functions under test.
    SparseFile() : near_(patterned(5000, 21)), far_(patterned(70000, 22))
    {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        // The size is set first, which leaves a hole that takes no data blocks on file systems
        // with sparse support. The chain stops at the first failure, and a short write counts as
        // one, so made_ is true only when both patterns are completely in place.
        made_ = ::ftruncate(fd, kSize) == 0 &&
                ::pwrite(fd, near_.data(), near_.size(), 0) == static_cast<ssize_t>(near_.size()) &&
                ::pwrite(fd, far_.data(), far_.size(), kFarOffset) == static_cast<ssize_t>(far_.size());
        ::close(fd);
    }
    // Check this before using the file. After a failed open, resize or write the path may name a
    // file without the expected contents.
    bool made() const { return made_; }
    const char* path() const { return file_.c_str(); }
    const Bytes& near() const { return near_; }
    const Bytes& far() const { return far_; }

private:
    TempFile file_;
    Bytes near_, far_;
    bool made_ = false;
};

TEST(KernelFiles, SixtyFourBitPositionsAndPositionedReads)
{
    SparseFile sparse;
    if (!sparse.made())
        GTEST_SKIP() << "the temporary directory cannot hold a sparse 3 GiB file";
    const int32_t h = krnFileOpen(sparse.path(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    ASSERT_GE(h, 0);
    // The 32-bit operations stay 32-bit.
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_END), -1);
    EXPECT_EQ(krnFileSeek64(h, 0, KRN_SEEK_END), SparseFile::kSize);
    EXPECT_EQ(krnFileSeek64(h, SparseFile::kFarOffset, KRN_SEEK_SET), SparseFile::kFarOffset);
    EXPECT_EQ(krnFileSeek64(h, -1, KRN_SEEK_SET), -1);
    EXPECT_EQ(krnFileSeek64(h, 0, KRN_SEEK_CUR), SparseFile::kFarOffset) << "a failed seek does not move";
    EXPECT_EQ(krnFileSeek64(h, 10, KRN_SEEK_SET), 10);
    // The position is 10 here, so adding INT64_MAX would overflow a signed 64-bit value. The sum
    // has to be checked before it is used.
    EXPECT_EQ(krnFileSeek64(h, INT64_MAX, KRN_SEEK_CUR), -1) << "no position beyond 64 bits";

    // Positioned reads neither use nor move the position.
    Bytes buffer(sparse.far().size());
    ASSERT_EQ(krnFileReadAt(h, SparseFile::kFarOffset, buffer.data(), static_cast<int32_t>(buffer.size())),
              static_cast<int32_t>(buffer.size()));
    EXPECT_EQ(buffer, sparse.far());
    // Still the 10 set by the last successful seek, although 70000 bytes were just read from
    // beyond 2.5 GiB.
    EXPECT_EQ(krnFileSeek64(h, 0, KRN_SEEK_CUR), 10);
    ASSERT_EQ(krnFileReadAt(h, 100, buffer.data(), 50), 50);
    EXPECT_EQ(std::memcmp(buffer.data(), sparse.near().data() + 100, 50), 0);
    // Three bytes remain before the end, so 50 requested gives 3. Starting 5 bytes past the end
    // gives 0, while a negative offset or count is an error and gives -1.
    EXPECT_EQ(krnFileReadAt(h, SparseFile::kSize - 3, buffer.data(), 50), 3) << "short at the end";
    EXPECT_EQ(krnFileReadAt(h, SparseFile::kSize + 5, buffer.data(), 50), 0);
    EXPECT_EQ(krnFileReadAt(h, -1, buffer.data(), 50), -1);
    EXPECT_EQ(krnFileReadAt(h, 0, buffer.data(), -1), -1);
    krnFileClose(h);
}

TEST(KernelFiles, PositionedReadsRunOnSeveralThreadsAtOnce)
{
    const Bytes content = patterned(1 << 20, 23);
    TempFile file(content);
    ASSERT_EQ(krnMemFileRegister("memory:positioned", content.data(), content.size()), FLT_SUCCESS);
    // The same body runs against a file on disk and against registered memory, since both are
    // opened through krnFileOpen and must behave alike under concurrent reads.
    for (const char* name : {file.c_str(), "memory:positioned"}) {
        SCOPED_TRACE(name);
        const int32_t h = krnFileOpen(name, KRN_ACCESS_READ, KRN_PERMISSION_READ);
        ASSERT_GE(h, 0);
        // One counter per thread means no two threads write the same element, so no lock is
        // needed. The counters are read after the joins.
        std::vector<int> wrong(4, 0);
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            // `t` is captured by value because the loop changes it while the thread runs.
            // Everything else is captured by reference, which holds because all threads are joined
            // before those variables go out of scope.
            readers.emplace_back([&, t] {
                std::mt19937 random(static_cast<uint32_t>(t));
                Bytes buffer(3000);
                for (int i = 0; i < 500; ++i) {
                    // The start stays below size - 3000 and the count is at most 3000, so no
                    // request reaches the end of the content. Any result other than n is therefore
                    // an error and not a legitimate short read.
                    const int64_t at = random() % (content.size() - buffer.size());
                    const int32_t n = 1 + static_cast<int32_t>(random() % buffer.size());
                    if (krnFileReadAt(h, at, buffer.data(), n) != n ||
                        std::memcmp(buffer.data(), content.data() + at, static_cast<size_t>(n)) != 0)
                        ++wrong[static_cast<size_t>(t)];
                }
            });
        }
        for (std::thread& reader : readers)
            reader.join();
        EXPECT_EQ(wrong, std::vector<int>(4, 0));
        // After 2000 positioned reads through this one handle its own position is still the
        // initial 0.
        EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_CUR), 0);
        krnFileClose(h);
    }
    krnMemFileUnregister("memory:positioned");
}

TEST(KernelFaults, PositionedReadsCountAsASeekAndARead)
{
    TempFile file(patterned(100, 24));
    const int32_t h = krnFileOpen(file.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    ASSERT_GE(h, 0);
    uint8_t buffer[10];
    // Resetting after the open starts the counters at zero, so the values below come from the
    // single positioned read.
    krnFaultReset();
    EXPECT_EQ(krnFileReadAt(h, 5, buffer, 10), 10);
    EXPECT_EQ(krnFaultCount(KRN_FAULT_SEEK), 1);
    EXPECT_EQ(krnFaultCount(KRN_FAULT_READ), 1);
    krnFaultReset();
    // The two halves fail differently: a planned seek fault makes the whole call return -1, while
    // a planned read fault delivers one byte less, 9 of 10. Each plan is cleared before the next
    // is set, so they do not mix.
    krnFaultSet(KRN_FAULT_SEEK, 1);
    EXPECT_EQ(krnFileReadAt(h, 5, buffer, 10), -1);
    krnFaultReset();
    krnFaultSet(KRN_FAULT_READ, 1);
    EXPECT_EQ(krnFileReadAt(h, 5, buffer, 10), 9);
    krnFaultReset();
    krnFaultSet(KRN_FAULT_SEEK, 1);
    EXPECT_EQ(krnFileSeek64(h, 5, KRN_SEEK_SET), -1);
    krnFaultReset();
    krnFileClose(h);
}

// Positioned writes reach offsets past 2 GiB, where krnFileWrite stops;
// they neither use nor move the position, and consecutive ones gather in the
// write buffer. The file they make is sparse.
TEST(KernelFiles, PositionedWritesReachAnyOffset)
{
    constexpr int64_t kFar = (int64_t{3} << 30) + 11;
    TempFile file;
    const int32_t h = krnFileOpen(file.c_str(), KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE);
    ASSERT_GE(h, 0);
    const Bytes head = patterned(40, 31), far = patterned(3000, 32), more = patterned(100000, 33);
    ASSERT_EQ(krnFileWrite(h, head.data(), 40), 40);
    ASSERT_EQ(krnFileWriteAt(h, kFar, far.data(), 3000), 3000);
    // This block starts exactly where the previous one ended, so the file must end at kFar + 3000
    // + 100000, the kFar + 103000 checked below.
    ASSERT_EQ(krnFileWriteAt(h, kFar + 3000, more.data(), 100000), 100000) << "a large one goes straight through";
    ASSERT_EQ(krnFileWriteAt(h, 10, far.data(), 5), 5) << "back inside what was written";
    EXPECT_EQ(krnFileSeek64(h, 0, KRN_SEEK_CUR), 40) << "the position does not move";
    EXPECT_EQ(krnFileSeek64(h, 0, KRN_SEEK_END), kFar + 103000);
    // The seek to the end moved the position, so it has to be put back to 40 before the plain
    // write, which then fills bytes 40 and 41.
    EXPECT_EQ(krnFileSeek64(h, 40, KRN_SEEK_SET), 40);
    EXPECT_EQ(krnFileWrite(h, head.data(), 2), 2) << "krnFileWrite goes on at the position";
    // Seeking to INT32_MAX - 1 is allowed, but two bytes from there would end at INT32_MAX + 1, so
    // the write is refused as a whole instead of being cut short.
    EXPECT_EQ(krnFileSeek(h, INT32_MAX - 1, KRN_SEEK_SET), INT32_MAX - 1);
    EXPECT_EQ(krnFileWrite(h, head.data(), 2), -1) << "krnFileWrite stays within 32-bit positions";
    Bytes back(3000);
    ASSERT_EQ(krnFileReadAt(h, kFar, back.data(), 3000), 3000) << "pending bytes are read back";
    EXPECT_EQ(back, far);
    EXPECT_EQ(krnFileWriteAt(h, -1, head.data(), 1), -1);
    // INT64_MAX - 2 plus 5 overflows. The offset by itself is valid, so the check has to cover the
    // end of the write as well.
    EXPECT_EQ(krnFileWriteAt(h, INT64_MAX - 2, head.data(), 5), -1) << "an end beyond 64 bits";
    EXPECT_EQ(krnFileWriteAt(h, 0, head.data(), -1), -1);
    ASSERT_EQ(krnFileClose(h), FLT_SUCCESS);

    // The result is inspected through the operating system after the close, so the comparison does
    // not rely on the buffering of the handle that wrote it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, kFar + 103000);
    // The head with bytes 10-14 patched from `far`, then the 2 bytes written after it.
    Bytes expectedHead(head.begin(), head.begin() + 10);
    // The pieces add up to 42 bytes: 10 from the head, 5 from the patch, the head's remaining 25,
    // and the 2 written at position 40.
    expectedHead.insert(expectedHead.end(), far.begin(), far.begin() + 5);
    expectedHead.insert(expectedHead.end(), head.begin() + 15, head.end());
    expectedHead.insert(expectedHead.end(), head.begin(), head.begin() + 2);
    Bytes got(42);
    EXPECT_EQ(::pread(fd, got.data(), 42, 0), 42);
    EXPECT_EQ(got, expectedHead);
    got.resize(103000);
    EXPECT_EQ(::pread(fd, got.data(), got.size(), kFar), 103000);
    Bytes expectedFar = far;
    expectedFar.insert(expectedFar.end(), more.begin(), more.end());
    EXPECT_EQ(got, expectedFar);
    ::close(fd);

    const int32_t readOnly = krnFileOpen(file.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(krnFileWriteAt(readOnly, 0, head.data(), 1), -1) << "read-only handle";
    krnFileClose(readOnly);
}

TEST(KernelFaults, PositionedWritesCountAsASeekAndAWrite)
{
    TempFile file;
    const int32_t h = krnFileOpen(file.c_str(), KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE);
    ASSERT_GE(h, 0);
    const uint8_t buffer[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    krnFaultReset();
    EXPECT_EQ(krnFileWriteAt(h, 5, buffer, 10), 10);
    EXPECT_EQ(krnFaultCount(KRN_FAULT_SEEK), 1);
    EXPECT_EQ(krnFaultCount(KRN_FAULT_WRITE), 1);
    krnFaultReset();
    // As with positioned reads, a failed seek part gives -1 and a failed write part gives a count
    // one short, 9 of 10, so a caller must compare the count and not just test for a negative
    // result.
    krnFaultSet(KRN_FAULT_SEEK, 1);
    EXPECT_EQ(krnFileWriteAt(h, 5, buffer, 10), -1);
    krnFaultReset();
    krnFaultSet(KRN_FAULT_WRITE, 1);
    EXPECT_EQ(krnFileWriteAt(h, 5, buffer, 10), 9);
    krnFaultReset();
    EXPECT_EQ(krnFileClose(h), FLT_SUCCESS);
}

TEST(KernelFiles, WritesWithSeeksBackMakeExactlyTheBytesWritten)
{
    TempFile file(patterned(100000, 4));  // an older, longer file
    const int32_t h = krnFileOpen(file.c_str(), 0x102, 0x80);
    ASSERT_GE(h, 0);
    // The end is at 0 right after opening, before anything is written, so none of the earlier
    // 100000 bytes can show up in the final comparison.
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_END), 0) << "creating truncates";

    // The packed-row pattern: a table reserved ahead, data written after it,
    // each count patched in afterwards.
    Bytes expected(8 + 4 * 3000, 0);
    int32_t dataPos = 8, countPos = 0;
    for (int row = 0; row < 4; ++row) {
        Bytes data = patterned(3000, 10 + row);
        ASSERT_EQ(krnFileSeek(h, dataPos, KRN_SEEK_SET), dataPos);
        ASSERT_EQ(krnFileWrite(h, data.data(), 3000), 3000);
        std::memcpy(expected.data() + dataPos, data.data(), 3000);
        dataPos += 3000;
        // Going back to the table after each row leaves the position there, which is why the next
        // pass seeks to dataPos again before writing.
        ASSERT_EQ(krnFileSeek(h, countPos, KRN_SEEK_SET), countPos);
        const uint8_t count[2] = {static_cast<uint8_t>(row), 0xAB};
        ASSERT_EQ(krnFileWrite(h, count, 2), 2);
        std::memcpy(expected.data() + countPos, count, 2);
        countPos += 2;
    }
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_END), static_cast<int32_t>(expected.size()));
    // Reading back through the same handle sees the pending writes.
    uint8_t head[8];
    krnFileSeek(h, 0, KRN_SEEK_SET);
    ASSERT_EQ(krnFileRead(h, head, 8), 8);
    EXPECT_EQ(std::memcmp(head, expected.data(), 8), 0);
    // A large write bypasses the buffer.
    Bytes big = patterned(200000, 5);
    // The read above left the position at 8. Without this seek the large block would overwrite the
    // rows instead of following them.
    krnFileSeek(h, 0, KRN_SEEK_END);
    ASSERT_EQ(krnFileWrite(h, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
    expected.insert(expected.end(), big.begin(), big.end());
    ASSERT_EQ(krnFileClose(h), FLT_SUCCESS);
    // The file is compared after the close, when pending writes must have reached it. Equality of
    // the whole contents also rules out stray bytes at the end.
    EXPECT_EQ(file.read(), expected);
}

TEST(KernelFiles, RegisteredMemoryFilesOpenByName)
{
    const Bytes content = patterned(5000, 6);
    ASSERT_EQ(krnMemFileRegister("memory:sample", content.data(), content.size()), FLT_SUCCESS);
    const int32_t h = krnFileOpen("memory:sample", 0, 0x100);
    ASSERT_GE(h, 0);
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_END), 5000);
    Bytes back(5000);
    krnFileSeek(h, 0, KRN_SEEK_SET);
    // The request exceeds the 5000 bytes of both the file and the destination, so the read must
    // stop at the file's end, like one from disk.
    EXPECT_EQ(krnFileRead(h, back.data(), 6000), 5000);
    EXPECT_EQ(back, content);
    EXPECT_EQ(krnFileOpen("memory:sample", 0x102, 0x80), -1) << "memory files are read-only";
    krnFileClose(h);
    krnMemFileUnregister("memory:sample");
    EXPECT_EQ(krnFileOpen("memory:sample", 0, 0x100), -1);
}

TEST(KernelMemory, BlocksAreZeroedCountedAndLimited)
{
    const LiveCounts before = LiveCounts::now();
    auto* block = static_cast<uint8_t*>(krnMemAlloc(4096));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(block[i], 0);
    // A request for zero bytes still returns a distinct live block. It adds to the count, which is
    // why two blocks are expected, and it has to be freed like any other.
    void* empty = krnMemAlloc(0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(krnLiveMemoryBlocks(), before.memoryBlocks + 2);
    krnMemFree(block);
    krnMemFree(empty);
    krnMemFree(nullptr);
    EXPECT_EQ(LiveCounts::now(), before);

    // The call returns the limit it replaces, which is put back below so that later allocations
    // are not restricted. The limit is inclusive: 1000 bytes pass and 1001 do not.
    const size_t previous = krnMemSetLimit(1000);
    EXPECT_EQ(krnMemAlloc(1001), nullptr);
    void* fits = krnMemAlloc(1000);
    EXPECT_NE(fits, nullptr);
    krnMemFree(fits);
    krnMemSetLimit(previous);
    // With the former limit back, a size at the top of size_t must still give null. Adding a block
    // header to it would wrap around to a small number.
    EXPECT_EQ(krnMemAlloc(SIZE_MAX), nullptr);
}

// A scope charges what its thread allocates while it is open, and the scopes
// it is nested in; it refuses what would take one of them over its budget.
#if defined(__SANITIZE_ADDRESS__)
// Each block carries a header in front of it; AddressSanitizer still sees a
// write just before a block, because the header is poisoned while it lives.
TEST(KernelMemoryDeathTest, AWriteJustBeforeABlockIsReported)
{
    // The statement runs in a child process, so the abort does not end the test program. The
    // pointer is volatile to keep the compiler from dropping the stray store.
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile uint8_t*>(krnMemAlloc(32));
            block[-1] = 1;
            krnMemFree(const_cast<uint8_t*>(block));
        },
        "AddressSanitizer");
}
#endif

TEST(KernelMemoryScopes, ChargeLiveBytesWithinTheirBudget)
{
    const LiveCounts before = LiveCounts::now();
    KrnMemScope* outer = krnMemScopeOpen(10000);
    ASSERT_NE(outer, nullptr);
    void* a = krnMemAlloc(4000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(krnMemScopeLive(outer), 4000u);

    KrnMemScope* inner = krnMemScopeOpen(3000);
    ASSERT_NE(inner, nullptr);
    // The outer scope still has 6000 bytes free, so the inner one alone refuses, and the refusal
    // is counted there and not in the outer scope.
    EXPECT_EQ(krnMemAlloc(3001), nullptr) << "above the inner budget";
    EXPECT_EQ(krnMemScopeRefused(inner), 1);
    EXPECT_EQ(krnMemScopeRefused(outer), 0);
    BitmapHandle plane{};
    // A row of 50 one-byte pixels is padded to 52 bytes, and 52 x 50 is 2600. This charges the
    // inner scope with 2600 and the outer with 4000 + 2600 = 6600.
    ASSERT_EQ(krnBitmapInit(&plane, 164, 50, 50, 8), FLT_SUCCESS);  // 2,600 bytes of storage
    ASSERT_EQ(krnBitmapAllocate(&plane, 1), FLT_SUCCESS);
    EXPECT_EQ(krnMemScopeLive(inner), 2600u);
    EXPECT_EQ(krnMemScopeLive(outer), 6600u);
    krnMemScopeClose(inner);
    // The peak remains available after the close without going through the scope pointer.
    EXPECT_EQ(krnMemLastScopePeak(), 2600u);

    // Outside the inner scope, its block still counts for the outer one,
    // until it is freed.
    EXPECT_EQ(krnMemAlloc(3401), nullptr) << "above the outer budget";
    EXPECT_EQ(krnMemScopeRefused(outer), 1);
    // 6600 + 3400 is exactly the budget of 10000, which is allowed, while the 3401 tried before
    // would have made 10001. Freeing the 2600-byte bitmap then leaves 7400.
    void* b = krnMemAlloc(3400);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(krnMemScopePeak(outer), 10000u);
    krnBitmapFree(&plane);
    EXPECT_EQ(krnMemScopeLive(outer), 7400u);
    krnMemFree(a);
    krnMemFree(b);
    EXPECT_EQ(krnMemScopeLive(outer), 0u);
    krnMemScopeClose(outer);
    EXPECT_EQ(krnMemLastScopePeak(), 10000u);
    EXPECT_EQ(LiveCounts::now(), before);

    // No scope: only the allocation limit applies.
    void* unscoped = krnMemAlloc(20000);
    EXPECT_NE(unscoped, nullptr);
    krnMemFree(unscoped);
}

TEST(KernelMemoryScopes, RefusalsAreTheLimitAndTheBudgetNotPlannedFaults)
{
    // A budget of SIZE_MAX leaves the scope itself no reason to refuse these small requests, so
    // what it counts must come from the allocation limit.
    KrnMemScope* scope = krnMemScopeOpen(SIZE_MAX);
    krnFaultReset();
    krnFaultSet(KRN_FAULT_ALLOC, 1);
    EXPECT_EQ(krnMemAlloc(16), nullptr);
    krnFaultReset();
    EXPECT_EQ(krnMemScopeRefused(scope), 0) << "a planned fault is not a refusal";
    const size_t previous = krnMemSetLimit(1000);
    EXPECT_EQ(krnMemAlloc(1001), nullptr);
    krnMemSetLimit(previous);
    EXPECT_EQ(krnMemScopeRefused(scope), 1) << "the allocation limit refuses";
    EXPECT_EQ(krnMemScopeLive(scope), 0u);
    krnMemScopeClose(scope);
}

// Worker threads of a load join its scope; a block may be freed on any
// thread and after the scope was closed.
TEST(KernelMemoryScopes, WorkerThreadsJoinAndBlocksOutliveTheScope)
{
    const LiveCounts before = LiveCounts::now();
    KrnMemScope* scope = krnMemScopeOpen(1 << 20);
    ASSERT_NE(scope, nullptr);
    // The vector gets its full size before any thread starts and is not resized, so each worker
    // can store into its own element without a lock.
    std::vector<void*> blocks(8, nullptr);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < blocks.size(); ++i) {
        workers.emplace_back([&, i] {
            // Joining returns the scope the thread had before, and the matching leave restores it.
            // Both run on the worker, since the current scope belongs to the thread.
            KrnMemScope* previous = krnMemScopeJoin(scope);
            // Each block is freed before the next is requested, so these add nothing to the final
            // figure but make eight threads charge and release the same scope at once.
            for (int k = 0; k < 100; ++k)
                krnMemFree(krnMemAlloc(1000));
            blocks[i] = krnMemAlloc(100000);
            krnMemScopeLeave(previous);
        });
    }
    for (std::thread& t : workers)
        t.join();
    size_t granted = 0;
    for (void* b : blocks)
        granted += b ? 1 : 0;
    // All eight must succeed: a worker holds at most 100000 bytes at a time, so the total cannot
    // pass 800000 of the 1048576 allowed.
    EXPECT_EQ(granted, 8u);
    EXPECT_EQ(krnMemScopeLive(scope), 800000u);
    EXPECT_LE(krnMemScopePeak(scope), size_t{1} << 20);
    // 800000 + 300000 is above 1048576, so the opening thread is refused because of blocks it did
    // not allocate itself.
    EXPECT_EQ(krnMemAlloc(300000), nullptr) << "the workers' blocks count";
    krnMemScopeClose(scope);
    // This thread never joined the scope, which is already closed, yet its frees must settle the
    // accounts completely.
    std::thread([&] {
        for (void* b : blocks)
            krnMemFree(b);
    }).join();
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(KernelBitmaps, BytesPerLineIsPaddedToFourBytes)
{
    // Rows are rounded up to whole 4-byte units from their size in bits. 33 pixels of 1 bit need
    // two units, 8 bytes; 5 pixels of 24 bits need 15 bytes and get 16; 30000 of them need 90000,
    // already a multiple of 4.
    struct Case {
        int32_t width, bits, bytesPerLine;
    } cases[] = {{1, 1, 4},   {32, 1, 4},   {33, 1, 8},   {3, 4, 4},   {9, 4, 8},    {5, 8, 8},
                 {4, 8, 4},   {3, 16, 8},   {5, 24, 16},  {4, 24, 12}, {3, 32, 12},  {3, 48, 20},
                 {0, 24, 0},  {100, 1, 16}, {30000, 24, 90000}};
    for (const Case& c : cases) {
        BitmapHandle b{};
        ASSERT_EQ(krnBitmapInit(&b, 164, c.width, 2, c.bits), FLT_SUCCESS);
        EXPECT_EQ(b.bytesPerLine, c.bytesPerLine) << c.width << " x " << c.bits;
        EXPECT_EQ(b.orientation, 1);
        // Initialising fills in the description only. Pixel storage exists after
        // krnBitmapAllocate, and this flag tells the two states apart.
        EXPECT_EQ(b.flags & FLT_BITMAP_HAS_STORAGE, 0u);
    }
    BitmapHandle b{};
    EXPECT_LT(krnBitmapInit(&b, 163, 1, 1, 8), 0) << "wrong size tag";
    EXPECT_LT(krnBitmapInit(&b, 164, 1, 1, 2), 0) << "unsupported depth";
    EXPECT_LT(krnBitmapInit(&b, 164, -1, 1, 8), 0);
    // 2147483647 pixels of 6 bytes each come to about 12.9 billion bytes, far beyond the 32-bit
    // bytesPerLine field.
    EXPECT_LT(krnBitmapInit(&b, 164, INT32_MAX, 1, 48), 0) << "row size overflows";
}

TEST(KernelBitmaps, StorageRowsPaletteFillAndCopy)
{
    const LiveCounts before = LiveCounts::now();
    BitmapHandle b{};
    ASSERT_EQ(krnBitmapInit(&b, 164, 5, 3, 8), FLT_SUCCESS);
    ASSERT_EQ(krnBitmapAllocate(&b, 1), FLT_SUCCESS);
    EXPECT_EQ(b.flags & FLT_BITMAP_HAS_STORAGE, FLT_BITMAP_HAS_STORAGE);
    EXPECT_EQ(krnLiveBitmapStorages(), before.bitmapStorages + 1);

    krnBitmapGrayPalette(&b);
    EXPECT_EQ(krnBitmapIsGray(&b), 1);
    EXPECT_EQ(b.palette[200][0], 200);
    ASSERT_EQ(krnBitmapFill(&b, 0xFFFFFF), FLT_SUCCESS);
    uint8_t row[8] = {};
    // The row comes back at its padded length, 8 bytes for 5 pixels. The loop below looks at the 5
    // pixels and leaves the padding unchecked.
    EXPECT_EQ(krnBitmapGetRow(&b, row, 2, 8), 8);
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(row[x], 255);

    const uint8_t samples[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(krnBitmapPutRowSegment(&b, samples, 1, 0, 5), 5);
    // Clipping uses the padded row length of 8, not the width of 5, so offset 6 leaves room for 2
    // bytes. They fall into the padding, and the five pixels written before are still intact when
    // read back.
    EXPECT_EQ(krnBitmapPutRowSegment(&b, samples, 1, 6, 5), 2) << "clipped at the row's end";
    EXPECT_LT(krnBitmapPutRowSegment(&b, samples, 3, 0, 5), 0) << "no such row";
    EXPECT_EQ(krnBitmapGetRowSegment(&b, row, 1, 0, 5), 5);
    EXPECT_EQ(std::memcmp(row, samples, 5), 0);

    BitmapHandle copy{};
    ASSERT_EQ(krnBitmapCopy(&copy, &b, 164), FLT_SUCCESS);
    EXPECT_EQ(krnLiveBitmapStorages(), before.bitmapStorages + 2);
    krnBitmapRow(&b, 1)[0] = 99;
    EXPECT_EQ(krnBitmapRow(&copy, 1)[0], 1) << "the copy has storage of its own";
    EXPECT_EQ(krnBitmapIsGray(&copy), 1);

    uint8_t palette[2][4] = {{0, 0, 255, 0}, {255, 0, 0, 0}};
    // The count is in palette entries of 4 bytes, not in bytes. Entries with unequal channels are
    // enough to end the gray state.
    krnBitmapSetPalette(&copy, &palette[0][0], 2);
    EXPECT_EQ(krnBitmapIsGray(&copy), 0);
    EXPECT_EQ(copy.paletteColours, 2);

    krnBitmapFree(&b);
    // Freeing a second time must do nothing. If it released the storage count again, the totals
    // compared below would not match.
    krnBitmapFree(&b);
    krnBitmapFree(&copy);
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(KernelBitmaps, FillWhiteAtEveryDepth)
{
    struct Case {
        int32_t bits;
        // These are masks for the leftmost pixel, which sits in the high bits of its byte: 0x80 at
        // 1 bit, 0xF0 at 4 bits. Masking keeps neighbouring pixels in the same byte out of the
        // check.
        std::vector<uint8_t> firstPixelBytes;
    } cases[] = {{1, {0x80}}, {4, {0xF0}}, {8, {0xFF}}, {16, {0xFF, 0xFF}}, {24, {255, 255, 255}},
                 {32, {255, 255, 255, 255}}, {48, {255, 255, 255, 255, 255, 255}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        BitmapHandle b{};
        ASSERT_EQ(krnBitmapInit(&b, 164, 3, 2, c.bits), FLT_SUCCESS);
        ASSERT_EQ(krnBitmapAllocate(&b, 1), FLT_SUCCESS);
        ASSERT_EQ(krnBitmapFill(&b, 0xFFFFFF), FLT_SUCCESS);
        const uint8_t* row = krnBitmapRow(&b, 1);
        for (size_t i = 0; i < c.firstPixelBytes.size(); ++i)
            EXPECT_EQ(row[i] & c.firstPixelBytes[i], c.firstPixelBytes[i]) << "byte " << i;
        krnBitmapFree(&b);
    }
}

TEST(KernelLists, HoldCopiesAndHandOutCopies)
{
    const LiveCounts before = LiveCounts::now();
    BitmapList* list = krnListCreate();
    ASSERT_NE(list, nullptr);
    int32_t count = -1;
    ASSERT_EQ(krnListCount(list, &count), FLT_SUCCESS);
    EXPECT_EQ(count, 0);
    for (int32_t width : {3, 7}) {
        BitmapHandle b{};
        krnBitmapInit(&b, 164, width, 2, 24);
        krnBitmapAllocate(&b, 1);
        // The width doubles as a marker in the pixel data, so the lookup below can tell that both
        // the description and the pixels belong to the second entry.
        krnBitmapRow(&b, 0)[0] = static_cast<uint8_t>(width);
        ASSERT_EQ(krnListAdd(list, &b), FLT_SUCCESS);
        // The caller's bitmap can be freed right after the add because the list keeps a copy with
        // its own storage.
        krnBitmapFree(&b);
    }
    ASSERT_EQ(krnListCount(list, &count), FLT_SUCCESS);
    EXPECT_EQ(count, 2);
    BitmapHandle out{};
    ASSERT_EQ(krnListGetBitmap(list, 1, &out, 164), FLT_SUCCESS);
    EXPECT_EQ(out.width, 7);
    EXPECT_EQ(krnBitmapRow(&out, 0)[0], 7);
    EXPECT_LT(krnListGetBitmap(list, 2, &out, 164), 0);
    EXPECT_LT(krnListGetBitmap(list, -1, &out, 164), 0);
    // The bitmap handed out belongs to the caller and is freed separately from the list. The two
    // refused lookups in between must leave its storage alone for the counts to balance.
    krnBitmapFree(&out);
    krnListFree(list);
    EXPECT_EQ(LiveCounts::now(), before);
}

TEST(KernelFaults, TheNthOperationOfEachKindFails)
{
    TempFile file(patterned(100, 7));
    krnFaultReset();
    krnFaultSet(KRN_FAULT_ALLOC, 2);
    void* first = krnMemAlloc(8);
    void* second = krnMemAlloc(8);
    void* third = krnMemAlloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // The failed allocation is counted too, so the total is 3. A plan hits one operation, and the
    // third request succeeds again.
    EXPECT_EQ(krnFaultCount(KRN_FAULT_ALLOC), 3);
    krnMemFree(first);
    krnMemFree(third);

    const int32_t h = krnFileOpen(file.c_str(), 0, 0x100);
    ASSERT_GE(h, 0);
    uint8_t buffer[10];
    krnFaultReset();
    krnFaultSet(KRN_FAULT_READ, 2);
    EXPECT_EQ(krnFileRead(h, buffer, 10), 10);
    EXPECT_EQ(krnFileRead(h, buffer, 10), 9) << "short by one";
    EXPECT_EQ(krnFileRead(h, buffer, 10), 10);
    krnFaultSet(KRN_FAULT_SEEK, 1);
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_SET), -1);
    EXPECT_EQ(krnFileSeek(h, 0, KRN_SEEK_SET), 0);
    krnFileClose(h);

    TempFile out;
    const int32_t w = krnFileOpen(out.c_str(), 0x102, 0x80);
    ASSERT_GE(w, 0);
    krnFaultReset();
    krnFaultSet(KRN_FAULT_WRITE, 1);
    EXPECT_EQ(krnFileWrite(w, buffer, 4), 3);
    krnFileClose(w);
    krnFaultReset();

    // Bitmap storage is an allocation too.
    BitmapHandle b{};
    krnBitmapInit(&b, 164, 4, 4, 8);
    krnFaultSet(KRN_FAULT_ALLOC, 1);
    // The failure leaves the storage flag clear, so this bitmap holds nothing to free.
    EXPECT_EQ(krnBitmapAllocate(&b, 1), FLT_ERR_NO_MEMORY);
    EXPECT_EQ(b.flags & FLT_BITMAP_HAS_STORAGE, 0u);
    krnFaultReset();
}

TEST(KernelFaults, FaultPlansBelongToOneThread)
{
    krnFaultReset();
    krnFaultSet(KRN_FAULT_ALLOC, 1);
    void* other = nullptr;
    // Joining at once makes the result visible to this thread before it is checked.
    std::thread([&] { other = krnMemAlloc(16); }).join();
    EXPECT_NE(other, nullptr) << "another thread's allocation is not affected";
    krnMemFree(other);
    // The plan is still pending here: the other thread's allocation neither failed nor used it up.
    EXPECT_EQ(krnMemAlloc(16), nullptr);
    krnFaultReset();
}

}  // namespace
