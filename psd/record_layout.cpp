/*
 * Converts the records of a Photoshop file between stored big-endian bytes and structs. Records
 * with a fixed shape go through one field list, a template that a FieldReader fills from the file
 * and a FieldWriter or FieldBuffer writes out. Mask data, blending ranges, names, resource heads
 * and tagged blocks have separate reading and writing code, so a change to one side has to be
 * matched on the other and in the function that computes the size. Most readers return nothing: an
 * error stays in the FieldReader, and the caller must ask it before relying on the values.
 */
#include "psd/record_layout.h"

#include <algorithm>
#include <cstring>

#include "psd/limits.h"
#include "psd/psd_layout.h"
#include "psd/try_result.h"

namespace psd {

namespace {

// Each description below lists a record's fields in file order once; run
// with a FieldReader it reads them into the record, with a FieldWriter it
// writes them from it.

template <typename Io, typename H, typename Signature>
void headerFields(Io& io, H& h, Signature& signature)
{
    // The signature is passed apart from the record, which has no member for it: reading fills a
    // local array, writing passes a constant. H is deduced as const when writing, so the same body
    // serves both directions. The sizes add up to 4 + 2 + 6 + 2 + 4 + 4 + 2 + 2 = 26 bytes, with
    // the height ahead of the width.
    io.field(signature);
    io.field(h.version);
    io.reserved(6);
    io.field(h.channels);
    io.field(h.height);
    io.field(h.width);
    io.field(h.depth);
    io.field(h.mode);
}

template <typename Io, typename R>
void resolutionFields(Io& io, R& r)
{
    // Both halves have the same shape, value, unit, display unit, so 2 x (4 + 2 + 2) = 16 bytes,
    // which is kResolutionBytes.
    io.field(r.horizontal);
    io.field(r.horizontalUnit);
    io.field(r.widthUnit);
    io.field(r.vertical);
    io.field(r.verticalUnit);
    io.field(r.heightUnit);
}

template <typename Io, typename RectT, typename Count>
void boundsFields(Io& io, RectT& rect, Count& channelCount)
{
    // The order is top, left, bottom, right, not x before y; swapping two lines would still read
    // without an error but transpose the rectangle.
    io.field(rect.top);
    io.field(rect.left);
    io.field(rect.bottom);
    io.field(rect.right);
    io.field(channelCount);
}

template <typename Io, typename Id, typename Length>
void channelEntryFields(Io& io, uint16_t version, Id& id, Length& length)
{
    // The id comes first and the length last; writeChannelEntry depends on that order when it
    // computes where the length stands.
    io.field(id);
    io.lengthField(length, hasWideLengths(version));
}

template <typename Io, typename R, typename Signature, typename Filler, typename Extra>
void blendFields(Io& io, R& record, Signature& signature, Filler& filler, Extra& extraLength)
{
    io.field(signature);
    io.field(record.blendKey);
    io.field(record.opacity);
    io.field(record.clipping);
    io.field(record.flags);
    io.field(filler);
    io.field(extraLength);
}

// The rectangle, default colour and flags that every non-empty mask data
// start with (18 bytes), and the real user mask's part (18 bytes more).
template <typename Io, typename M>
void maskFields(Io& io, M& mask)
{
    io.field(mask.rect.top);
    io.field(mask.rect.left);
    io.field(mask.rect.bottom);
    io.field(mask.rect.right);
    io.field(mask.defaultColour);
    io.field(mask.flags);
}

template <typename Io, typename M>
void realMaskFields(Io& io, M& mask)
{
    // Here the flags and default colour precede the rectangle, and the flags come first, the
    // reverse of the order in maskFields.
    io.field(mask.realFlags);
    io.field(mask.realDefaultColour);
    io.field(mask.realRect.top);
    io.field(mask.realRect.left);
    io.field(mask.realRect.bottom);
    io.field(mask.realRect.right);
}

constexpr uint64_t kMaskBaseBytes = 18;
constexpr uint64_t kMaskShortBytes = 20;
constexpr uint64_t kMaskWithRealBytes = 36;
constexpr uint8_t kMaskFlagParameters = 0x10;

// Which of the four optional mask parameters are stored, from the mask.
uint8_t maskParameterBits(const LayerMask& mask)
{
    // A parameter is stored only when it differs from its neutral value, 255 for a density and 0
    // for a feather. maskDataLength and writeMaskData both take their bits from here, which keeps
    // the announced length and the written bytes in step.
    uint8_t bits = 0;
    if (mask.userDensity != 255)
        bits |= 1;
    if (mask.userFeather != 0)
        bits |= 2;
    if (mask.vectorDensity != 255)
        bits |= 4;
    if (mask.vectorFeather != 0)
        bits |= 8;
    return bits;
}

uint64_t maskParameterBytes(uint8_t bits)
{
    // The leading 1 is the byte of bits itself; a density takes one byte and a feather eight, as a
    // double. For bits 3 (user density and user feather) that is 1 + 1 + 8 = 10.
    return 1 + ((bits & 1) ? 1 : 0) + ((bits & 2) ? 8 : 0) + ((bits & 4) ? 1 : 0) + ((bits & 8) ? 8 : 0);
}

constexpr char kBlendSignature[4] = {'8', 'B', 'I', 'M'};
constexpr char kTaggedSignature64[4] = {'8', 'B', '6', '4'};

}  // namespace

void readHeaderFieldsAsStored(FieldReader& in, char (&signature)[4], Header* header)
{
    headerFields(in, *header, signature);
}

int32_t checkHeaderFields(const char (&signature)[4], const Header& h)
{
    // The version is settled before the sides are judged, so maxSide below is asked only about
    // version 1 or 2.
    if (std::memcmp(signature, kSignature, 4) != 0 || (h.version != 1 && h.version != 2))
        return FLT_ERR_FORMAT;
    if (h.channels < 1 || h.channels > kMaxHeaderChannels)
        return FLT_ERR_FORMAT;
    if (h.depth != 1 && h.depth != 8 && h.depth != 16 && h.depth != 32)
        return FLT_ERR_FORMAT;
    if (h.width < 1 || h.height < 1 || h.width > maxSide(h.version) || h.height > maxSide(h.version))
        return FLT_ERR_FORMAT;
    return FLT_SUCCESS;
}

int32_t readHeaderFields(FieldReader& in, Header* header)
{
    char signature[4] = {};
    // Filled apart from the caller's header, which is assigned only after the checks pass and so
    // keeps its old contents on an error.
    Header h;
    readHeaderFieldsAsStored(in, signature, &h);
    // Asked before the checks, so that a file that ends early gives the reader's error and not
    // FLT_ERR_FORMAT for fields that were never read.
    if (in.failed())
        return in.result();
    PSD_TRY(checkHeaderFields(signature, h));
    *header = h;
    return FLT_SUCCESS;
}

template <typename Out>
void writeHeaderFields(Out& out, const Header& header)
{
    headerFields(out, header, kSignature);
}

bool isResourceSignature(const char (&signature)[4])
{
    // The entries are four characters without a terminating zero, hence memcmp over 4 bytes and no
    // string comparison.
    static constexpr char kKnown[][4] = {{'8', 'B', 'I', 'M'}, {'M', 'e', 'S', 'a'}, {'P', 'H', 'U', 'T'},
                                         {'A', 'g', 'H', 'g'}, {'D', 'C', 'S', 'R'}};
    return std::any_of(std::begin(kKnown), std::end(kKnown),
                       [&](const char (&known)[4]) { return std::memcmp(known, signature, 4) == 0; });
}

void readResourceHead(FieldReader& in, char (&signature)[4], uint16_t* id, uint32_t* size)
{
    in.key(signature);
    *id = in.u16();
    // The length byte and the name take an even number of bytes.
    const uint8_t nameLength = in.u8();
    // The length byte counts towards the even total, so an even name length needs a pad byte and
    // an odd one does not: an empty name skips 1 byte (2 in all), a name of 3 skips 3 (4 in all),
    // a name of 4 skips 5 (6 in all).
    in.skip(nameLength + ((nameLength & 1) ? 0u : 1u));
    *size = in.u32();
}

int32_t readResourceBlock(FieldReader& in, ResourceEntry* entry)
{
    char signature[4] = {};
    uint32_t size = 0;
    readResourceHead(in, signature, &entry->id, &size);
    if (in.failed())
        return in.result();
    if (!isResourceSignature(signature))
        return FLT_ERR_READ;
    entry->data = in.take(size);
    // The last block's pad byte may be missing from the section.
    if (resourcePad(size) && in.remaining() > 0)
        in.skip(1);
    // Also carries a failure of taking the data or skipping the pad; entry may already have been
    // changed by then, so it counts only on FLT_SUCCESS.
    return in.result();
}

template <typename Out>
void writeResourceHead(Out& out, uint16_t id, uint32_t size)
{
    out.key(kResourceSignature);
    out.u16(id);
    // One 16-bit zero stands for both bytes, which makes the head 4 + 2 + 2 + 4 = 12 bytes, the
    // kMinResourceBlock that resourceBlockBytes counts on.
    out.u16(0);  // empty name and its pad byte
    out.u32(size);
}

void readResolutionFields(FieldReader& in, ResolutionFields* fields)
{
    resolutionFields(in, *fields);
}

template <typename Out>
void writeResolutionFields(Out& out, const ResolutionFields& fields)
{
    resolutionFields(out, fields);
}

void readRecordBounds(FieldReader& in, Rect* rect, uint16_t* channelCount)
{
    boundsFields(in, *rect, *channelCount);
}

template <typename Out>
void writeRecordBounds(Out& out, const Rect& rect, uint16_t channelCount)
{
    boundsFields(out, rect, channelCount);
}

void readChannelEntry(FieldReader& in, uint16_t version, int16_t* id, uint64_t* length)
{
    channelEntryFields(in, version, *id, *length);
}

template <typename Out>
uint64_t writeChannelEntry(Out& out, uint16_t version, int16_t id, uint64_t length)
{
    channelEntryFields(out, version, id, length);
    // The length is the entry's last field.
    return out.position() - (hasWideLengths(version) ? 8 : 4);
}

void readRecordBlend(FieldReader& in, LayerRecord* record, uint32_t* extraLength)
{
    // The signature is not checked: writers put other bytes there, and the
    // lengths that follow keep the reader in place regardless.
    char signature[4] = {};
    uint8_t filler = 0;
    // The signature and filler are read only to move past them and are dropped; the caller gets
    // the extra-data length to bound what follows the blend block.
    blendFields(in, *record, signature, filler, *extraLength);
}

template <typename Out>
void writeRecordBlend(Out& out, const LayerRecord& record, uint32_t extraLength)
{
    const uint8_t filler = 0;
    blendFields(out, record, kBlendSignature, filler, extraLength);
}

void readMaskData(FieldReader& in, LayerMask* mask)
{
    *mask = LayerMask{};
    const uint32_t length = in.u32();
    if (in.failed() || length == 0)
        return;
    // Confines the reads below to the stored length, so that a mask whose flags announce more than
    // it holds fails instead of running into the next part of the record. Each later way out has
    // to restore the outer limit.
    const uint64_t outer = in.narrow(length);
    if (length < kMaskBaseBytes) {
        // Too short for a rectangle: no mask anyone can use.
        in.restoreLimit(outer);
        return;
    }
    mask->present = true;
    maskFields(in, *mask);
    if (length >= kMaskWithRealBytes) {
        mask->hasRealMask = true;
        realMaskFields(in, *mask);
    }
    // The flag may be set with no bytes left, as in mask data of exactly 18 bytes; the parameters
    // then keep the values the mask was reset to.
    if ((mask->flags & kMaskFlagParameters) && in.remaining() > 0) {
        const uint8_t bits = in.u8();
        // The parameters follow in the order of their bits with no gaps for absent ones, so these
        // tests must stay in this order and match those in writeMaskData.
        if (bits & 1)
            mask->userDensity = in.u8();
        if (bits & 2)
            mask->userFeather = in.f64();
        if (bits & 4)
            mask->vectorDensity = in.u8();
        if (bits & 8)
            mask->vectorFeather = in.f64();
    }
    in.restoreLimit(outer);
}

uint32_t maskDataLength(const LayerMask& mask)
{
    if (!mask.present)
        return 0;
    uint64_t length = mask.hasRealMask ? kMaskWithRealBytes : kMaskBaseBytes;
    if (mask.flags & kMaskFlagParameters)
        length += maskParameterBytes(maskParameterBits(mask));
    if (length == kMaskBaseBytes)
        length = kMaskShortBytes;
    // Rounds up to a multiple of 4. A user feather alone gives 18 + 1 + 8 = 27, stored as 28; real
    // mask data without parameters stay at 36.
    return static_cast<uint32_t>((length + 3) / 4 * 4);
}

template <typename Out>
void writeMaskData(Out& out, const LayerMask& mask)
{
    const uint32_t length = maskDataLength(mask);
    out.u32(length);
    if (length == 0)
        return;
    // Taken after the length field, which does not count itself.
    const uint64_t start = out.position();
    maskFields(out, mask);
    if (mask.hasRealMask)
        realMaskFields(out, mask);
    if (mask.flags & kMaskFlagParameters) {
        const uint8_t bits = maskParameterBits(mask);
        out.u8(bits);
        if (bits & 1)
            out.u8(mask.userDensity);
        if (bits & 2)
            out.f64(mask.userFeather);
        if (bits & 4)
            out.u8(mask.vectorDensity);
        if (bits & 8)
            out.f64(mask.vectorFeather);
    }
    // Fills up to the announced length: 1 zero for the 27 bytes of a mask with only a user
    // feather, 2 for a bare 18-byte one. The difference is unsigned, so maskDataLength must count
    // at least every byte written above; a field added here has to be added there first.
    out.zeros(length - (out.position() - start));
}

void readBlendingRanges(FieldReader& in, BlendingRanges* ranges)
{
    *ranges = BlendingRanges{};
    const uint32_t length = in.u32();
    const uint64_t outer = in.narrow(length);
    // Stops at the first of two bounds, less than one whole pair left or the arrays full. A length
    // of 20 gives two pairs and leaves 4 bytes unread.
    while (in.remaining() >= 8 && ranges->count < kMaxBlendingRanges) {
        in.bytes(ranges->source[ranges->count]);
        in.bytes(ranges->destination[ranges->count]);
        ++ranges->count;
    }
    in.restoreLimit(outer);
}

template <typename Out>
void writeBlendingRanges(Out& out, const BlendingRanges& ranges)
{
    // Clamped because the count indexes fixed arrays below; blendingRangesBytes clamps the same
    // way, so the size it predicts matches what is written.
    const uint8_t count = std::min<uint8_t>(ranges.count, kMaxBlendingRanges);
    out.u32(uint32_t{count} * 8);
    for (uint8_t i = 0; i < count; ++i) {
        out.bytes(ranges.source[i]);
        out.bytes(ranges.destination[i]);
    }
}

uint64_t blendingRangesBytes(const BlendingRanges& ranges)
{
    return 4 + uint64_t{std::min<uint8_t>(ranges.count, kMaxBlendingRanges)} * 8;
}

void readPascalName(FieldReader& in, PascalName* name)
{
    name->length = in.u8();
    // A length byte reaches at most 255, exactly the size of the array, so no further bound is
    // needed.
    in.bytes(std::span<uint8_t>(name->bytes, name->length));
    // The length byte is part of the padded whole: a name of 5 bytes takes 6 and skips 2, a name
    // of 3 takes 4 and skips none.
    in.skip((4 - (1u + name->length) % 4) % 4);
    // A name cut short becomes an empty one, so that a partly filled array is not taken for a
    // name.
    if (in.failed())
        name->length = 0;
}

template <typename Out>
void writePascalName(Out& out, std::span<const uint8_t> name)
{
    // The count must fit the single length byte; a longer name is cut at 255 bytes without regard
    // to character boundaries.
    const auto length = static_cast<uint8_t>(std::min<size_t>(name.size(), 255));
    out.u8(length);
    out.bytes(name.first(length));
    out.zeros(pascalNameBytes(length) - 1 - length);
}

bool hasWideTaggedLength(const char (&key)[4], uint16_t version)
{
    if (!hasWideLengths(version))
        return false;
    static constexpr char kWide[][4] = {{'L', 'M', 's', 'k'}, {'L', 'r', '1', '6'}, {'L', 'r', '3', '2'},
                                        {'L', 'a', 'y', 'r'}, {'M', 't', '1', '6'}, {'M', 't', '3', '2'},
                                        {'M', 't', 'r', 'n'}, {'A', 'l', 'p', 'h'}, {'F', 'M', 's', 'k'},
                                        {'l', 'n', 'k', '2'}, {'F', 'E', 'i', 'd'}, {'F', 'X', 'i', 'd'},
                                        {'P', 'x', 'S', 'D'},
                                        // Later Photoshop versions write these with 8 bytes too.
                                        {'l', 'n', 'k', '3'}, {'l', 'n', 'k', 'E'}, {'F', 'E', 'L', 'S'},
                                        {'p', 't', 'h', 's'}, {'e', 'x', 't', 'd'}, {'e', 'x', 't', 'n'},
                                        {'c', 'i', 'n', 'f'}, {'a', 'r', 't', 'd'}};
    return std::any_of(std::begin(kWide), std::end(kWide),
                       [&](const char (&wide)[4]) { return std::memcmp(wide, key, 4) == 0; });
}

void readTaggedHead(FieldReader& in, uint16_t version, TaggedBlock* block)
{
    char signature[4] = {};
    in.key(signature);
    in.key(block->key);
    // On this return and the next, block->data is left as the caller passed it, so the reader has
    // to be asked for failure before the block is used.
    if (in.failed())
        return;
    if (std::memcmp(signature, kBlendSignature, 4) != 0 && std::memcmp(signature, kTaggedSignature64, 4) != 0) {
        in.fail(FLT_ERR_READ);
        return;
    }
    // The key has to be read first, since in version 2 it decides whether the length takes 4 or 8
    // bytes; a wrong choice would misplace the data and every block after it.
    const uint64_t length = in.length(hasWideTaggedLength(block->key, version));
    if (length > in.remaining())
        in.fail(FLT_ERR_READ);
    // The region records where the data lie without reading them, so the reader still stands at
    // their first byte.
    block->data = in.failed() ? Region{} : Region{in.position(), length};
}

void skipTaggedData(FieldReader& in, const TaggedBlock& block, uint32_t padding)
{
    if (in.failed())
        return;
    // Seeks to an absolute end, so it works however much of the data the caller has read in
    // between.
    in.seekTo(block.data.end());
    if (padding > 1 && !in.failed()) {
        // The outer remainder turns a full step into none: with padding 4, a length of 10 gives 2
        // and a length of 12 gives 0. The test for padding above 1 also keeps a zero from being
        // used as divisor.
        const uint64_t pad = (padding - block.data.length % padding) % padding;
        in.skip(std::min(pad, in.remaining()));
    }
}

// The writers above, for a kernel file and for bytes composed in memory.
#define PSD_RECORD_WRITERS(Out)                                                          \
    template void writeHeaderFields(Out&, const Header&);                                \
    template void writeResourceHead(Out&, uint16_t, uint32_t);                           \
    template void writeResolutionFields(Out&, const ResolutionFields&);                  \
    template void writeRecordBounds(Out&, const Rect&, uint16_t);                        \
    template uint64_t writeChannelEntry(Out&, uint16_t, int16_t, uint64_t);              \
    template void writeRecordBlend(Out&, const LayerRecord&, uint32_t);                  \
    template void writeMaskData(Out&, const LayerMask&);                                 \
    template void writeBlendingRanges(Out&, const BlendingRanges&);                      \
    template void writePascalName(Out&, std::span<const uint8_t>);
// The writer templates are defined in a source file, so other sources can link only to the
// instantiations made here. A new writer needs a line in the macro, and a new kind of output needs
// a line beside these two.
PSD_RECORD_WRITERS(FieldWriter)
PSD_RECORD_WRITERS(FieldBuffer)
#undef PSD_RECORD_WRITERS

}  // namespace psd
