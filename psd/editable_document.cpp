/*
 * Holds a PSD or PSB document as pieces, each either a stretch of the source file or bytes kept in
 * memory, so that an edit replaces just the parts it touches and saving copies the rest byte for
 * byte. Opening parses the file, then walks its sections and layer records a second time to learn
 * where the parts lie. Edits change decoded fields and pieces together and note what must be
 * rebuilt. Saving settles the format version first, writes everything up to the layer section,
 * then adds a merged image: a supplied, stored, placeholder or caller-rendered one. Lengths not
 * known beforehand are written as zero and rewritten later, so the sink must allow earlier bytes
 * to be changed.
 */
#include "psd/editable_document.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "psd/blend_keys.h"
#include "psd/field_buffer.h"
#include "psd/field_reader.h"
#include "psd/layer_name.h"
#include "psd/limits.h"
#include "psd/mac_roman.h"
#include "psd/psd_layout.h"
#include "psd/record_layout.h"
#include "psd/try_result.h"

namespace psd {

namespace {

// Largest buffer writePiece uses, 1 MiB, so that copying a huge stretch does not need memory for
// all of it.
constexpr size_t kCopyChunk = 1 << 20;
constexpr uint16_t kVersionInfoResourceId = 1057;
constexpr uint16_t kIccProfileResourceId = 1039;

// Compares exactly four bytes and looks for no terminator, so b must point at four readable bytes
// or more.
bool sameKey(const char (&a)[4], const char* b)
{
    return std::memcmp(a, b, 4) == 0;
}

// Needs to >= from: the difference is unsigned and would wrap to a huge length otherwise.
Region between(uint64_t from, uint64_t to)
{
    return Region{from, to - from};
}

// The blocks of the image-resource section, each from its signature to the
// end of its pad, so that they tile the section.
int32_t readResourceBlocks(ByteSource& source, Region section, std::vector<uint16_t>* ids,
                           std::vector<Region>* blocks)
{
    FieldReader in(source, section);
    while (in.remaining() > 0) {
        const uint64_t start = in.position();
        ResourceEntry entry;
        PSD_TRY(readResourceBlock(in, &entry));
        // Both lists grow in step, so the same index names a resource's id and its stretch; open
        // pairs them that way.
        ids->push_back(entry.id);
        blocks->push_back(between(start, in.position()));
    }
    return in.result();
}

// A layer record's parts, as they lie in the file.
struct RecordParts {
    // The whole record, extra data included: what writeRecord copies in one go when nothing in the
    // layer changed.
    Region record;
    // The tail is what remains of the extra data after the last tagged block; it is kept so that a
    // rebuilt record loses no bytes.
    Region mask, ranges, name, tail;
    std::vector<std::pair<TaggedBlock, Region>> tags;  // the block, and its whole stretch
    // The byte between the flags and the length of the extra data, kept so that a rebuilt record
    // can store the same value again.
    uint8_t filler = 0;
};

// Walks one record for positions rather than values. The reader must stand at the start of a
// record, and on success it is left at the start of the next, so open can call this once per layer
// in file order.
int32_t readRecordParts(FieldReader& in, uint16_t version, RecordParts* parts)
{
    const uint64_t start = in.position();
    Rect rect;
    uint16_t channels = 0;
    readRecordBounds(in, &rect, &channels);
    // The entries are read just to get past them; open takes ids and data stretches from the
    // parsed record instead.
    for (uint16_t c = 0; c < channels; ++c) {
        int16_t id = 0;
        uint64_t length = 0;
        readChannelEntry(in, version, &id, &length);
    }
    in.skip(11);  // signature, key, opacity, clipping, flags
    parts->filler = in.u8();
    const uint32_t extraLength = in.u32();
    const uint64_t extraStart = in.position();
    // Narrowing makes remaining() count this record's extra data alone, so the loop over tagged
    // blocks stops at its end and not in the next record. The old limit is kept for restoreLimit
    // below.
    const uint64_t outer = in.narrow(extraLength);
    if (in.failed())
        return in.result();
    const uint64_t extraEnd = extraStart + extraLength;
    // Without extra data not even the length fields of mask, ranges and name exist, so each part
    // becomes an empty region that copies as nothing.
    if (extraLength == 0) {
        parts->mask = parts->ranges = parts->name = Region{extraStart, 0};
    } else {
        // Marks where the current part starts. The decoded mask, ranges and name are dropped;
        // reading them serves to find where each part ends.
        uint64_t at = in.position();
        LayerMask mask;
        readMaskData(in, &mask);
        parts->mask = between(at, in.position());
        at = in.position();
        BlendingRanges ranges;
        readBlendingRanges(in, &ranges);
        parts->ranges = between(at, in.position());
        at = in.position();
        PascalName name;
        readPascalName(in, &name);
        parts->name = between(at, in.position());
        // Fewer bytes than a block head cannot hold another block, so they fall to the tail.
        while (in.remaining() >= kTaggedHeadBytes) {
            at = in.position();
            TaggedBlock block;
            readTaggedHead(in, version, &block);
            // In a layer record the pad is counted in the block's length, so nothing beyond the
            // data is skipped; open passes 4 for the section's own blocks, whose pad is not
            // counted.
            skipTaggedData(in, block, 1);
            if (in.failed())
                return in.result();
            parts->tags.emplace_back(block, between(at, in.position()));
        }
    }
    // A failed reader gets an empty tail instead of one measured from its position; the failure
    // itself is returned at the end.
    parts->tail = between(in.failed() ? extraEnd : in.position(), extraEnd);
    in.restoreLimit(outer);
    parts->record = between(start, in.position());
    return in.result();
}

// Most significant byte first: 768 is 0x00000300 and gives 0, 0, 3, 0.
std::vector<uint8_t> bigEndian32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// The signature of a tagged block written anew: "8B64" on the blocks whose
// length is 8 bytes wide in a PSB file, as Photoshop writes them.
const char (&taggedSignature(const char (&key)[4], uint16_t version))[4]
{
    // Static because the function returns a reference to the array, which must outlive the call.
    static constexpr char kWide[4] = {'8', 'B', '6', '4'};
    return hasWideTaggedLength(key, version) ? kWide : kResourceSignature;
}

// A tagged block of a layer record written anew: the data padded with zeros
// to a multiple of 4, the pad counted in the length.
std::vector<uint8_t> recordTag(const char (&key)[4], std::vector<uint8_t> data, uint16_t version)
{
    // Five bytes of data grow to eight, and the length written below says 8, not 5.
    while (data.size() % 4 != 0)
        data.push_back(0);
    FieldBuffer out;
    out.key(taggedSignature(key, version));
    out.key(key);
    out.length(data.size(), hasWideTaggedLength(key, version));
    out.bytes(data);
    return std::vector<uint8_t>(out.view().begin(), out.view().end());
}

std::vector<uint8_t> resourceBlock(uint16_t id, std::span<const uint8_t> data)
{
    FieldBuffer out;
    // The head gets the size without the pad, while the block returned includes it, so that new
    // blocks tile the section just as stored ones do.
    writeResourceHead(out, id, static_cast<uint32_t>(data.size()));
    out.bytes(data);
    out.zeros(resourcePad(data.size()));
    return std::vector<uint8_t>(out.view().begin(), out.view().end());
}

// Twelve bytes: the section type, a signature and the blend key, four bytes each. Both halves of a
// group carry such a block under "lsct".
std::vector<uint8_t> sectionDividerData(int32_t type, const char (&blendKey)[4])
{
    FieldBuffer out;
    out.i32(type);
    out.key(kResourceSignature);
    out.key(blendKey);
    return std::vector<uint8_t>(out.view().begin(), out.view().end());
}

// The version-information resource: whether the merged image holds the
// layers' appearance, and who wrote the file.
std::vector<uint8_t> versionInfo(bool realMergedData)
{
    FieldBuffer out;
    out.u32(1);
    out.u8(realMergedData ? 1 : 0);
    // The same name goes in twice, as a character count and then 16-bit units. Its array has 10
    // chars with the terminator, so the count is 9 and each string takes 4 + 18 bytes.
    for (int name = 0; name < 2; ++name) {
        static constexpr char kWriter[] = "psdfilter";
        out.u32(sizeof kWriter - 1);
        for (const char c : std::string_view(kWriter))
            out.u16(static_cast<uint16_t>(c));
    }
    out.u32(1);
    return std::vector<uint8_t>(out.view().begin(), out.view().end());
}

// An empty channel: raw, its compression word alone.
EditableChannel emptyChannel(int16_t id)
{
    // The null pixels pointer marks the channel as stored, so its two bytes are copied as they are
    // and its length entry in the record becomes 2.
    return EditableChannel{id, Piece::holding({0, 0}), nullptr};
}

}  // namespace

// ---- Reading ----------------------------------------------------------------

int32_t EditableDocument::open(ByteSource& source, EditableDocument* out)
{
    // Everything is gathered in locals and moved to *out as the last step, so a failed open leaves
    // the caller's document as it was.
    Document parsed;
    PSD_TRY(parseDocument(source, ParseOptions{}, &parsed));
    try {
        EditableDocument document;
        // Kept as a bare pointer and read again by writePiece while saving, so the source must
        // outlive the document's saves.
        document.source_ = &source;
        document.header_ = parsed.header;
        document.headerPiece_ = Piece::of(Region{0, kHeaderBytes});
        document.headerChanged_ = false;
        // Starts right after the header, so the section's own length field is part of the piece
        // and needs no separate writing.
        document.colourModeData_ = Piece::of(between(kHeaderBytes, parsed.colourModeData.end()));
        std::vector<uint16_t> ids;
        std::vector<Region> blocks;
        PSD_TRY(readResourceBlocks(source, parsed.resources, &ids, &blocks));
        for (size_t i = 0; i < ids.size(); ++i)
            document.resources_.push_back(Resource{ids[i], Piece::of(blocks[i])});
        document.layerSection_ = parsed.layerSection;
        document.layersFromTaggedBlock_ = parsed.layersFromTaggedBlock;
        document.storedCount_ = parsed.storedLayerCount;
        document.mergedTransparency_ = parsed.mergedHasTransparency();
        // The stretch begins two bytes before the data to take in the compression word, and runs
        // to the end of the source so that bytes after the image are kept too.
        if (parsed.merged.present)
            document.merged_ = Piece::of(between(parsed.merged.data.offset - 2, source.size()));

        const uint16_t version = parsed.header.version;
        const bool wide = hasWideLengths(version);
        if (parsed.layerSection.length > 0) {
            // The section: the layer information, the global mask, the tagged
            // blocks after it, then whatever is left.
            FieldReader in(source, parsed.layerSection);
            const uint64_t infoAt = in.position();
            // The length field is 8 bytes wide in a PSB file and 4 in a PSD file. The piece starts
            // at infoAt, before that field, so copying it brings the length along.
            const uint64_t infoLength = in.length(wide);
            in.skip(infoLength);
            document.layerInfo_ = Piece::of(between(infoAt, in.position()));
            // When the layers lie in a tagged block, the plain layer information before it is kept
            // apart, to be written back unchanged while the block is rebuilt.
            if (document.layersFromTaggedBlock_)
                document.plainInfo_ = document.layerInfo_;
            // A length field needs four bytes; a shorter rest is no global mask and ends up in the
            // section's tail.
            if (in.remaining() >= 4) {
                const uint64_t maskAt = in.position();
                in.skip(in.u32());
                document.globalMask_ = Piece::of(between(maskAt, in.position()));
            }
            while (in.remaining() >= kTaggedHeadBytes) {
                const uint64_t at = in.position();
                TaggedBlock block;
                readTaggedHead(in, version, &block);
                skipTaggedData(in, block, 4);
                if (in.failed())
                    return in.result();
                EditableTag tag;
                std::memcpy(tag.key, block.key, 4);
                tag.whole = Piece::of(between(at, in.position()));
                // The layers' block is recognised by where its data starts, not by its key, so it
                // is the very block the parser took the layers from. SIZE_MAX means none has been
                // found yet.
                if (document.layersFromTaggedBlock_ && document.layerBlockTag_ == SIZE_MAX &&
                    block.data.offset == parsed.layerInfo.offset) {
                    // The list's size before the push is the index this block is about to get;
                    // writeLayerSection uses it to put the rebuilt block back in the same place.
                    document.layerBlockTag_ = document.documentTags_.size();
                    std::memcpy(document.layerBlockKey_, block.key, 4);
                    // The signature is read from the file so that a rebuilt block carries the one
                    // it had.
                    PSD_TRY(source.read(at, std::span(reinterpret_cast<uint8_t*>(document.layerBlockSignature_), 4)));
                }
                document.documentTags_.push_back(std::move(tag));
            }
            PSD_TRY(in.result());
            document.sectionTail_ = Piece::of(between(in.position(), parsed.layerSection.end()));
        }

        // The records, read again for where their parts lie.
        if (!parsed.layers.empty()) {
            // The stored count is read and dropped; the loop follows the parsed layers, which must
            // be in file order for each record's parts to land on the right layer.
            FieldReader in(source, parsed.layerInfo);
            (void)in.i16();
            uint64_t channelEnd = 0;
            for (const LayerRecord& record : parsed.layers) {
                RecordParts parts;
                PSD_TRY(readRecordParts(in, version, &parts));
                EditableLayer layer;
                layer.fields = record;
                const std::span<const char> name = parsed.displayName(record);
                // A Unicode name is taken over as it is. An older name is converted from Mac Roman
                // into a buffer of the largest size it could need, which is then cut to the length
                // written.
                if (record.hasUnicodeName) {
                    layer.name.assign(name.begin(), name.end());
                } else {
                    std::string utf8(macRomanUtf8Capacity(name.size()), '\0');
                    utf8.resize(macRomanToUtf8(reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                               utf8.data()));
                    layer.name = std::move(utf8);
                }
                // Each channel starts as a stored piece with no new pixels, which tells the writer
                // to copy its data without unpacking it.
                for (const ChannelEntry& channel : parsed.channelsOf(record)) {
                    layer.channels.push_back(EditableChannel{channel.id, Piece::of(channel.data), nullptr});
                    channelEnd = std::max(channelEnd, channel.data.end());
                }
                for (const auto& [block, whole] : parts.tags) {
                    EditableTag tag;
                    std::memcpy(tag.key, block.key, 4);
                    tag.whole = Piece::of(whole);
                    // The label is the first two bytes, high byte first: 0x00 0x03 gives 3. A
                    // block too short for it leaves the layer's label at its default.
                    if (sameKey(block.key, "lclr") && block.data.length >= 2) {
                        uint8_t label[2] = {};
                        PSD_TRY(source.read(block.data.offset, label));
                        layer.colourLabel = static_cast<uint16_t>((label[0] << 8) | label[1]);
                    }
                    layer.tags.push_back(std::move(tag));
                }
                layer.record = Piece::of(parts.record);
                layer.maskData = Piece::of(parts.mask);
                layer.blendingRanges = Piece::of(parts.ranges);
                layer.pascalName = Piece::of(parts.name);
                // The raw name bytes are kept beside the converted name, because a full rebuild
                // writes the short name from these bytes and not from UTF-8.
                const std::span<const char> pascal = parsed.pascalName(record);
                layer.pascalBytes.assign(pascal.begin(), pascal.end());
                layer.tail = Piece::of(parts.tail);
                layer.filler = parts.filler;
                document.layers_.push_back(std::move(layer));
            }
            PSD_TRY(in.result());
            // The reader's position covers the case where no layer has any channel: channelEnd is
            // then 0, and the data ends where the records do.
            const uint64_t dataEnd = std::max(channelEnd, in.position());
            document.layerInfoTail_ = Piece::of(between(dataEnd, parsed.layerInfo.end()));
            // Counts from the layer count to the end of the channel data. writeLayerInfoBody
            // compares its own size with this to decide whether the stored tail still fits.
            document.storedInfoBody_ = dataEnd - parsed.layerInfo.offset;
        }
        // The nesting found at opening is remembered so that checkLayers lets a deeply nested file
        // be saved again at that depth. Whether the groups are balanced is not judged here but at
        // saving.
        bool balanced = true;
        document.openedDepth_ = document.groupDepth(&balanced);
        *out = std::move(document);
        return FLT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
}

// Starts a document with no source, so its pieces must be held in memory. The mode and depth pair
// is checked first: RGB and grayscale take 8, 16 or 32 bits, CMYK just 8 or 16, bitmap 1, and
// indexed 8 with a full palette.
int32_t EditableDocument::create(const NewDocument& settings, EditableDocument* out)
{
    switch (settings.mode) {
    case kModeRgb:
    case kModeGrayscale:
    case kModeCmyk:
        if (settings.depth != 8 && settings.depth != 16 && (settings.depth != 32 || settings.mode == kModeCmyk))
            return FLT_ERR_UNSUPPORTED;
        break;
    case kModeBitmap:
        if (settings.depth != 1)
            return FLT_ERR_UNSUPPORTED;
        break;
    case kModeIndexed:
        // 768 bytes are 256 colours of three components.
        if (settings.depth != 8 || settings.palette.size() != 768)
            return FLT_ERR_UNSUPPORTED;
        break;
    default:
        return FLT_ERR_UNSUPPORTED;
    }
    if (settings.width == 0 || settings.height == 0 || settings.width > kMaxSideVersion2 ||
        settings.height > kMaxSideVersion2)
        return FLT_ERR_FORMAT;
    try {
        EditableDocument document;
        document.isNew_ = true;
        document.layersTouched_ = true;
        Header& h = document.header_;
        // The smaller format is preferred; chooseVersion may still move to version 2 at saving
        // when the data could grow too large.
        h.version = (settings.width > kMaxSideVersion1 || settings.height > kMaxSideVersion1) ? 2 : 1;
        h.width = settings.width;
        h.height = settings.height;
        h.depth = settings.depth;
        h.mode = settings.mode;
        h.channels = static_cast<uint16_t>(colourChannelsOf(settings.mode));
        if (settings.mode == kModeIndexed) {
            // The section is its own length followed by the palette. Other modes store a length of
            // zero and nothing more.
            std::vector<uint8_t> data = bigEndian32(768);
            data.insert(data.end(), settings.palette.begin(), settings.palette.end());
            document.colourModeData_ = Piece::holding(std::move(data));
        } else {
            document.colourModeData_ = Piece::holding({0, 0, 0, 0});
        }
        // Layers of 16 and 32 bits go into a tagged block of their own. The plain layer
        // information is then written empty, and writeLayerSection adds the block after the other
        // tags.
        if (h.depth == 16 || h.depth == 32) {
            document.layersFromTaggedBlock_ = true;
            std::memcpy(document.layerBlockKey_, h.depth == 16 ? "Lr16" : "Lr32", 4);
        }

        FieldBuffer resolution;
        // The resolution is stored as 16.16 fixed point: 72 becomes 72 * 65536 = 4718592, and the
        // 0.5 rounds to nearest. The clamp keeps the result within 32 bits, as 30000 * 65536 is
        // below 2^32.
        const double ppi = std::clamp(settings.resolution, 1.0, 30000.0);
        const auto fixed = static_cast<uint32_t>(ppi * 65536.0 + 0.5);
        writeResolutionFields(resolution, ResolutionFields{fixed, kUnitPixelsPerInch, 1, fixed, kUnitPixelsPerInch, 1});
        document.setResource(kResolutionResourceId,
                             std::vector<uint8_t>(resolution.view().begin(), resolution.view().end()));
        if (!settings.iccProfile.empty())
            document.setResource(kIccProfileResourceId, settings.iccProfile);
        *out = std::move(document);
        return FLT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
}

int EditableDocument::colourChannels() const
{
    return colourChannelsOf(header_.mode);
}

// Bitmap and indexed documents take no layers here; insertLayer and insertGroup refuse them on
// this answer.
bool EditableDocument::holdsLayers() const
{
    return header_.mode == kModeRgb || header_.mode == kModeGrayscale || header_.mode == kModeCmyk;
}

// ---- Edits of one layer -----------------------------------------------------

void EditableDocument::replaceTag(EditableLayer& layer, const char (&key)[4], std::vector<uint8_t> data)
{
    // Callers pass the bare data; the head and the pad are added here. This swaps the block and
    // does no more, so each caller also calls markChanged or sets the change flags itself.
    std::vector<uint8_t> whole = recordTag(key, std::move(data), header_.version);
    // The first block with this key is replaced where it stands, which keeps the order of the
    // others; when there is none, a new one goes to the end.
    for (EditableTag& tag : layer.tags)
        if (std::memcmp(tag.key, key, 4) == 0) {
            tag.whole = Piece::holding(std::move(whole));
            return;
        }
    EditableTag tag;
    std::memcpy(tag.key, key, 4);
    tag.whole = Piece::holding(std::move(whole));
    layer.tags.push_back(std::move(tag));
}

// The index must be that of an existing layer, as in the other edits of one layer. The name is
// checked before anything is touched, then kept in three forms that must agree: UTF-8 in memory,
// the short Pascal string and the Unicode block.
int32_t EditableDocument::rename(size_t index, std::string_view utf8)
{
    if (!isStorableName(utf8))
        return FLT_ERR_UNSUPPORTED;
    EditableLayer& layer = layers_[index];
    layer.name.assign(utf8);
    // Tells writeRecord that the name piece is already freshly built, so even a full rebuild
    // copies it instead of building it again.
    layer.nameChanged = true;
    const std::vector<uint8_t> pascal = pascalNameOf(utf8);
    FieldBuffer name;
    writePascalName(name, pascal);
    layer.pascalName = Piece::holding(std::vector<uint8_t>(name.view().begin(), name.view().end()));
    layer.pascalBytes = pascal;
    replaceTag(layer, {'l', 'u', 'n', 'i'}, unicodeNameBlock(utf8));
    markChanged(index);
    return FLT_SUCCESS;
}

void EditableDocument::setVisible(size_t index, bool visible)
{
    LayerRecord& fields = layers_[index].fields;
    // The bit is set for a hidden layer, so showing the layer clears it; the other flags stay.
    fields.flags = static_cast<uint8_t>(visible ? (fields.flags & ~0x02) : (fields.flags | 0x02));
    markChanged(index);
}

void EditableDocument::setOpacity(size_t index, uint8_t opacity)
{
    layers_[index].fields.opacity = opacity;
    markChanged(index);
}

void EditableDocument::setFillOpacity(size_t index, uint8_t opacity)
{
    EditableLayer& layer = layers_[index];
    layer.fields.fillOpacity = opacity;
    // The block holds the opacity in its first byte and three zero bytes after it.
    replaceTag(layer, {'i', 'O', 'p', 'a'}, {opacity, 0, 0, 0});
    markChanged(index);
}

int32_t EditableDocument::setBlendKey(size_t index, const char (&key)[4])
{
    EditableLayer& layer = layers_[index];
    const bool isGroup = layer.fields.sectionType == kSectionOpenFolder ||
                         layer.fields.sectionType == kSectionClosedFolder;
    // Pass-through is meaningful just for a group, so any other layer refuses it.
    if (!isBlendKey(key) || (sameKey(key, "pass") && !isGroup))
        return FLT_ERR_UNSUPPORTED;
    if (isGroup) {
        // A group keeps its mode in its divider setting; the record's own
        // key says normal for pass-through, as Photoshop writes it.
        std::memcpy(layer.fields.sectionBlendKey, key, 4);
        replaceTag(layer, {'l', 's', 'c', 't'}, sectionDividerData(layer.fields.sectionType, key));
        std::memcpy(layer.fields.blendKey, sameKey(key, "pass") ? "norm" : key, 4);
    } else {
        std::memcpy(layer.fields.blendKey, key, 4);
    }
    markChanged(index);
    return FLT_SUCCESS;
}

void EditableDocument::setClipping(size_t index, bool clipped)
{
    layers_[index].fields.clipping = clipped ? 1 : 0;
    markChanged(index);
}

// Moves rectangles alone. Channel data holds no coordinates, so stored pixels stay valid and are
// still copied without unpacking.
void EditableDocument::moveBy(size_t index, int32_t dx, int32_t dy)
{
    EditableLayer& layer = layers_[index];
    auto shift = [&](Rect& r) {
        r.left += dx, r.right += dx;
        r.top += dy, r.bottom += dy;
    };
    // An empty rectangle, as on a group record, has no pixels to place and is left where it is.
    if (!layer.fields.rect.empty())
        shift(layer.fields.rect);
    if (layer.fields.mask.present) {
        shift(layer.fields.mask.rect);
        if (layer.fields.mask.hasRealMask)
            shift(layer.fields.mask.realRect);
        // Without this writeRecord would copy the stored mask data, with the old rectangle in it.
        layer.maskChanged = true;
    }
    markChanged(index);
}

void EditableDocument::setLayerId(size_t index, uint32_t id)
{
    EditableLayer& layer = layers_[index];
    layer.fields.layerId = id;
    layer.fields.hasLayerId = true;
    replaceTag(layer, {'l', 'y', 'i', 'd'}, bigEndian32(id));
    markChanged(index);
}

void EditableDocument::setColourLabel(size_t index, uint16_t label)
{
    EditableLayer& layer = layers_[index];
    layer.colourLabel = label;
    // Eight bytes with the label in the first two, high byte first, which is where open reads it
    // from.
    replaceTag(layer, {'l', 'c', 'l', 'r'},
               {static_cast<uint8_t>(label >> 8), static_cast<uint8_t>(label), 0, 0, 0, 0, 0, 0});
    markChanged(index);
}

namespace {

// Null rows do not fit even an empty rectangle: an empty layer still needs rows of zero width and
// height. Negative sides count as zero here, and the callers refuse them beforehand.
bool rowsFit(const SampleRows* rows, const Rect& rect, uint16_t depth)
{
    const int64_t width = std::max<int64_t>(rect.width(), 0);
    const int64_t height = std::max<int64_t>(rect.height(), 0);
    return rows != nullptr && rows->width() == width && rows->height() == height && rows->depth() == depth;
}

}  // namespace

// Takes the colour channels in order, optionally followed by transparency, so an RGB layer gets
// three or four. All checks come before the first change, so a refused call leaves the layer
// untouched.
int32_t EditableDocument::replacePixels(size_t index, Rect rect,
                                        std::vector<std::shared_ptr<const SampleRows>> channels)
{
    const size_t colour = static_cast<size_t>(colourChannels());
    if (channels.size() != colour && channels.size() != colour + 1)
        return FLT_ERR_UNSUPPORTED;
    if (rect.width() < 0 || rect.height() < 0)
        return FLT_ERR_UNSUPPORTED;
    for (const auto& rows : channels)
        if (!rowsFit(rows.get(), rect, header_.depth))
            return FLT_ERR_UNSUPPORTED;
    EditableLayer& layer = layers_[index];
    std::vector<EditableChannel> kept;
    // The user masks stay; the colour and transparency channels go.
    for (EditableChannel& channel : layer.channels)
        if (channel.id < -1)
            kept.push_back(std::move(channel));
    // Transparency goes first, then the colours, then the masks kept: an RGB layer with a mask
    // ends up as -1, 0, 1, 2, -2. The new channels have an empty stored piece and non-null pixels,
    // which makes writeRecord rebuild the record and the data be packed anew.
    std::vector<EditableChannel> fresh;
    if (channels.size() > colour)
        fresh.push_back(EditableChannel{-1, {}, channels[colour]});
    for (size_t c = 0; c < colour; ++c)
        fresh.push_back(EditableChannel{static_cast<int16_t>(c), {}, channels[c]});
    fresh.insert(fresh.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    layer.channels = std::move(fresh);
    layer.fields.rect = rect;
    markChanged(index);
    return FLT_SUCCESS;
}

int32_t EditableDocument::setMask(size_t index, Rect rect, uint8_t defaultColour,
                                  std::shared_ptr<const SampleRows> rows)
{
    if (rect.width() < 0 || rect.height() < 0 || (defaultColour != 0 && defaultColour != 255))
        return FLT_ERR_UNSUPPORTED;
    if (!rowsFit(rows.get(), rect, header_.depth))
        return FLT_ERR_UNSUPPORTED;
    EditableLayer& layer = layers_[index];
    // All mask channels go, not just -2, because the mask fields are reset below and then describe
    // a single mask.
    std::erase_if(layer.channels, [](const EditableChannel& channel) { return channel.id < -1; });
    layer.channels.push_back(EditableChannel{-2, {}, std::move(rows)});
    LayerMask& mask = layer.fields.mask;
    // Starting from a blank mask drops whatever the old one carried, such as a real mask's
    // rectangle, which would no longer have a channel to go with it.
    mask = LayerMask{};
    mask.present = true;
    mask.rect = rect;
    mask.defaultColour = defaultColour;
    layer.maskChanged = true;
    markChanged(index);
    return FLT_SUCCESS;
}

// The data comes without head or pad; replaceTag adds both.
int32_t EditableDocument::setLayerTag(size_t index, const char (&key)[4], std::vector<uint8_t> data)
{
    replaceTag(layers_[index], key, std::move(data));
    markChanged(index);
    return FLT_SUCCESS;
}

// ---- Edits of the layer list ------------------------------------------------

int32_t EditableDocument::insertLayer(size_t index, std::string_view name, Rect rect,
                                      std::vector<std::shared_ptr<const SampleRows>> channels)
{
    if (!holdsLayers())
        return FLT_ERR_UNSUPPORTED;
    // An index equal to the size is allowed and puts the layer on top, as the list runs from the
    // bottom layer up.
    if (index > layers_.size())
        return FLT_ERR_UNSUPPORTED;
    if (layers_.size() >= kMaxWrittenLayers)
        return FLT_ERR_UNSUPPORTED;
    if (!isStorableName(name))
        return FLT_ERR_UNSUPPORTED;
    EditableLayer layer;
    std::memcpy(layer.fields.blendKey, "norm", 4);
    layer.fields.flags = 0x08;  // bit 4 is meaningful (and clear)
    // Four zero bytes are a length field of zero: empty mask data, and below it empty blending
    // ranges.
    layer.maskData = Piece::holding({0, 0, 0, 0});
    layer.blendingRanges = Piece::holding({0, 0, 0, 0});
    layer.recordChanged = layer.maskChanged = true;
    // The layer enters the list before its pixels and name are set, because those edits work by
    // index.
    layers_.insert(layers_.begin() + static_cast<ptrdiff_t>(index), std::move(layer));
    layersTouched_ = true;
    const int32_t result = replacePixels(index, rect, std::move(channels));
    if (result != FLT_SUCCESS) {
        // Refused pixels take the layer out again, so the list is as long as before.
        layers_.erase(layers_.begin() + static_cast<ptrdiff_t>(index));
        return result;
    }
    PSD_TRY(rename(index, name));
    return FLT_SUCCESS;
}

int32_t EditableDocument::insertGroup(size_t index, std::string_view name, bool open, const char (&blendKey)[4],
                                      size_t* groupIndex)
{
    // A group takes two records, so room for both is needed.
    if (!holdsLayers() || index > layers_.size() || layers_.size() + 2 > kMaxWrittenLayers)
        return FLT_ERR_UNSUPPORTED;
    if (!isStorableName(name) || !isBlendKey(blendKey))
        return FLT_ERR_UNSUPPORTED;
    // Builds one of the group's two records and inserts it at the given index; renaming comes
    // after the insertion because it looks the layer up there.
    auto make = [&](int32_t type, std::string_view title) {
        EditableLayer layer;
        std::memcpy(layer.fields.blendKey, "norm", 4);
        layer.fields.flags = 0x08;
        layer.fields.sectionType = type;
        layer.fields.kind = type == kSectionDivider ? LayerKind::GroupEnd : LayerKind::GroupStart;
        layer.maskData = Piece::holding({0, 0, 0, 0});
        layer.blendingRanges = Piece::holding({0, 0, 0, 0});
        layer.recordChanged = layer.maskChanged = true;
        // A group record has no pixels but still lists transparency and each colour channel, with
        // empty data.
        layer.channels.push_back(emptyChannel(-1));
        for (int c = 0; c < colourChannels(); ++c)
            layer.channels.push_back(emptyChannel(static_cast<int16_t>(c)));
        layers_.insert(layers_.begin() + static_cast<ptrdiff_t>(index), std::move(layer));
        (void)rename(index, title);
    };
    // The record first, then its divider under it at the same index.
    make(open ? kSectionOpenFolder : kSectionClosedFolder, name);
    // The second insertion at the same index pushes the first record up. For index 4 the divider
    // ends at 4 and the group record at 5, which is the index handed back.
    make(kSectionDivider, "</Layer group>");
    const char norm[4] = {'n', 'o', 'r', 'm'};
    replaceTag(layers_[index], {'l', 's', 'c', 't'}, sectionDividerData(kSectionDivider, norm));
    // Taken after both insertions, since inserting into the vector would invalidate an earlier
    // reference.
    EditableLayer& group = layers_[index + 1];
    replaceTag(group, {'l', 's', 'c', 't'}, sectionDividerData(group.fields.sectionType, blendKey));
    std::memcpy(group.fields.sectionBlendKey, blendKey, 4);
    std::memcpy(group.fields.blendKey, sameKey(blendKey, "pass") ? "norm" : blendKey, 4);
    layersTouched_ = true;
    *groupIndex = index + 1;
    return FLT_SUCCESS;
}

// Gives the lowest index that belongs to a layer: for a group its divider, for anything else the
// layer itself. With divider, layer, divider, folder, folder at 0 to 4, the walk down from 4 meets
// an inner folder at 3, pairs it with the divider at 2, and returns 0.
size_t EditableDocument::firstOfGroup(size_t index) const
{
    const int32_t type = layers_[index].fields.sectionType;
    if (type != kSectionOpenFolder && type != kSectionClosedFolder)
        return index;
    // Down to the divider that pairs with this record.
    size_t depth = 0;
    // Testing before decrementing visits index - 1 down to 0 without the unsigned counter
    // wrapping.
    for (size_t i = index; i-- > 0;) {
        const int32_t t = layers_[i].fields.sectionType;
        if (t == kSectionOpenFolder || t == kSectionClosedFolder)
            ++depth;
        else if (t == kSectionDivider) {
            if (depth == 0)
                return i;
            --depth;
        }
    }
    // A group record with no divider of its own is treated as a single layer.
    return index;
}

// The place just above the divider, where the group's lowest member lies or a new one would go.
size_t EditableDocument::groupStart(size_t group) const
{
    return firstOfGroup(group) + 1;
}

void EditableDocument::remove(size_t index)
{
    // Removing a group takes its divider and all its members with it, from first up to and
    // including index.
    const size_t first = firstOfGroup(index);
    layers_.erase(layers_.begin() + static_cast<ptrdiff_t>(first), layers_.begin() + static_cast<ptrdiff_t>(index) + 1);
    layersTouched_ = true;
}

void EditableDocument::move(size_t from, size_t to)
{
    // The range from the divider to the group record moves as one, so groups stay whole.
    const size_t first = firstOfGroup(from);
    std::vector<EditableLayer> moving(std::make_move_iterator(layers_.begin() + static_cast<ptrdiff_t>(first)),
                                      std::make_move_iterator(layers_.begin() + static_cast<ptrdiff_t>(from) + 1));
    layers_.erase(layers_.begin() + static_cast<ptrdiff_t>(first), layers_.begin() + static_cast<ptrdiff_t>(from) + 1);
    // The target counts in the list without the moved layers. Moving index 0 to 2 in A B C D first
    // leaves B C D, then gives B C A D. A target past the end means the top.
    to = std::min(to, layers_.size());
    layers_.insert(layers_.begin() + static_cast<ptrdiff_t>(to), std::make_move_iterator(moving.begin()),
                   std::make_move_iterator(moving.end()));
    layersTouched_ = true;
}

// Runs from the bottom up, so a divider opens a group and a folder record closes it. Two dividers
// followed by two folders give a depth of 2. A folder without a divider, or a divider left open,
// reports the list as unbalanced.
uint32_t EditableDocument::groupDepth(bool* balanced) const
{
    uint32_t depth = 0, deepest = 0;
    bool sound = true;
    for (const EditableLayer& layer : layers_) {
        const int32_t type = layer.fields.sectionType;
        if (type == kSectionDivider) {
            deepest = std::max(deepest, ++depth);
        } else if (type == kSectionOpenFolder || type == kSectionClosedFolder) {
            if (depth == 0)
                sound = false;
            else
                --depth;
        }
    }
    *balanced = sound && depth == 0;
    return deepest;
}

// ---- Document parts ---------------------------------------------------------

void EditableDocument::setResource(uint16_t id, std::vector<uint8_t> data)
{
    Piece whole = Piece::holding(resourceBlock(id, data));
    // A resource with the same id is replaced in place, which keeps the order of the section; a
    // new id goes to the end.
    for (Resource& resource : resources_)
        if (resource.id == id) {
            resource.whole = std::move(whole);
            return;
        }
    resources_.push_back(Resource{id, std::move(whole)});
}

int32_t EditableDocument::setMergedImage(std::vector<std::shared_ptr<const SampleRows>> channels, bool transparency)
{
    const size_t colour = static_cast<size_t>(colourChannels());
    if (channels.size() != colour + (transparency ? 1 : 0))
        return FLT_ERR_UNSUPPORTED;
    // The rectangle lists top, left, bottom, right, so height comes before width. Merged rows must
    // cover the whole canvas.
    const Rect canvas{0, 0, static_cast<int32_t>(header_.height), static_cast<int32_t>(header_.width)};
    for (const auto& rows : channels)
        if (!rowsFit(rows.get(), canvas, header_.depth))
            return FLT_ERR_UNSUPPORTED;
    newMerged_ = std::move(channels);
    // The header's channel count describes the merged image, so it follows the new one,
    // transparency included. The stored header no longer matches and must be written from the
    // fields.
    header_.channels = static_cast<uint16_t>(newMerged_.size());
    setResource(kVersionInfoResourceId, versionInfo(true));
    headerChanged_ = true;
    mergedTransparency_ = transparency;
    return FLT_SUCCESS;
}

bool EditableDocument::layersChanged() const
{
    return isNew_ || layersTouched_;
}

// ---- Saving -----------------------------------------------------------------

uint16_t EditableDocument::compressionFor(const SaveOptions& options) const
{
    // A negative option leaves the choice to the document: PackBits up to 8 bits, ZIP with
    // prediction for deeper samples.
    if (options.compression >= 0)
        return static_cast<uint16_t>(options.compression);
    return header_.depth <= 8 ? kCompressionPackBits : kCompressionZipPrediction;
}

int32_t EditableDocument::writePiece(ByteSink& sink, const Piece& piece) const
{
    if (piece.isHeld)
        return sink.append(piece.held);
    // Tested before the source, so that a new document, which has no source, can still write its
    // empty pieces.
    if (piece.source.length == 0)
        return FLT_SUCCESS;
    if (!source_)
        return FLT_ERR_READ;
    try {
        // The buffer is no larger than the stretch itself. A piece of 2.5 MiB is copied in three
        // steps of 1, 1 and 0.5 MiB.
        std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(piece.source.length, kCopyChunk)));
        for (uint64_t done = 0; done < piece.source.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), piece.source.length - done));
            PSD_TRY(source_->read(piece.source.offset + done, std::span(chunk.data(), n)));
            PSD_TRY(sink.append(std::span(chunk.data(), n)));
            done += n;
        }
        return FLT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
}

namespace {

// The width must be the one the field was appended with, or the bytes after it would be
// overwritten.
int32_t rewriteLength(ByteSink& sink, uint64_t at, uint64_t value, bool wide)
{
    FieldBuffer field;
    field.length(value, wide);
    return sink.rewrite(at, field.view());
}

int32_t appendLength(ByteSink& sink, uint64_t value, bool wide)
{
    FieldBuffer field;
    field.length(value, wide);
    return sink.append(field.view());
}

}  // namespace

// Writes one record, copied whole or rebuilt, and adds one entry to lengthFields for each channel:
// the place in the sink of a length to fill in later, or UINT64_MAX for a stored channel whose
// length is already known.
int32_t EditableDocument::writeRecord(ByteSink& sink, const EditableLayer& layer, const SaveOptions& options,
                                      std::vector<uint64_t>* lengthFields) const
{
    const uint16_t version = version_;
    bool channelsStored = true;
    for (const EditableChannel& channel : layer.channels)
        channelsStored &= channel.pixels == nullptr;
    // Copying is possible just when the layer has a stored record, no edits and no new pixels, and
    // the version is the same, since a channel's length field is 4 bytes wide in version 1 and 8
    // in version 2.
    const bool rebuild = options.rebuildEveryRecord || layer.recordChanged || !channelsStored ||
                         layer.record.size() == 0 || version != header_.version;
    if (!rebuild) {
        // Entries are added even for a copied record, because writeLayerInfoBody takes one per
        // channel and would otherwise patch the wrong place.
        lengthFields->insert(lengthFields->end(), layer.channels.size(), UINT64_MAX);
        return writePiece(sink, layer.record);
    }
    const bool rebuildMask = layer.maskChanged || options.rebuildEveryRecord;
    const bool rebuildRanges = options.rebuildEveryRecord;
    const bool rebuildName = options.rebuildEveryRecord && !layer.nameChanged;
    FieldBuffer out;
    writeRecordBounds(out, layer.fields.rect, static_cast<uint16_t>(layer.channels.size()));
    // The offsets within out count from the record's start, so adding this gives places in the
    // sink. For a version 1 record at 1000, the bounds take 18 bytes and the id 2, so the first
    // length lies at 1020.
    const uint64_t recordAt = sink.size();
    for (const EditableChannel& channel : layer.channels) {
        // For new pixels the stored piece is empty, so a zero is written here and filled in once
        // the channel is packed.
        const uint64_t at = writeChannelEntry(out, version, channel.id, channel.stored.size());
        lengthFields->push_back(channel.pixels ? recordAt + at : UINT64_MAX);
    }
    // The parts of the extra data: those that changed are written from the
    // fields, the others copied.
    FieldBuffer parts;
    // This buffer serves for its size alone: the length of the extra data stands before the data,
    // so it must be known first.
    if (rebuildMask)
        writeMaskData(parts, layer.fields.mask);
    if (rebuildRanges)
        writeBlendingRanges(parts, layer.fields.ranges);
    if (rebuildName)
        writePascalName(parts, layer.pascalBytes);
    uint64_t extra = parts.position() + (rebuildMask ? 0 : layer.maskData.size()) +
                     (rebuildRanges ? 0 : layer.blendingRanges.size()) + (rebuildName ? 0 : layer.pascalName.size()) +
                     layer.tail.size();
    for (const EditableTag& tag : layer.tags)
        extra += tag.whole.size();
    // The length of the extra data is a 4-byte field in both versions.
    if (extra > UINT32_MAX)
        return FLT_ERR_UNSUPPORTED;
    // Remembered because signature and key (8 bytes), opacity, clipping and flags make 11 bytes,
    // after which the filler lies.
    const uint64_t blendAt = out.position();
    writeRecordBlend(out, layer.fields, static_cast<uint32_t>(extra));
    // The byte after the flags, as the record stored it.
    out.patchByte(blendAt + 11, layer.filler);
    PSD_TRY(sink.append(out.view()));
    if (rebuildMask || rebuildRanges || rebuildName) {
        // Mask data, ranges and name stand in that order; those rebuilt are
        // in `parts`, in order too.
        FieldBuffer mask, ranges, name;
        if (rebuildMask)
            writeMaskData(mask, layer.fields.mask);
        if (rebuildRanges)
            writeBlendingRanges(ranges, layer.fields.ranges);
        if (rebuildName)
            writePascalName(name, layer.pascalBytes);
        PSD_TRY(rebuildMask ? sink.append(mask.view()) : writePiece(sink, layer.maskData));
        PSD_TRY(rebuildRanges ? sink.append(ranges.view()) : writePiece(sink, layer.blendingRanges));
        PSD_TRY(rebuildName ? sink.append(name.view()) : writePiece(sink, layer.pascalName));
    } else {
        PSD_TRY(writePiece(sink, layer.maskData));
        PSD_TRY(writePiece(sink, layer.blendingRanges));
        PSD_TRY(writePiece(sink, layer.pascalName));
    }
    for (const EditableTag& tag : layer.tags)
        PSD_TRY(writePiece(sink, tag.whole));
    return writePiece(sink, layer.tail);
}

// Writes the layer count, all records and then all channel data in the same layer and channel
// order. It adds no length field, since the caller's differs: plain layer information has its own,
// a tagged block has one in its head.
int32_t EditableDocument::writeLayerInfoBody(ByteSink& sink, const SaveOptions& options) const
{
    const uint16_t version = version_;
    const bool wide = hasWideLengths(version);
    const uint64_t start = sink.size();
    // A negative count tells readers that the merged image's first extra channel is its
    // transparency, so three layers are stored as -3. checkLayers has bounded the number of layers
    // before this narrowing.
    int16_t count = static_cast<int16_t>(layers_.size());
    if (mergedTransparency_)
        count = static_cast<int16_t>(-count);
    FieldBuffer countField;
    countField.i16(count);
    // Kept for appendRenderedMerged, which may have to change the sign after the layers are
    // written.
    countAt_ = sink.size();
    PSD_TRY(sink.append(countField.view()));
    std::vector<uint64_t> lengthFields;
    for (const EditableLayer& layer : layers_)
        PSD_TRY(writeRecord(sink, layer, options, &lengthFields));
    // Advances once per channel, stored or new, in step with the entries writeRecord added.
    size_t field = 0;
    const uint16_t compression = compressionFor(options);
    for (const EditableLayer& layer : layers_) {
        for (const EditableChannel& channel : layer.channels) {
            const uint64_t at = lengthFields[field++];
            if (!channel.pixels) {
                PSD_TRY(writePiece(sink, channel.stored));
                continue;
            }
            const uint64_t before = sink.size();
            // Chosen per channel: one whose rows are too long for the wanted compression falls
            // back to ZIP without affecting the others.
            uint16_t used = compression;
            if (!compressionFits(used, version, channel.pixels->rowBytes()))
                used = kCompressionZip;
            PSD_TRY(writeLayerChannel(sink, *channel.pixels, used, version));
            PSD_TRY(rewriteLength(sink, at, sink.size() - before, wide));
        }
    }
    // The bytes after the channel data: as stored while the rest keeps its
    // size, else zeros to a multiple of 4.
    const uint64_t body = sink.size() - start;
    if (body == storedInfoBody_ && !isNew_)
        return writePiece(sink, layerInfoTail_);
    // A body of 10 bytes gets 2 zeros; the outer remainder turns a pad of 4 into none when the
    // size is already a multiple.
    const uint8_t zeros[4] = {};
    return sink.append(std::span(zeros, static_cast<size_t>((4 - body % 4) % 4)));
}

int32_t EditableDocument::writeLayerSection(ByteSink& sink, const SaveOptions& options) const
{
    const uint16_t version = version_;
    const bool wide = hasWideLengths(version);
    // Another version rules out plain copying as well, because length fields inside the section
    // change their width.
    const bool changed = layersChanged() || options.rebuildEveryRecord || version != header_.version;
    if (!changed) {
        // As stored: its length field and everything in it.
        PSD_TRY(appendLength(sink, layerSection_.length, wide));
        return writePiece(sink, Piece::of(layerSection_));
    }
    // With no layers, tags or mask to keep, the section is nothing but a zero length.
    if (layers_.empty() && documentTags_.empty() && globalMask_.size() == 0 && (isNew_ || layerSection_.length == 0))
        return appendLength(sink, 0, wide);
    // The total is known at the end, so a zero holds its place. It counts from start, after the
    // field itself.
    const uint64_t lengthAt = sink.size();
    PSD_TRY(appendLength(sink, 0, wide));
    const uint64_t start = sink.size();
    if (!layersFromTaggedBlock_) {
        // No layers were read from the file and none were added, so its layer information is kept
        // as stored.
        if (layers_.empty() && !isNew_ && storedInfoBody_ == 0) {
            PSD_TRY(writePiece(sink, layerInfo_));
        } else if (layers_.empty()) {
            PSD_TRY(appendLength(sink, 0, wide));
        } else {
            const uint64_t infoAt = sink.size();
            PSD_TRY(appendLength(sink, 0, wide));
            PSD_TRY(writeLayerInfoBody(sink, options));
            // The length leaves out its own field, which is 8 bytes wide in version 2 and 4 in
            // version 1.
            PSD_TRY(rewriteLength(sink, infoAt, sink.size() - infoAt - (wide ? 8 : 4), wide));
        }
    } else if (plainInfo_.size() > 0) {
        PSD_TRY(writePiece(sink, plainInfo_));
    } else {
        PSD_TRY(appendLength(sink, 0, wide));
    }
    // The global mask: as stored, or empty in a new file (a file read
    // without one keeps none).
    if (globalMask_.size() > 0)
        PSD_TRY(writePiece(sink, globalMask_));
    else if (isNew_)
        PSD_TRY(appendLength(sink, 0, false));
    auto writeLayerBlock = [&]() -> int32_t {
        // The layers' block: its head, the layer information without a
        // length field of its own, the pad to 4 uncounted.
        FieldBuffer head;
        const bool wideBlock = hasWideTaggedLength(layerBlockKey_, version);
        // A block that was in the file keeps its signature; a new one gets the signature its key
        // and version call for.
        if (layerBlockTag_ != SIZE_MAX)
            head.key(layerBlockSignature_);
        else
            head.key(taggedSignature(layerBlockKey_, version));
        head.key(layerBlockKey_);
        // Found before the length is added to the head: the sink's size plus the 8 bytes of
        // signature and key.
        const uint64_t blockLengthAt = sink.size() + head.position();
        head.length(0, wideBlock);
        PSD_TRY(sink.append(head.view()));
        const uint64_t blockStart = sink.size();
        PSD_TRY(writeLayerInfoBody(sink, options));
        const uint64_t length = sink.size() - blockStart;
        const uint8_t zeros[4] = {};
        PSD_TRY(sink.append(std::span(zeros, static_cast<size_t>((4 - length % 4) % 4))));
        return rewriteLength(sink, blockLengthAt, length, wideBlock);
    };
    bool layerBlockWritten = false;
    for (size_t i = 0; i < documentTags_.size(); ++i) {
        // The rebuilt block takes the old one's place among the tags. When all layers are gone it
        // is left out, and still counts as written so that it is not added below.
        if (i == layerBlockTag_) {
            if (!layers_.empty())
                PSD_TRY(writeLayerBlock());
            layerBlockWritten = true;
        } else {
            PSD_TRY(writePiece(sink, documentTags_[i].whole));
        }
    }
    // A document whose layers belong in a tagged block but which had none yet gets it after the
    // other blocks.
    if (layersFromTaggedBlock_ && !layerBlockWritten && !layers_.empty())
        PSD_TRY(writeLayerBlock());
    PSD_TRY(writePiece(sink, sectionTail_));
    return rewriteLength(sink, lengthAt, sink.size() - start, wide);
}

int32_t EditableDocument::checkLayers() const
{
    if (layers_.size() > kMaxWrittenLayers)
        return FLT_ERR_UNSUPPORTED;
    bool balanced = true;
    const uint32_t depth = groupDepth(&balanced);
    // Groups may nest as deep as the limit for new ones or as deep as the file was when opened,
    // whichever is more.
    if (!balanced || depth > std::max(kMaxNewGroupDepth, openedDepth_))
        return FLT_ERR_UNSUPPORTED;
    return FLT_SUCCESS;
}

uint16_t EditableDocument::chooseVersion() const
{
    // An opened file keeps its version, so its stored pieces can be copied with the field widths
    // they have.
    if (!isNew_)
        return header_.version;
    if (header_.width > kMaxSideVersion1 || header_.height > kMaxSideVersion1)
        return 2;
    // A file that might pass 2 GiB: its samples unpacked, as if nothing
    // compressed them.
    uint64_t samples = uint64_t{header_.width} * header_.height * header_.channels;
    for (const EditableLayer& layer : layers_)
        for (const EditableChannel& channel : layer.channels)
            if (channel.pixels)
                samples += uint64_t{channel.pixels->width()} * channel.pixels->height();
            else
                samples += channel.stored.size();
    // The 64 MiB held back leave room for everything that is not samples. An 8-bit RGB canvas of
    // 20000 by 20000 counts 1.2 billion bytes, and one full layer with transparency adds 1.6
    // billion, which together call for version 2.
    return samples * (header_.depth / 8) > lastFilePosition(1) - (uint64_t{64} << 20) ? 2 : 1;
}

int32_t EditableDocument::saveWithoutMerged(ByteSink& sink, const SaveOptions& options)
{
    PSD_TRY(checkLayers());
    // Cleared for each save: it stays at this value when no layer count is written, and
    // appendRenderedMerged tests for that.
    countAt_ = UINT64_MAX;
    // Has to come before the resources are measured and written. With no merged image supplied,
    // stored or promised, the file must say that the one it gets is a placeholder.
    if (newMerged_.empty() && merged_.size() == 0 && !mergedRendered_)
        setResource(kVersionInfoResourceId, versionInfo(false));
    // Set before any writing, because the layer and merged image writers take their field widths
    // from it.
    version_ = chooseVersion();
    const bool wide = hasWideLengths(version_);
    (void)wide;
    if (headerChanged_ || version_ != header_.version) {
        // A copy gets the new version while header_ keeps the old one, since later steps compare
        // the two to see whether stored parts can be copied.
        Header h = header_;
        h.version = version_;
        FieldBuffer out;
        writeHeaderFields(out, h);
        PSD_TRY(sink.append(out.view()));
    } else {
        PSD_TRY(writePiece(sink, headerPiece_));
    }
    PSD_TRY(writePiece(sink, colourModeData_));
    // The blocks tile the section, pads included, so the sum of their sizes is its length. The
    // field is 4 bytes wide in both versions.
    uint64_t resources = 0;
    for (const Resource& resource : resources_)
        resources += resource.whole.size();
    if (resources > UINT32_MAX)
        return FLT_ERR_UNSUPPORTED;
    PSD_TRY(appendLength(sink, resources, false));
    for (const Resource& resource : resources_)
        PSD_TRY(writePiece(sink, resource.whole));
    PSD_TRY(writeLayerSection(sink, options));
    if (sink.size() > lastFilePosition(version_))
        return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}

int32_t EditableDocument::appendMerged(ByteSink& sink, std::span<const SampleRows* const> channels,
                                       const SaveOptions& options) const
{
    // One compression word covers the whole merged image, so unlike layer channels it is chosen
    // once, judged by the first channel's rows.
    uint16_t compression = compressionFor(options);
    if (!channels.empty() && !compressionFits(compression, version_, channels.front()->rowBytes()))
        compression = kCompressionZip;
    PSD_TRY(writeMergedImage(sink, channels, compression, version_));
    if (sink.size() > lastFilePosition(version_))
        return FLT_ERR_WRITE;
    return FLT_SUCCESS;
}

// Must be called before saveWithoutMerged, which writes the resources; a later call could not
// change what the file already says about its merged image.
void EditableDocument::expectRenderedMerged()
{
    mergedRendered_ = true;
    setResource(kVersionInfoResourceId, versionInfo(true));
}

int32_t EditableDocument::appendRenderedMerged(ByteSink& sink, std::span<const SampleRows* const> channels,
                                               bool transparency, const SaveOptions& options)
{
    // Transparency can be marked just by the sign of the layer count. When this save wrote no
    // count, the transparency channel is left out of the file.
    const bool marked = transparency && countAt_ != UINT64_MAX;
    const size_t colour = static_cast<size_t>(colourChannels());
    if (channels.size() != colour + (transparency ? 1 : 0))
        return FLT_ERR_UNSUPPORTED;
    FieldBuffer field;
    field.u16(static_cast<uint16_t>(colour + (marked ? 1 : 0)));
    // The channel count lies at byte 12 of the header, after the signature (4), the version (2)
    // and the reserved bytes (6).
    PSD_TRY(sink.rewrite(12, field.view()));
    if (countAt_ != UINT64_MAX) {
        const auto count = static_cast<int16_t>(layers_.size());
        FieldBuffer countField;
        // Written either way, so that a sign set earlier from the document's own state is put
        // right for the image rendered now.
        countField.i16(marked ? static_cast<int16_t>(-count) : count);
        PSD_TRY(sink.rewrite(countAt_, countField.view()));
    }
    // Transparency is the last channel, so taking the first ones drops it when it cannot be
    // marked, in line with the count just put in the header.
    return appendMerged(sink, channels.first(colour + (marked ? 1 : 0)), options);
}

// Takes the merged image from the first source that applies: one set by setMergedImage, the stored
// one, or a placeholder.
int32_t EditableDocument::save(ByteSink& sink, const SaveOptions& options)
{
    PSD_TRY(saveWithoutMerged(sink, options));
    if (!newMerged_.empty()) {
        std::vector<const SampleRows*> channels;
        for (const auto& rows : newMerged_)
            channels.push_back(rows.get());
        return appendMerged(sink, channels, options);
    }
    // The stored image can be copied just into the same version, since PackBits row counts are 2
    // bytes wide in version 1 and 4 in version 2.
    if (merged_.size() > 0 && version_ == header_.version) {
        PSD_TRY(writePiece(sink, merged_));
        if (sink.size() > lastFilePosition(version_))
            return FLT_ERR_WRITE;
        return FLT_SUCCESS;
    }
    // No merged image: a white placeholder, which the version information
    // (written before it) says is one.
    static constexpr uint8_t kWhite[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    static constexpr uint8_t kOne[4] = {0x3F, 0x80, 0x00, 0x00};  // 1.0f
    static constexpr uint8_t kNoInk[4] = {};      // a bitmap's clear bit, an indexed image's first entry
    const bool cmyk = header_.mode == kModeCmyk;  // stored inverted: 255 is no ink
    // Picks the bytes that mean white or no ink: 1.0 for 32-bit samples, all ones for the other
    // layered modes, zeros for bitmap and indexed. Four bytes are enough for the widest sample.
    const uint8_t* sample = header_.depth == 32 && !cmyk ? kOne : holdsLayers() ? kWhite : kNoInk;
    const FilledRows white(header_.width, header_.height, header_.depth, std::span(sample, 4));
    // All channels hold the same value, so each entry points at the one set of rows; their number
    // matches the header already written.
    std::vector<const SampleRows*> channels(header_.channels, &white);
    return appendMerged(sink, channels, options);
}

}  // namespace psd
