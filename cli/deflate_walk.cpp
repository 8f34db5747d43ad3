#include "cli/deflate_walk.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace cli {
namespace {

[[noreturn]] void unsound()
{
    throw std::runtime_error("the deflate stream is not sound");
}

// Bits of the stream, lowest first within each byte, as deflate packs them,
// held in a 64-bit buffer refilled eight bytes at a time. Past the end of
// the stream zero bytes are read; a walk that uses them has overrun.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes)
        : begin_(bytes.data()), next_(bytes.data()), end_(bytes.data() + bytes.size())
    {
    }

    // At least 56 bits in the buffer.
    void refill()
    {
        if (end_ - next_ >= 8 && std::endian::native == std::endian::little) {
            // The bits above the count are the stream's next bits already,
            // so the word may overlap them.
            uint64_t word;
            std::memcpy(&word, next_, 8);
            bits_ |= word << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            uint64_t byte = 0;
            if (next_ < end_)
                byte = *next_++;
            else
                ++padding_;
            bits_ |= byte << count_;
            count_ += 8;
        }
    }
    uint64_t bits() const { return bits_; }
    // `n` bits (at most those in the buffer) are used.
    void consume(unsigned n)
    {
        bits_ >>= n;
        count_ -= n;
    }
    uint32_t take(unsigned n)
    {
        if (count_ < n)
            refill();
        const auto value = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
        consume(n);
        return value;
    }
    void alignToByte() { consume(count_ & 7); }
    // Passes over `n` whole bytes (at a byte boundary).
    void skipBytes(uint64_t n)
    {
        const uint64_t held = count_ / 8;
        if (n <= held) {
            consume(static_cast<unsigned>(n * 8));
            return;
        }
        n -= held;
        bits_ = 0;
        count_ = 0;
        const auto left = static_cast<uint64_t>(end_ - next_);
        if (n > left) {
            padding_ += n - left;
            next_ = end_;
        } else {
            next_ += n;
        }
    }
    uint64_t position() const { return (static_cast<uint64_t>(next_ - begin_) + padding_) * 8 - count_; }
    bool overran() const { return padding_ * 8 > count_; }

private:
    const uint8_t* begin_;
    const uint8_t* next_;
    const uint8_t* end_;
    uint64_t bits_ = 0;
    unsigned count_ = 0;
    uint64_t padding_ = 0;  // zero bytes read past the end
};

// A canonical Huffman code: codes of up to kTableBits bits are looked up in
// one step; longer ones, rare by construction, are decoded bit by bit from
// the counts of each length.
constexpr unsigned kTableBits = 12;
constexpr int kMaxBits = 15;

struct Code {
    uint16_t table[1u << kTableBits];  // symbol << 4 | length; 0 for a longer code or none
    uint16_t count[kMaxBits + 1];      // codes of each length
    uint16_t symbol[288];              // symbols in code order
    // For the literal/length code: where the bits begin with literal codes,
    // kLiterals | the length of all the whole literal codes they hold (a
    // walk needs no literal's value, only where the run ends); elsewhere
    // the table's entry.
    uint16_t run[1u << kTableBits];
};

constexpr uint16_t kLiterals = 0x8000;

uint32_t reversed(uint32_t code, int bits)
{
    uint32_t out = 0;
    for (int i = 0; i < bits; ++i, code >>= 1)
        out = (out << 1) | (code & 1);
    return out;
}

// The code of `n` symbols with these lengths (with `runs`, the runs of
// literals too); false for lengths that claim more codes than there are (an
// incomplete code is allowed: its missing codes are refused when met).
bool build(Code& code, const uint8_t* lengths, int n, bool runs = false)
{
    std::memset(code.table, 0, sizeof code.table);
    std::memset(code.count, 0, sizeof code.count);
    for (int s = 0; s < n; ++s)
        ++code.count[lengths[s]];
    int left = 1;
    for (int length = 1; length <= kMaxBits; ++length) {
        left = (left << 1) - code.count[length];
        if (left < 0)
            return false;
    }
    uint16_t offset[kMaxBits + 2] = {};
    for (int length = 1; length <= kMaxBits; ++length)
        offset[length + 1] = static_cast<uint16_t>(offset[length] + code.count[length]);
    for (int s = 0; s < n; ++s)
        if (lengths[s] != 0)
            code.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    uint32_t next = 0;
    int k = 0;
    for (int length = 1; length <= kMaxBits; ++length) {
        for (int j = 0; j < code.count[length]; ++j, ++k, ++next) {
            if (length > static_cast<int>(kTableBits))
                continue;
            const auto entry = static_cast<uint16_t>(code.symbol[k] << 4 | length);
            for (uint32_t i = reversed(next, length); i < (1u << kTableBits); i += 1u << length)
                code.table[i] = entry;
        }
        next <<= 1;
    }
    for (uint32_t i = 0; runs && i < (1u << kTableBits); ++i) {
        unsigned used = 0;
        for (;;) {
            // The bits above kTableBits - used are not known here: a code
            // counts only when it fits below them.
            const uint16_t entry = code.table[i >> used];
            const unsigned length = entry & 15;
            if (length == 0 || (entry >> 4) >= 256 || used + length > kTableBits)
                break;
            used += length;
        }
        code.run[i] = used == 0 ? code.table[i] : static_cast<uint16_t>(kLiterals | used);
    }
    return true;
}

// The symbol of the code at the low end of `bits` (15 bits at least) and
// the code's length, as symbol << 4 | length; codes longer than the table
// are decoded bit by bit.
uint32_t decodeLong(const Code& code, uint64_t bits)
{
    int value = 0, first = 0, index = 0;
    for (int length = 1; length <= kMaxBits; ++length, bits >>= 1) {
        value |= static_cast<int>(bits & 1);
        const int count = code.count[length];
        if (value - count < first)
            return static_cast<uint32_t>(code.symbol[index + (value - first)]) << 4 | static_cast<uint32_t>(length);
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    unsound();
}

inline int decode(const Code& code, BitReader& in)
{
    uint32_t entry = code.table[in.bits() & ((1u << kTableBits) - 1)];
    if ((entry & 15) == 0) [[unlikely]]
        entry = decodeLong(code, in.bits());
    in.consume(entry & 15);
    return static_cast<int>(entry >> 4);
}

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct Codes {
    Code literals;
    Code distances;
};

const Codes& fixedCodes()
{
    static const Codes codes = [] {
        Codes fixed;
        uint8_t lengths[288];
        for (int s = 0; s < 288; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        build(fixed.literals, lengths, 288, true);
        for (int s = 0; s < 30; ++s)
            lengths[s] = 5;
        build(fixed.distances, lengths, 30);
        return fixed;
    }();
    return codes;
}

void readCodes(BitReader& in, Codes& codes)
{
    const int literals = static_cast<int>(in.take(5)) + 257;
    const int distances = static_cast<int>(in.take(5)) + 1;
    const int lengthCodes = static_cast<int>(in.take(4)) + 4;
    if (literals > 286 || distances > 30)
        unsound();
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t lengths[286 + 30] = {};
    for (int i = 0; i < lengthCodes; ++i)
        lengths[kOrder[i]] = static_cast<uint8_t>(in.take(3));
    Code& lengthCode = codes.distances;  // free until the distances are read
    if (!build(lengthCode, lengths, 19))
        unsound();
    const int total = literals + distances;
    for (int i = 0; i < total;) {
        in.refill();
        const int symbol = decode(lengthCode, in);
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        int times = 0;
        if (symbol == 16) {
            if (i == 0)
                unsound();
            repeated = lengths[i - 1];
            times = 3 + static_cast<int>(in.take(2));
        } else if (symbol == 17) {
            times = 3 + static_cast<int>(in.take(3));
        } else {
            times = 11 + static_cast<int>(in.take(7));
        }
        if (times > total - i || in.overran())
            unsound();
        std::memset(lengths + i, repeated, static_cast<size_t>(times));
        i += times;
    }
    if (lengths[256] == 0 || !build(codes.literals, lengths, literals, true) ||
        !build(codes.distances, lengths + literals, distances))
        unsound();
}

// Steps over a block's codes up to its end-of-block code. A refill gives
// 56 bits: three runs of literal codes of at most 12 bits, or a code of at
// most 15 bits, or a length code, its extra bits, a distance code and its
// extra bits (15 + 5 + 15 + 13).
void stepOver(BitReader& reader, const Codes& codes)
{
    constexpr uint32_t kMask = (1u << kTableBits) - 1;
    const Code& literals = codes.literals;
    BitReader in = reader;  // in registers while the codes are walked
    for (;;) {
        if (in.overran())
            unsound();
        in.refill();
        uint32_t entry = literals.run[in.bits() & kMask];
        if (entry & kLiterals) {
            in.consume(entry & 15);
            entry = literals.run[in.bits() & kMask];
            if (entry & kLiterals) {
                in.consume(entry & 15);
                entry = literals.run[in.bits() & kMask];
                if (entry & kLiterals) {
                    in.consume(entry & 15);
                    continue;
                }
            }
            in.refill();
        }
        if ((entry & 15) == 0) [[unlikely]]
            entry = decodeLong(literals, in.bits());
        in.consume(entry & 15);
        const uint32_t symbol = entry >> 4;
        if (symbol < 256)
            continue;
        if (symbol == 256) {
            reader = in;
            return;
        }
        if (symbol > 285)
            unsound();
        in.consume(kLengthExtra[symbol - 257]);
        const int distance = decode(codes.distances, in);
        if (distance >= 30)
            unsound();
        in.consume(kDistanceExtra[distance]);
    }
}

}  // namespace

DeflateEnds walkDeflateStream(std::span<const uint8_t> stream)
{
    BitReader in(stream);
    Codes dynamic;
    for (;;) {
        const uint64_t start = in.position();
        const uint32_t head = in.take(3);
        switch (head >> 1) {
        case 0: {
            in.alignToByte();
            const uint32_t length = in.take(16);
            if (length != (~in.take(16) & 0xFFFFu))
                unsound();
            in.skipBytes(length);
            break;
        }
        case 1:
            stepOver(in, fixedCodes());
            break;
        case 2:
            readCodes(in, dynamic);
            stepOver(in, dynamic);
            break;
        default:
            unsound();
        }
        if (in.overran())
            unsound();
        if (head & 1)
            return DeflateEnds{start, in.position()};
    }
}

}  // namespace cli
