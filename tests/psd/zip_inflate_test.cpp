// Inflating zlib streams: whole (exactly the expected output, or the code
// that says how the stream differs) and a piece at a time from a byte
// source, copies of a stream that go on independently, the check of a
// stream's end, the least length any stream of some output takes, and
// allocation and read failures.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <string>
#include <vector>

#include "filter/filter.h"
#include "psd/zip_inflate.h"
#include "testing/psd_builder.h"
#include "tests/support/codec_fixture.h"
#include "tests/support/kernel_memory.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;

Bytes sample(size_t n, uint32_t seed)
{
    // Asks for a plane of n / 50 + 1 by 50 samples of 8 bits, 401 by 50 for n = 20000, so n is not
    // the exact size. The tests take their totals from data.size().
    return fixture::samplePlane(psd::PlaneShape{uint32_t(n / 50 + 1), 50, 8, 1}, seed);
}

TEST(InflateWhole, GivesExactlyTheExpectedBytesOrSaysHowTheStreamDiffers)
{
    const Bytes data = sample(20000, 1);
    const Bytes stream = fixture::zlibCompress(data);
    Bytes trailing = stream;
    trailing.insert(trailing.end(), {1, 2, 3});
    Bytes damaged = stream;
    // Starts past the two-byte zlib header, so the damage lies in the compressed data.
    for (size_t i = 5; i < 40; ++i)
        damaged[i] ^= 0xA7;
    // Ok needs the stream to fill the room exactly. A sound stream of another length, longer or
    // shorter, is Format; one that is damaged or ends too soon is Read. The stream cut short lacks
    // only the last byte of its checksum, so missing trailer bytes count as an early end even
    // where the data is complete.
    struct Case {
        const char* what;
        Bytes input;
        size_t room;
        psd::Result expected;
    } cases[] = {
        {"the stream and room for its bytes", stream, data.size(), psd::Result::Ok},
        {"bytes after the stream's end", trailing, data.size(), psd::Result::Ok},
        {"room for more than the stream holds", stream, data.size() + 1, psd::Result::Format},
        {"room for less than the stream holds", stream, data.size() - 1, psd::Result::Format},
        {"a damaged stream", damaged, data.size(), psd::Result::Read},
        {"a stream cut short", Bytes(stream.begin(), stream.end() - 1), data.size(), psd::Result::Read},
        {"no input", Bytes{}, data.size(), psd::Result::Read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sixteen guard bytes lie behind the room handed over; they must keep 0x5A also where the
        // call fails.
        Bytes out(c.room + 16, 0x5A);
        EXPECT_EQ(psd::inflateWhole(c.input, {out.data(), c.room}), c.expected);
        EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0x5A)) << "wrote past its room";
        // Only the Ok cases have room equal to data.size(), so only there can the output be
        // compared whole.
        if (c.expected == psd::Result::Ok) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.room)), data);
        }
    }
}

// No zlib stream of n bytes is shorter than leastZlibStreamLength(n): not
// zlib's nor libdeflate's, at their strongest, on the most compressible data.
TEST(InflateWhole, NoStreamIsShorterThanTheLeastLength)
{
    // Zero is included because an empty stream still has a header and a checksum, and the bound
    // must not exceed even that.
    for (size_t n : {size_t(0), size_t(1), size_t(1032), size_t(100000), size_t(10000000)}) {
        const Bytes zeros(n, 0);
        // The test catches a bound that is too high, which would rule out streams that exist; one
        // that is too low passes.
        EXPECT_GE(fixture::zlibCompress(zeros, 9).size(), psd::leastZlibStreamLength(n)) << n << " bytes, zlib";
        // Level 12 is libdeflate's highest.
        libdeflate_compressor* compressor = libdeflate_alloc_compressor(12);
        ASSERT_NE(compressor, nullptr);
        // Sized by the library's own bound, because the compressor returns 0 when its output does
        // not fit.
        Bytes out(libdeflate_zlib_compress_bound(compressor, n));
        const size_t length = libdeflate_zlib_compress(compressor, zeros.data(), n, out.data(), out.size());
        libdeflate_free_compressor(compressor);
        EXPECT_GE(length, psd::leastZlibStreamLength(n)) << n << " bytes, libdeflate";
    }
}

// Produces `total` bytes from `stream` in pieces of `piece` bytes.
psd::Result produceInPieces(psd::InflateStream& stream, size_t total, size_t piece, Bytes* out)
{
    // The last piece takes what remains: 333333 bytes in pieces of 100000 are three full pieces
    // and one of 33333. A total of 0 makes no call and gives Ok; piece must not be 0, or the loop
    // would never end. After a failure the bytes not produced may still be zero.
    out->assign(total, 0);
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(piece, total - done);
        if (const psd::Result result = stream.produce({out->data() + done, n}); result != psd::Result::Ok)
            return result;
        done += n;
    }
    return psd::Result::Ok;
}

TEST(InflateStream, PiecesOfAnySizeMakeTheWholeStreamAndItsEndIsChecked)
{
    const Bytes data = sample(400000, 2);
    const fixture::StoredChannel stored = fixture::storedChannel(2, fixture::zlibCompress(data));
    // The channel's data opens with a two-byte compression code. Moving the start on by 2 and
    // shortening the length by 2 leaves the end where it was.
    const psd::Region region{stored.entry.data.offset + 2, stored.entry.data.length - 2};
    // One byte at a time, a prime size whose pieces end at shifting offsets, and nearly everything
    // at once.
    for (size_t piece : {size_t(1), size_t(4093), size_t(400000)}) {
        SCOPED_TRACE(std::to_string(piece) + " bytes a piece");
        fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
        psd::InflateStream stream;
        ASSERT_EQ(stream.open(source, region.offset, region.end()), psd::Result::Ok);
        Bytes out;
        ASSERT_EQ(produceInPieces(stream, data.size(), piece, &out), psd::Result::Ok);
        EXPECT_EQ(out, data);
        EXPECT_EQ(stream.produced(), data.size());
        // Having produced the last byte is not enough: finish() confirms that the stream really
        // ends there.
        EXPECT_EQ(stream.finish(), psd::Result::Ok);
        EXPECT_TRUE(stream.ended());
        uint8_t more = 0;
        EXPECT_EQ(stream.produce({&more, 1}), psd::Result::Format) << "nothing after the end";
    }

    // finish() where the stream goes on, or where its input ends first.
    fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
    // Stops one byte short of the data, so finish() finds output still to come and gives Format.
    psd::InflateStream early;
    ASSERT_EQ(early.open(source, region.offset, region.end()), psd::Result::Ok);
    Bytes out;
    ASSERT_EQ(produceInPieces(early, data.size() - 1, 65536, &out), psd::Result::Ok);
    EXPECT_EQ(early.finish(), psd::Result::Format);
    psd::InflateStream cut;
    // Loses two of the four checksum bytes. The data itself is complete, so produceInPieces
    // succeeds and only finish() meets the end of the input.
    ASSERT_EQ(cut.open(source, region.offset, region.end() - 2), psd::Result::Ok);
    ASSERT_EQ(produceInPieces(cut, data.size(), 65536, &out), psd::Result::Ok);
    EXPECT_EQ(cut.finish(), psd::Result::Read);
    // Asks for one byte more than the stream holds, so the failure comes from the last piece and
    // not from finish().
    psd::InflateStream beyond;
    ASSERT_EQ(beyond.open(source, region.offset, region.end()), psd::Result::Ok);
    EXPECT_EQ(produceInPieces(beyond, data.size() + 1, 65536, &out), psd::Result::Format) << "a short stream";
}

// A copy made anywhere (also while the original's window holds input it has
// not consumed) goes on from there by itself; the original is not disturbed.
TEST(InflateStream, ACopyGoesOnIndependentlyFromWhereTheOriginalStood)
{
    const Bytes data = sample(1000000, 3);
    const fixture::StoredChannel stored = fixture::storedChannel(2, fixture::zlibCompress(data));
    const psd::Region region{stored.entry.data.offset + 2, stored.entry.data.length - 2};
    fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
    // At 0 no piece is produced, so the copy is taken straight after open(); the last place leaves
    // only the tail of the data to come.
    for (size_t at : {size_t(0), size_t(1), size_t(333333), size_t(999999)}) {
        SCOPED_TRACE("copied after " + std::to_string(at) + " bytes");
        psd::InflateStream original;
        ASSERT_EQ(original.open(source, region.offset, region.end()), psd::Result::Ok);
        Bytes head;
        ASSERT_EQ(produceInPieces(original, at, 100000, &head), psd::Result::Ok);
        psd::InflateStream copy;
        ASSERT_EQ(copy.copyOf(original), psd::Result::Ok);
        // The original runs to its end before the copy starts, and in pieces of another size. If
        // the two shared a position or a window, the copy would find its input already used up.
        Bytes originalTail, copyTail;
        ASSERT_EQ(produceInPieces(original, data.size() - at, 77777, &originalTail), psd::Result::Ok);
        ASSERT_EQ(produceInPieces(copy, data.size() - at, 55555, &copyTail), psd::Result::Ok);
        EXPECT_EQ(originalTail, Bytes(data.begin() + long(at), data.end()));
        EXPECT_EQ(copyTail, originalTail);
        EXPECT_EQ(copy.finish(), psd::Result::Ok);
        EXPECT_EQ(original.finish(), psd::Result::Ok);
    }
}

TEST(InflateStream, EveryAllocationAndReadFailingInTurn)
{
    const Bytes data = sample(300000, 4);
    const fixture::StoredChannel stored = fixture::storedChannel(2, fixture::zlibCompress(data));
    const psd::Region region{stored.entry.data.offset + 2, stored.entry.data.length - 2};
    // Counted before the sweep; stream, copy and source are local to the run, so the number must
    // be back here by the time of the check.
    const int32_t blocks = krnLiveMemoryBlocks();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
        // The kind of fault decides the code: a failed allocation must not be reported as a read
        // error, nor the other way round.
        const psd::Result expected = kind == KRN_FAULT_ALLOC ? psd::Result::NoMemory : psd::Result::Read;
        fixture::sweepFaults(
            kind,
            [&] {
                // A fresh source and stream for the run, so nothing left by an earlier failure
                // carries over.
                fixture::CountedSource source(stored.bytes.data(), stored.bytes.size());
                psd::InflateStream stream;
                psd::Result result = stream.open(source, region.offset, region.end());
                Bytes out;
                // The steps that follow run only while result is Ok, so the code returned is that
                // of the first step to fail. Together they take in opening, producing, copying and
                // finishing, and a fault can land in whichever of these allocates or reads.
                if (result == psd::Result::Ok)
                    result = produceInPieces(stream, 1000, 1000, &out);
                psd::InflateStream copy;
                if (result == psd::Result::Ok)
                    result = copy.copyOf(stream);
                // The copy goes on from byte 1000, where the original stood, so data.size() - 1000
                // bytes bring it exactly to the end that finish() then checks.
                if (result == psd::Result::Ok)
                    result = produceInPieces(copy, data.size() - 1000, 50000, &out);
                if (result == psd::Result::Ok)
                    result = copy.finish();
                return result;
            },
            [&](psd::Result result, int64_t n) {
                EXPECT_EQ(result, expected) << fixture::faultKindName(kind) << " " << n;
                EXPECT_EQ(krnLiveMemoryBlocks(), blocks) << fixture::faultKindName(kind) << " " << n;
            });
    }
}

}  // namespace
