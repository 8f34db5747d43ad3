// The PackBits row codec: the packet rules on fixed examples, the optimised
// decoder and encoder against a plain reading of the rules on randomised
// rows. (Packed rows are written with their byte counts by
// psd/packed_row_writer.h, tested beside it.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "psd/packbits.h"
#include "psd/psd_layout.h"
#include "testing/psd_builder.h"
#include "tests/support/kernel_sweep.h"
#include "toolkit/toolkit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// The rules, read plainly: one byte at a time, no shortcuts.

// Decodes into `count` places of out (stride apart) and returns the packed
// bytes consumed. When the packed bytes end first, the rest is zero.
size_t referenceUnpack(const uint8_t* packed, size_t packedLength, uint8_t* out, size_t count, size_t stride)
{
    size_t in = 0;
    // The next place to fill, counted in decoded bytes and not in buffer bytes: place p is out[p *
    // stride], so the bytes between places are never written.
    size_t place = 0;
    bool exhausted = false;
    while (place < count && !exhausted) {
        if (in >= packedLength)
            break;
        const unsigned h = packed[in++];
        // A header from 128 up repeats the byte after it 257 - h times: 0xFE gives 3 copies, 0xFF
        // gives 2. Header 128 is not skipped as a no-op here, it gives 129 copies.
        if (h >= 128) {
            // A repeat header with no value byte behind it writes nothing. The header still counts
            // as consumed, and the zero fill below takes the remaining places.
            if (in >= packedLength)
                break;
            const uint8_t value = packed[in++];
            for (size_t k = 0; k < 257 - h && place < count; ++k)
                out[(place++) * stride] = value;
        } else {
            // A header below 128 copies h + 1 bytes. When the row fills first, the rest of the
            // literal stays unread, so the returned count includes only the bytes taken.
            for (size_t k = 0; k < h + 1 && place < count; ++k) {
                if (in >= packedLength) {
                    exhausted = true;
                    break;
                }
                out[(place++) * stride] = packed[in++];
            }
        }
    }
    while (place < count)
        out[(place++) * stride] = 0;
    return in;
}

// The encoder walk: a run scan at every position, a pending literal of at
// most 127 bytes in its own area.
Bytes referencePack(const Bytes& row)
{
    const size_t n = row.size();
    Bytes packed;
    // With at most 127 bytes in a literal, its header is at most 126 (0x7E), one short of what the
    // format allows.
    uint8_t literal[127];
    size_t pending = 0;
    auto flush = [&] {
        if (pending == 0)
            return;
        // The header holds the length less one: 1 byte gives 0x00, 127 bytes give 0x7E. An empty
        // literal has no header value, hence the early return above.
        packed.push_back(static_cast<uint8_t>(pending - 1));
        packed.insert(packed.end(), literal, literal + pending);
        pending = 0;
    };
    size_t i = 0;
    while (i < n) {
        // Counts the equal bytes after the first, so the run itself is r + 1 bytes long.
        size_t r = 0;
        while (true) {
            // The cap makes the longest run 127 bytes, with header 256 - 126 = 130 (0x82). Longer
            // runs are split, and each rest is scanned afresh.
            if (r == 126)
                break;
            // Stops at the last byte of the row. The subtraction cannot wrap, because i < n means
            // that n is at least 1.
            if (i + r >= n - 1)
                break;
            if (row[i + r + 1] != row[i])
                break;
            ++r;
        }
        // Only three or more equal bytes become a run. Three give r = 2 and header 254 (0xFE),
        // which decodes to 257 - 254 = 3 copies.
        if (r >= 2) {
            // The pending bytes come before the run in the row, so their packet has to be written
            // first.
            flush();
            packed.push_back(static_cast<uint8_t>(256 - r));
            packed.push_back(row[i]);
            i += r + 1;
        } else {
            // A full literal is flushed only when one more byte arrives. A row of exactly 127
            // literal bytes therefore gives one packet with no empty one after it.
            if (pending == 127)
                flush();
            literal[pending++] = row[i];
            // Moves one byte on even when a pair was found, so the second byte gets its own scan:
            // in 1 1 2 2 2 both ones join the literal and the run starts at the first 2.
            i += 1;
        }
    }
    // Writes the literal that the end of the row left pending.
    flush();
    return packed;
}

Bytes pack(const Bytes& row)
{
    // Twice the row length is enough for the worst short row, a single byte packed as header and
    // value. The minimum of 2 gives an empty row a real buffer to point at.
    Bytes packed(std::max<size_t>(2 * row.size(), 2), 0xA5);
    const size_t length = psd::packRow(row.data(), row.size(), packed.data());
    EXPECT_LE(length, packed.size());
    packed.resize(length);
    return packed;
}

Bytes unpack(const Bytes& packed, size_t count)
{
    // Filled with a nonzero byte, so that zeros after the packets end show up only if the decoder
    // wrote them.
    Bytes out(count, 0xCC);
    psd::unpackRow(packed.data(), packed.size(), out.data(), count, 1);
    return out;
}

Bytes hex(std::initializer_list<int> values)
{
    Bytes b;
    for (int v : values)
        b.push_back(static_cast<uint8_t>(v));
    return b;
}

Bytes repeated(size_t n, uint8_t value)
{
    return Bytes(n, value);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string show(const Bytes& b)
{
    std::string s;
    // Room for two hex digits, a space and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < b.size() && i < 64; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", b[i]);
        s += buf;
    }
    if (b.size() > 64)
        s += "...";
    return s;
}

// ---------------------------------------------------------------------------
// Fixed examples

TEST(PackBitsEncode, Examples)
{
    Bytes ascending;
    for (int v = 0; v <= 0x7F; ++v)
        ascending.push_back(static_cast<uint8_t>(v));
    // 128 different bytes are one more than a literal holds: 0x7E with the bytes 00 to 7E, then a
    // second literal of one byte, 00 7F.
    Bytes ascendingPacked;
    ascendingPacked.push_back(0x7E);
    for (int v = 0; v < 0x7F; ++v)
        ascendingPacked.push_back(static_cast<uint8_t>(v));
    ascendingPacked.push_back(0x00);
    ascendingPacked.push_back(0x7F);

    struct Case {
        const char* what;
        Bytes row;
        Bytes packed;
    };
    // Long runs split at 127 bytes. 300 equal bytes are 127 + 127 + 46, and the last header is 256
    // - 45 = 211 (0xD3). A rest of one or two bytes is too short for a run and becomes a literal,
    // as with 128 and 129 equal bytes.
    const Case cases[] = {
        {"empty row", {}, {}},
        {"single byte", hex({0x61}), hex({0x00, 0x61})},
        {"three equal", hex({0x61, 0x61, 0x61}), hex({0xFE, 0x61})},
        {"two equal are a literal", hex({0x61, 0x61}), hex({0x01, 0x61, 0x61})},
        {"run between literals", hex({0x61, 0x62, 0x62, 0x62, 0x63}), hex({0x00, 0x61, 0xFE, 0x62, 0x00, 0x63})},
        {"128 equal", repeated(128, 0x05), hex({0x82, 0x05, 0x00, 0x05})},
        {"127 equal", repeated(127, 0x05), hex({0x82, 0x05})},
        {"129 equal", repeated(129, 0x05), hex({0x82, 0x05, 0x01, 0x05, 0x05})},
        {"130 equal", repeated(130, 0x05), hex({0x82, 0x05, 0xFE, 0x05})},
        {"300 equal", repeated(300, 0x05), hex({0x82, 0x05, 0x82, 0x05, 0xD3, 0x05})},
        {"00 to 7F", ascending, ascendingPacked},
        {"pair then run", hex({1, 1, 2, 2, 2}), hex({0x01, 1, 1, 0xFE, 2})},
        {"run then pair at the end", hex({2, 2, 2, 1, 1}), hex({0xFE, 2, 0x01, 1, 1})},
        {"run at the very end", hex({9, 3, 3, 3}), hex({0x00, 9, 0xFE, 3})},
        {"literal of exactly 127 then a run",
         concat({[] {
                     // The values 0 to 126 fill the literal to its limit just as the run begins,
                     // so it must go out once, whole, and the run must start its own packet.
                     Bytes b;
                     for (int v = 0; v < 127; ++v)
                         b.push_back(static_cast<uint8_t>(v));
                     return b;
                 }(),
                 repeated(3, 0xFF)}),
         concat({hex({0x7E}),
                 [] {
                     Bytes b;
                     for (int v = 0; v < 127; ++v)
                         b.push_back(static_cast<uint8_t>(v));
                     return b;
                 }(),
                 hex({0xFE, 0xFF})})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(pack(c.row)), show(c.packed)) << c.what;
        // The reference has to give the same fixed bytes, since the randomised tests below measure
        // the codec against it.
        EXPECT_EQ(show(referencePack(c.row)), show(c.packed)) << c.what << " (reference)";
    }
}

TEST(PackBitsDecode, Examples)
{
    struct Case {
        const char* what;
        Bytes packed;
        size_t count;
        Bytes row;
    };
    // The decoder takes headers that the encoder does not write (127, 128, 129 and 255), and a
    // packet may reach past the end of the row.
    const Case cases[] = {
        {"repeat cut to a row of 1", hex({0xFF, 0x07}), 1, hex({0x07})},
        {"header 128 repeats 129 times", hex({0x80, 0x07}), 129, repeated(129, 0x07)},
        {"header 128 cut by the row", hex({0x80, 0x07}), 5, repeated(5, 0x07)},
        {"header 129 repeats 128 times", hex({0x81, 0x07}), 128, repeated(128, 0x07)},
        {"header 255 repeats twice", hex({0xFF, 0x07, 0x00, 0x08}), 3, hex({7, 7, 8})},
        {"literal cut by the row", hex({0x05, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46}), 3, hex({0x41, 0x42, 0x43})},
        {"header 127 copies 128 bytes", concat({hex({0x7F}), repeated(128, 0x11)}), 128, repeated(128, 0x11)},
        {"bytes after the full row are ignored", hex({0x00, 0x01, 0xFE, 0x02, 0x77, 0x77}), 4, hex({1, 2, 2, 2})},
        {"count 0 reads nothing", hex({0xFE, 0x02}), 0, {}},
        // The packed bytes end before the row is full: the rest is zero.
        {"nothing packed", {}, 4, hex({0, 0, 0, 0})},
        {"repeat header without its value", hex({0x00, 0x09, 0xFE}), 4, hex({9, 0, 0, 0})},
        {"literal cut by the packed length", hex({0x04, 0x31, 0x32}), 5, hex({0x31, 0x32, 0, 0, 0})},
        {"row longer than the packets", hex({0xFE, 0x05}), 6, hex({5, 5, 5, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(unpack(c.packed, c.count)), show(c.row)) << c.what;
        Bytes reference(c.count, 0xCC);
        referenceUnpack(c.packed.data(), c.packed.size(), reference.data(), c.count, 1);
        EXPECT_EQ(show(reference), show(c.row)) << c.what << " (reference)";
    }
}

TEST(PackBitsDecode, NeverReadsPastThePackedLength)
{
    // The caller's buffer holds more than the row's packed bytes: the bytes
    // past packedLength are not taken, even when the packets ask for them.
    const Bytes buffer = hex({0x06, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0xFD, 0x01});
    for (size_t length = 0; length <= buffer.size(); ++length) {
        Bytes out(12, 0xCC);
        psd::unpackRow(buffer.data(), length, out.data(), out.size(), 1);
        Bytes expected(12, 0);
        // Byte k of the buffer lands in place k - 1, behind the literal header. With length 4 the
        // row is 41 42 43 and then nine zeros; from length 8 on, all seven literal bytes are
        // there.
        for (size_t k = 1; k < std::min<size_t>(length, 8); ++k)
            expected[k - 1] = buffer[k];
        // The repeat needs both its header and its value, so it counts only at the full length:
        // 257 - 0xFD = 4 copies in places 7 to 10. At length 9 the header stands alone and those
        // places stay zero.
        if (length == buffer.size())
            std::fill(expected.begin() + 7, expected.begin() + 11, 0x01);
        EXPECT_EQ(show(out), show(expected)) << length;
    }
    // An exactly-sized heap copy: any read past it is caught by the sanitizer build.
    for (size_t length = 1; length <= buffer.size(); ++length) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
        std::memcpy(exact.get(), buffer.data(), length);
        // Far more places than the 11 bytes these packets can give, so the decoder runs to the end
        // of the packed bytes at every length.
        Bytes out(300, 0xCC);
        // Dividing the size by the stride keeps the last place inside out: at stride 2 there are
        // 150 places, the last at index 298.
        for (size_t stride : {size_t{1}, size_t{2}})
            psd::unpackRow(exact.get(), length, out.data(), out.size() / stride, stride);
    }
}

TEST(PackBitsDecode, StridePlacesEveryByteAndTouchesNothingElse)
{
    {
        Bytes out(8, 0xCC);
        // The packet holds three copies but the row takes two, at indexes 0 and 3. Index 6, where
        // a third would go, must keep its fill.
        psd::unpackRow(hex({0xFE, 0x09}).data(), 2, out.data(), 2, 3);
        EXPECT_EQ(show(out), show(hex({0x09, 0xCC, 0xCC, 0x09, 0xCC, 0xCC, 0xCC, 0xCC})));
    }
    {
        // Interleaved channels: channel c starts at out + c.
        const Bytes red = hex({0x02, 1, 2, 3});
        const Bytes green = hex({0xFE, 7});
        const Bytes blue = hex({0x00, 5});  // ends early: the rest of its places are zero
        Bytes out(10, 0xCC);
        psd::unpackRow(red.data(), red.size(), out.data(), 3, 3);
        psd::unpackRow(green.data(), green.size(), out.data() + 1, 3, 3);
        psd::unpackRow(blue.data(), blue.size(), out.data() + 2, 3, 3);
        // Blue gives one byte, so its places at indexes 5 and 8 are zero while red and green
        // beside them stay. The tenth byte lies past the last place and keeps its fill.
        EXPECT_EQ(show(out), show(hex({1, 7, 5, 2, 7, 0, 3, 7, 0, 0xCC})));
    }
}

TEST(PackBitsDecode, PacketsCutAtEveryRowLengthAndEveryPackedLength)
{
    // Packets of every kind and the longest ones, the row or the packed bytes
    // ending at each place inside them; guard bytes after the row stay.
    Bytes packed = hex({0x80, 0x11, 0x7F});
    // Stepping by 3 modulo 256 makes all 128 bytes different, so a literal byte copied to the
    // wrong place shows in the comparison.
    for (int k = 0; k < 128; ++k)
        packed.push_back(static_cast<uint8_t>(k * 3));
    packed = concat({packed, hex({0x81, 0x22, 0x00, 0x33, 0xFF, 0x44, 0x02, 1, 2, 3, 0x80, 0x55, 0x7F}),
                     repeated(128, 0x66), hex({0xC0, 0x77})});
    // Adds up the packet lengths from the headers alone, without either decoder. A literal packet
    // takes h + 2 packed bytes, a repeat packet 2.
    const size_t decoded = [&] {
        size_t produced = 0;
        for (size_t i = 0; i < packed.size();) {
            const uint8_t h = packed[i];
            produced += h < 128 ? h + 1u : 257u - h;
            i += h < 128 ? h + 2u : 2u;
        }
        return produced;
    }();
    // One term for each packet in order, 713 in all. It pins the packet list, so an edit to the
    // bytes above that changes a length fails here.
    ASSERT_EQ(decoded, 129u + 128u + 128u + 1u + 2u + 3u + 129u + 128u + 65u);
    // Longer than the longest packet, 129 bytes, so a decoder that finishes a packet past the end
    // of the row writes into the guard, where the comparison sees it.
    constexpr size_t kGuard = 200;
    for (size_t stride : {size_t{1}, size_t{2}}) {
        // The last three counts ask for more than the packets hold, which brings in the zero fill
        // as well.
        for (size_t count = 0; count <= decoded + 3; ++count) {
            // Both buffers start out equal, so comparing them whole also checks the bytes between
            // places and the guard.
            Bytes fast((count + kGuard) * stride, 0xCC), plain(fast);
            psd::unpackRow(packed.data(), packed.size(), fast.data(), count, stride);
            referenceUnpack(packed.data(), packed.size(), plain.data(), count, stride);
            ASSERT_EQ(fast, plain) << "count " << count << " stride " << stride;
        }
        for (size_t length = 0; length <= packed.size(); ++length) {
            Bytes fast((decoded + kGuard) * stride, 0xCC), plain(fast);
            psd::unpackRow(packed.data(), length, fast.data(), decoded, stride);
            referenceUnpack(packed.data(), length, plain.data(), decoded, stride);
            ASSERT_EQ(fast, plain) << "packed length " << length << " stride " << stride;
        }
    }
}

// ---------------------------------------------------------------------------
// Randomised rows against the plain reading

enum class Content { Noise, TwoValues, Runs, Flat, Pairs, Gradient, Text };

// Draws from the caller's generator, so a row depends on all the draws before it, and changing one
// kind changes the rows made after it. The values of the distributions are left to the standard
// library, so another one may give other rows for the same seed.
Bytes makeRow(Content kind, size_t n, std::mt19937& rng)
{
    Bytes row(n);
    std::uniform_int_distribution<int> byte(0, 255);
    switch (kind) {
    case Content::Noise:
        for (auto& b : row)
            b = static_cast<uint8_t>(byte(rng));
        break;
    case Content::TwoValues:
        for (auto& b : row)
            b = static_cast<uint8_t>(rng() & 1);
        break;
    case Content::Runs: {
        // Lengths up to 300 go past the 127-byte limit, so runs split. With only four values,
        // neighbouring runs can also join into longer ones.
        std::uniform_int_distribution<size_t> length(1, 300);
        for (size_t i = 0; i < n;) {
            const size_t m = std::min(n - i, length(rng));
            std::fill(row.begin() + static_cast<std::ptrdiff_t>(i), row.begin() + static_cast<std::ptrdiff_t>(i + m),
                      static_cast<uint8_t>(byte(rng) & 3));
            i += m;
        }
        break;
    }
    case Content::Flat:
        std::fill(row.begin(), row.end(), static_cast<uint8_t>(byte(rng)));
        break;
    case Content::Pairs:
        // Gives 0 0 1 1 2 2 0 0 and so on: equal neighbours everywhere, but never three in a row,
        // so the encoder must keep the whole row literal.
        for (size_t i = 0; i < n; ++i)
            row[i] = static_cast<uint8_t>((i / 2) % 3);
        break;
    case Content::Gradient: {
        int v = byte(rng);
        for (auto& b : row) {
            // Steps from -2 to 2. A step of 0 repeats the byte, which scatters pairs and short
            // runs; v may leave 0 to 255, and the cast wraps it.
            v += static_cast<int>(rng() % 5) - 2;
            b = static_cast<uint8_t>(v);
        }
        break;
    }
    case Content::Text: {
        // White paper with short dark strokes.
        std::uniform_int_distribution<size_t> gap(1, 40), stroke(1, 6);
        std::fill(row.begin(), row.end(), uint8_t{0xFF});
        for (size_t i = gap(rng); i < n; i += gap(rng)) {
            const size_t m = std::min(n - i, stroke(rng));
            // Stroke bytes are at most 0x1F, so they never join the 0xFF runs around them.
            for (size_t k = 0; k < m; ++k)
                row[i + k] = static_cast<uint8_t>(byte(rng) & 0x1F);
            i += m;
        }
        break;
    }
    }
    return row;
}

constexpr Content kAllContent[] = {Content::Noise, Content::TwoValues, Content::Runs, Content::Flat,
                                   Content::Pairs, Content::Gradient,  Content::Text};

// Walks a packed row's packets; false when a header the encoder never
// produces (127, 128, 129, 255) appears or the packets overrun.
bool headersAreEncoderHeaders(const Bytes& packed)
{
    size_t i = 0;
    while (i < packed.size()) {
        const uint8_t h = packed[i];
        // Encoder literals of 1 to 127 bytes have headers 0 to 126, and runs of 3 to 127 bytes
        // have headers 254 down to 130. These four values lie outside both ranges.
        if (h == 127 || h == 128 || h == 129 || h == 255)
            return false;
        i += h < 128 ? size_t{h} + 2 : 2;
    }
    // A last packet that is cut short carries i past the end, so only packets that end exactly
    // with the row pass.
    return i == packed.size();
}

void checkRow(const Bytes& row, const std::string& what)
{
    const size_t n = row.size();
    const Bytes packed = pack(row);
    const Bytes reference = referencePack(row);
    // A failed assertion returns from this function only; the calling loops go on with their next
    // row.
    ASSERT_EQ(packed, reference) << what;
    // The worst case is a row with no runs, which costs one header for every 127 bytes begun: 128
    // bytes pack to at most 130, and an empty row to 0.
    ASSERT_LE(packed.size(), n + (n + 126) / 127) << what;
    if (n >= 1) {
        ASSERT_LE(packed.size(), 2 * n) << what;
    }
    ASSERT_TRUE(headersAreEncoderHeaders(packed)) << what;
    // Decodes back, consuming exactly the packed length.
    Bytes exact(packed);
    Bytes out(n, 0xCC);
    psd::unpackRow(exact.data(), exact.size(), out.data(), n, 1);
    ASSERT_EQ(out, row) << what;
    Bytes again(n, 0x33);
    // The consumed length is checked through the reference, which returns how many packed bytes it
    // took.
    ASSERT_EQ(referenceUnpack(packed.data(), packed.size(), again.data(), n, 1), packed.size()) << what;
    ASSERT_EQ(again, row) << what;
}

TEST(PackBitsRandomised, EncoderMatchesTheRulesAndRoundTrips)
{
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        for (Content kind : kAllContent) {
            // Every length up to 1000 crosses the 127-byte packet limit several times, with the
            // row ending at each offset around it.
            for (size_t n = 0; n <= 1000; ++n)
                checkRow(makeRow(kind, n, rng), "seed " + std::to_string(seed) + " kind " +
                                                    std::to_string(static_cast<int>(kind)) + " n " + std::to_string(n));
        }
    }
}

TEST(PackBitsRandomised, LongRows)
{
    std::mt19937 rng(20261222);
    for (Content kind : kAllContent) {
        // A row of 32511 bytes without runs packs to 32511 + 256 = 32767, the largest value of a
        // signed 16-bit count.
        for (size_t n : {size_t{4093}, size_t{30000}, size_t{32511}, size_t{65536}, size_t{100003}})
            checkRow(makeRow(kind, n, rng), "kind " + std::to_string(static_cast<int>(kind)) + " n " + std::to_string(n));
    }
}

TEST(PackBitsRandomised, RowsSplicedFromEveryContentKind)
{
    // Boundaries between kinds fall at every offset of the fast scans.
    for (uint32_t seed = 100; seed < 400; ++seed) {
        std::mt19937 rng(seed);
        Bytes row;
        // Two to seven parts, and a part may be empty.
        const size_t parts = 2 + rng() % 6;
        for (size_t p = 0; p < parts; ++p) {
            const Bytes part = makeRow(kAllContent[rng() % std::size(kAllContent)], rng() % 300, rng);
            row.insert(row.end(), part.begin(), part.end());
        }
        checkRow(row, "seed " + std::to_string(seed));
    }
}

TEST(PackBitsRandomised, DecoderMatchesTheRulesOnAnyBytes)
{
    // Arbitrary packed bytes (valid, cut or garbage), any count and stride,
    // into a buffer of stale bytes with guards after the last place.
    for (uint32_t seed = 1; seed <= 4000; ++seed) {
        std::mt19937 rng(seed);
        Bytes packed;
        // A quarter of the seeds give garbage, a quarter a cut row and half a whole one.
        switch (seed % 4) {
        case 0:  // garbage
            packed = makeRow(Content::Noise, rng() % 600, rng);
            break;
        case 1:  // a valid row, cut anywhere
            packed = pack(makeRow(kAllContent[rng() % std::size(kAllContent)], rng() % 900, rng));
            // The new length can be anything from 0 to the full size, so a cut may fall inside a
            // packet, between packets or nowhere.
            packed.resize(packed.empty() ? 0 : rng() % (packed.size() + 1));
            break;
        default:  // a valid row, whole
            packed = pack(makeRow(kAllContent[rng() % std::size(kAllContent)], rng() % 900, rng));
            break;
        }
        // Chosen without regard to the packed row, so the packets may end before the row is full
        // or run past it.
        const size_t count = rng() % 1000;
        // The stride goes by seed % 3 and the kind of packed bytes by seed % 4, so every kind
        // meets wider strides.
        const size_t stride = seed % 3 == 0 ? 1 + rng() % 4 : 1;
        // The last place is at (count - 1) * stride: 3 places at stride 4 span 9 bytes. Count 0 is
        // taken apart because count - 1 would wrap.
        const size_t span = count == 0 ? 0 : (count - 1) * stride + 1;
        Bytes stale = makeRow(Content::Noise, span + 16, rng);
        Bytes fast(stale), plain(stale);
        // An exact copy of the packed bytes, so that an over-read is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[packed.size() + 1]);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!packed.empty())
            std::memcpy(exact.get(), packed.data(), packed.size());
        psd::unpackRow(exact.get(), packed.size(), fast.data(), count, stride);
        referenceUnpack(packed.data(), packed.size(), plain.data(), count, stride);
        ASSERT_EQ(fast, plain) << "seed " << seed << " count " << count << " stride " << stride;
    }
}

}  // namespace
