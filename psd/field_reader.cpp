/*
 * Serves big-endian values from a window of the source held in buffer_. The fixed-size getters and
 * small bytes() calls go through ensure(), which checks the limit and refills the window, then
 * advance position_. Two bounds apply: limit_, moved by narrow() and restoreLimit(), decides what
 * a caller may read, while regionEnd_ decides how far a fetch may go. Throughout, position_ <=
 * limit_ <= regionEnd_ holds and the position never moves back.
 */
#include "psd/field_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace psd {

FieldReader::FieldReader(ByteSource& source, Region region)
    : source_(source), regionEnd_(region.offset), limit_(region.offset), position_(region.offset)
{
    // A region outside the source leaves both bounds at its offset, so nothing remains to be read.
    if (source.contains(region.offset, region.length))
        regionEnd_ = limit_ = region.offset + region.length;
    else
        result_ = Result::Read;
}

bool FieldReader::ensure(size_t count)
{
    if (failed())
        return false;
    if (count > limit_ - position_) {
        fail(Result::Read);
        return false;
    }
    if (position_ >= bufferStart_ && position_ - bufferStart_ + count <= bufferLength_)
        return true;
    // Fetch as much as the buffer holds from the position on, but nothing
    // past the region's end.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kFieldReaderBuffer, regionEnd_ - position_));
    // The new window starts at the position, so a field cut by the old window's end is fetched
    // again whole: 4 bytes wanted at 4094 of a window 0..4095 start a new one at 4094.
    bufferStart_ = position_;
    // Emptied first, so a failed read leaves no bytes counted as valid.
    bufferLength_ = 0;
    if (const Result result = source_.read(position_, std::span<uint8_t>(buffer_, length)); result != Result::Ok) {
        fail(result);
        return false;
    }
    bufferLength_ = length;
    return true;
}

uint8_t FieldReader::u8()
{
    if (!ensure(1))
        return 0;
    const uint8_t v = *at();
    position_ += 1;
    return v;
}

uint16_t FieldReader::u16()
{
    if (!ensure(2))
        return 0;
    const uint8_t* p = at();
    position_ += 2;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t FieldReader::u32()
{
    if (!ensure(4))
        return 0;
    const uint8_t* p = at();
    position_ += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t FieldReader::u64()
{
    const uint64_t high = u32();
    const uint64_t low = u32();
    // Either half may fail, and a lone high half must not be returned.
    return failed() ? 0 : (high << 32) | low;
}

double FieldReader::f64()
{
    return std::bit_cast<double>(u64());
}

void FieldReader::bytes(std::span<uint8_t> out)
{
    if (out.empty())
        return;
    if (out.size() <= kFieldReaderBuffer) {
        if (ensure(out.size())) {
            std::memcpy(out.data(), at(), out.size());
            position_ += out.size();
            return;
        }
    } else if (!failed() && out.size() <= limit_ - position_) {
        // Larger than the buffer: straight into the caller's bytes.
        if (const Result result = source_.read(position_, out); result != Result::Ok)
            fail(result);
        else
            position_ += out.size();
        if (!failed())
            return;
    } else {
        fail(Result::Read);
    }
    // Reached on failure only, so the caller gets zeros even where a large read stopped partway.
    std::memset(out.data(), 0, out.size());
}

void FieldReader::key(char (&out)[4])
{
    uint8_t raw[4] = {};
    bytes(raw);
    std::memcpy(out, raw, 4);
}

void FieldReader::skip(uint64_t count)
{
    if (failed())
        return;
    if (count > limit_ - position_) {
        fail(Result::Read);
        return;
    }
    position_ += count;
}

Region FieldReader::take(uint64_t count)
{
    const Region region{position_, count};
    skip(count);
    return failed() ? Region{} : region;
}

void FieldReader::seekTo(uint64_t offset)
{
    if (failed())
        return;
    if (offset < position_ || offset > limit_) {
        fail(Result::Read);
        return;
    }
    position_ = offset;
}

uint64_t FieldReader::narrow(uint64_t count)
{
    const uint64_t previous = limit_;
    if (failed())
        return previous;
    if (count > limit_ - position_) {
        fail(Result::Read);
        return previous;
    }
    limit_ = position_ + count;
    return previous;
}

// With position 100 and limit 500, narrow(40) sets the limit to 140 and returns 500; after 10
// bytes are read, restoreLimit(500) puts the limit back and moves the position from 110 to 140.
void FieldReader::restoreLimit(uint64_t previous)
{
    const uint64_t end = limit_;
    limit_ = std::min(std::max(previous, end), regionEnd_);
    if (!failed())
        position_ = std::max(position_, end);
}

}  // namespace psd
