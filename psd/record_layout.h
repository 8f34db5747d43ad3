// The layout of each record of a Photoshop file, read and written in one
// place: the readers of the file (through FieldReader) and the save path
// (through FieldWriter) share these descriptions, so a field's offset,
// width and order are written down once.
//
// Records: the file header, image-resource blocks and the resolution
// resource, the layer record's parts (bounds, channel table entries, the
// blend block with the extra-data length, the mask data, the blending
// ranges, the Pascal name) and tagged blocks. Versions: 1 (PSD) and 2 (PSB),
// which widens some lengths to 8 bytes. The writers take a FieldWriter (a
// kernel file) or a FieldBuffer (bytes composed in memory).
#pragma once

#include <cstdint>
#include <span>

#include "psd/document.h"
#include "psd/field_buffer.h"
#include "psd/field_reader.h"
#include "psd/field_writer.h"
#include "psd/psd_layout.h"

namespace psd {

// ---- File header (26 bytes) ----------------------------------------------

inline constexpr uint64_t kHeaderBytes = 26;
inline constexpr uint16_t kMaxHeaderChannels = 56;

// Reads the 26 bytes and checks them: signature "8BPS", version 1 or 2,
// 1..56 channels, depth 1, 8, 16 or 32, sides 1..maxSide(version).
// FLT_SUCCESS, FLT_ERR_FORMAT, or the reader's error.
int32_t readHeaderFields(FieldReader& in, Header* header);
template <typename Out>
void writeHeaderFields(Out& out, const Header& header);
// The same 26 bytes as stored, nothing checked (readers that judge the
// fields by rules of their own: the filter's information query).
void readHeaderFieldsAsStored(FieldReader& in, char (&signature)[4], Header* header);
// The checks of readHeaderFields: FLT_SUCCESS or FLT_ERR_FORMAT.
int32_t checkHeaderFields(const char (&signature)[4], const Header& header);

// Lengths that are 4 bytes in version 1 and 8 in version 2: the
// layer-and-mask section's, the layer information's, a channel's data.
constexpr bool hasWideLengths(uint16_t version)
{
    return version == 2;
}

// ---- Image resources -------------------------------------------------------

// The smallest resource block: signature, id, empty name with its pad byte,
// data size.
inline constexpr uint64_t kMinResourceBlock = 12;

// Signatures Photoshop writes on resource blocks.
bool isResourceSignature(const char (&signature)[4]);

// A block: signature, id, Pascal name padded to even, 4-byte data size, the
// data padded to even. Reads one whole block and steps over its data (and
// pad byte, when the section holds it); `entry` gets the id and the data's
// region. A signature not among the known ones is FLT_ERR_READ.
int32_t readResourceBlock(FieldReader& in, ResourceEntry* entry);
// The head of a block (signature, id, the name and its pad, the stored data
// size), the reader left at the data; nothing checked.
void readResourceHead(FieldReader& in, char (&signature)[4], uint16_t* id, uint32_t* size);
// Writes the block's head (signature "8BIM", id, empty name, size); the
// caller writes `size` bytes of data and then resourcePad(size) zeros.
template <typename Out>
void writeResourceHead(Out& out, uint16_t id, uint32_t size);
constexpr uint32_t resourcePad(uint64_t size)
{
    return static_cast<uint32_t>(size & 1);
}
// Bytes of a block written so: its head with the empty name, the data and
// the pad.
constexpr uint64_t resourceBlockBytes(uint32_t size)
{
    return uint64_t{kMinResourceBlock} + size + resourcePad(size);
}

// The resolution resource (1005): two 16.16 fixed-point resolutions, each
// with its unit (1 pixels per inch, 2 pixels per centimetre) and a display
// unit.
inline constexpr uint64_t kResolutionBytes = 16;
struct ResolutionFields {
    uint32_t horizontal = 0;     // 16.16 fixed point
    uint16_t horizontalUnit = 1;
    uint16_t widthUnit = 1;
    uint32_t vertical = 0;
    uint16_t verticalUnit = 1;
    uint16_t heightUnit = 1;
};
void readResolutionFields(FieldReader& in, ResolutionFields* fields);
template <typename Out>
void writeResolutionFields(Out& out, const ResolutionFields& fields);

// ---- Layer records ---------------------------------------------------------

// Top, left, bottom, right (signed), then the channel count: 18 bytes.
inline constexpr uint64_t kRecordBoundsBytes = 18;
void readRecordBounds(FieldReader& in, Rect* rect, uint16_t* channelCount);
template <typename Out>
void writeRecordBounds(Out& out, const Rect& rect, uint16_t channelCount);

// A channel table entry: the id (signed) and the data length, 4 bytes in
// version 1 and 8 in version 2.
constexpr uint64_t channelEntryBytes(uint16_t version)
{
    return hasWideLengths(version) ? 10 : 6;
}
void readChannelEntry(FieldReader& in, uint16_t version, int16_t* id, uint64_t* length);
// Returns the offset of the entry's length field, for a writer that learns
// the length only once the channel's data are written (FieldWriter::patchLength).
template <typename Out>
uint64_t writeChannelEntry(Out& out, uint16_t version, int16_t id, uint64_t length);

// Blend signature "8BIM", blend key, opacity, clipping, flags, filler and
// the extra-data length: 16 bytes.
inline constexpr uint64_t kRecordBlendBytes = 16;
void readRecordBlend(FieldReader& in, LayerRecord* record, uint32_t* extraLength);
template <typename Out>
void writeRecordBlend(Out& out, const LayerRecord& record, uint32_t extraLength);

// The smallest record: bounds without channels and the blend block, its
// extra data empty (as some writers leave it).
inline constexpr uint64_t kMinRecordBytes = kRecordBoundsBytes + kRecordBlendBytes;

// Mask data, with its 4-byte length: nothing (length 0); the rectangle,
// default colour, flags and 2 pad bytes (20); or with the real user mask's
// flags, default colour and rectangle after the flags (36), followed by the
// mask parameters when flags bit 4 is set. Bytes beyond what the length
// says are stepped over; a length that does not cover the fields its flags
// announce is FLT_ERR_READ.
void readMaskData(FieldReader& in, LayerMask* mask);
// The stored length (without its own 4 bytes).
uint32_t maskDataLength(const LayerMask& mask);
// Bytes writeMaskData writes, its length field included.
inline uint64_t maskDataBytes(const LayerMask& mask)
{
    return 4 + uint64_t{maskDataLength(mask)};
}
template <typename Out>
void writeMaskData(Out& out, const LayerMask& mask);

// Blending ranges, with their 4-byte length: 8 bytes (source, destination)
// for the gray channel and each colour channel. Channels past
// kMaxBlendingRanges, and a trailing part of fewer than 8 bytes, are stepped
// over.
void readBlendingRanges(FieldReader& in, BlendingRanges* ranges);
template <typename Out>
void writeBlendingRanges(Out& out, const BlendingRanges& ranges);
// Bytes writeBlendingRanges writes, its length field included.
uint64_t blendingRangesBytes(const BlendingRanges& ranges);

// The layer name: a length byte and that many bytes, the whole padded with
// zeros to a multiple of 4.
struct PascalName {
    uint8_t length = 0;
    uint8_t bytes[255] = {};
};
void readPascalName(FieldReader& in, PascalName* name);
// Writes the first 255 bytes of `name` at most.
template <typename Out>
void writePascalName(Out& out, std::span<const uint8_t> name);
// Bytes writePascalName writes for a name of `length` bytes (at most 255).
constexpr uint64_t pascalNameBytes(uint64_t length)
{
    return (1 + length + 3) / 4 * 4;
}

// ---- Tagged blocks ---------------------------------------------------------

// Signature "8BIM" or "8B64", key, length (8 bytes in version 2 for the keys
// of hasWideTaggedLength: LMsk, Lr16, Lr32, Layr, Mt16, Mt32, Mtrn, Alph,
// FMsk, lnk2, FEid, FXid, PxSD, and lnk3, lnkE, FELS, pths, extd, extn,
// cinf, artd, which later Photoshop versions write so), data. In a layer record the stored length covers
// the data and any pad; after the global mask Photoshop pads each block's
// data to a multiple of 4 without counting the pad.
inline constexpr uint64_t kTaggedHeadBytes = 12;
bool hasWideTaggedLength(const char (&key)[4], uint16_t version);
// Reads the head; the reader then stands at the data, whose region goes to
// `block->data` (inside the reader's limit, else FLT_ERR_READ). A wrong
// signature is FLT_ERR_READ.
void readTaggedHead(FieldReader& in, uint16_t version, TaggedBlock* block);
// Steps over the data of a block whose head was just read, and over the pad
// that aligns it to `padding` bytes (1 or 4; a pad the limit cuts short is
// not required).
void skipTaggedData(FieldReader& in, const TaggedBlock& block, uint32_t padding);

}  // namespace psd
