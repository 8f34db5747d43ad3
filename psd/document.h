// The structure of a Photoshop file (PSD version 1, PSB version 2), parsed
// once from a byte source without decoding any pixel: header, colour-mode
// data, an index of the image resources, the layer records with their
// channel tables, masks, blending ranges, names and tagged blocks, the global
// mask, and where and how the merged image is stored.
//
// Every length and offset read from the file is checked, in 64-bit
// arithmetic, against the bytes the source holds and against the section
// that contains it; a parse that cannot be completed ends in an error code,
// never in a structure that points outside the file. Arrays are kernel
// memory (psd/memory.h), sized only once the file is known to back them.
#pragma once

#include <cstdint>
#include <span>

#include "psd/byte_source.h"
#include "psd/memory.h"
#include "psd/result.h"

namespace psd {

// A stretch of the file.
struct Region {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t end() const { return offset + length; }
};

// Edges as stored; width and height in 64 bits, negative for an inside-out
// rectangle.
struct Rect {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    int64_t width() const { return int64_t{right} - left; }
    int64_t height() const { return int64_t{bottom} - top; }
    bool empty() const { return width() <= 0 || height() <= 0; }
};

struct Header {
    uint16_t version = 0;        // 1 PSD, 2 PSB
    uint16_t channels = 0;       // as stored
    uint32_t height = 0;
    uint32_t width = 0;
    uint16_t depth = 0;          // bits per sample: 1, 8, 16 or 32
    uint16_t mode = 0;           // colour mode (psd_layout.h)
};

// One image resource ("8BIM" and the other signatures Photoshop writes).
struct ResourceEntry {
    uint16_t id = 0;
    Region data;                 // the data, without the pad byte
};

// The ids of a layer's channels that are not colour: colour channels count
// from 0 in the mode's order (red, green, blue; cyan, magenta, ...).
enum ChannelId : int16_t {
    kChannelTransparency = -1,
    kChannelUserMask = -2,
    kChannelRealUserMask = -3,  // the user mask made from vector data, when both are stored
};

// One entry of a layer's channel table.
struct ChannelEntry {
    int16_t id = 0;              // 0.. colour, or a ChannelId
    Region data;                 // the stored length, from the compression word on
};

// One tagged block: signature ("8BIM" or "8B64"), key and data.
struct TaggedBlock {
    char key[4] = {};
    Region data;
};

// A layer's mask data. The user mask (channel -2) covers `rect`; the real
// user mask (channel -3), when present, `realRect`.
struct LayerMask {
    bool present = false;
    Rect rect;
    uint8_t defaultColour = 0;   // 0 or 255: the mask's value outside its rectangle
    uint8_t flags = 0;           // bit 0 position relative to layer, bit 1 disabled, bit 2 invert, bit 3 from vector data
    bool hasRealMask = false;
    Rect realRect;
    uint8_t realFlags = 0;
    uint8_t realDefaultColour = 0;
    // Mask parameters (flags bit 4): densities and feathers, when stored.
    uint8_t userDensity = 255;
    double userFeather = 0;
    uint8_t vectorDensity = 255;
    double vectorFeather = 0;
};

// Blending ranges ("blend if"): for the gray channel and then each colour
// channel, the source and destination ranges, each as black low, black
// high, white low, white high.
struct BlendingRanges {
    uint8_t count = 0;           // channels with ranges, gray included (at most kMaxBlendingRanges)
    uint8_t source[8][4] = {};
    uint8_t destination[8][4] = {};
};
inline constexpr int kMaxBlendingRanges = 8;

enum class LayerKind : uint8_t {
    Pixel,
    GroupStart,   // the record holding a group's properties (section type 1 or 2)
    GroupEnd,     // the bounding divider that closes a group (section type 3)
    Adjustment,
    Fill,         // solid colour, gradient or pattern fill
    Text,
    SmartObject,
    Shape,
};

// Values of the section-divider setting (lsct / lsdk).
enum SectionType : int32_t {
    kSectionNone = -1,           // no divider block
    kSectionOther = 0,
    kSectionOpenFolder = 1,
    kSectionClosedFolder = 2,
    kSectionDivider = 3,
};

struct LayerRecord {
    uint64_t recordOffset = 0;   // where the record starts in the file (its top field)
    Rect rect;
    uint32_t firstChannel = 0;   // into Document::channels
    uint16_t channelCount = 0;
    char blendKey[4] = {};
    uint8_t opacity = 255;
    uint8_t clipping = 0;        // 0 base, 1 clipped to the layer below
    uint8_t flags = 0;           // bit 0 transparency protected, bit 1 hidden, bit 3/4 pixel data irrelevant
    LayerMask mask;
    BlendingRanges ranges;
    uint32_t nameOffset = 0;     // Pascal name bytes in Document::text (not converted)
    uint32_t nameLength = 0;
    uint32_t firstTag = 0;       // into Document::tags
    uint32_t tagCount = 0;

    // Read from the tagged blocks; the defaults stand where a block is absent.
    bool hasUnicodeName = false; // luni
    uint32_t unicodeNameOffset = 0;  // UTF-8 in Document::text
    uint32_t unicodeNameLength = 0;
    int32_t sectionType = kSectionNone;  // lsct, or lsdk inside a smart object
    char sectionBlendKey[4] = {};        // the group's blend key when the divider block gives one
    uint8_t fillOpacity = 255;           // iOpa
    bool hasLayerId = false;
    uint32_t layerId = 0;                // lyid
    uint8_t blendClipped = 1;            // clbl: blend clipped elements as a group
    uint8_t blendInterior = 0;           // infx: blend interior elements
    uint8_t knockout = 0;                // knko
    uint8_t transparencyShapes = 1;      // tsly
    char nameSource[4] = {};             // lnsr
    LayerKind kind = LayerKind::Pixel;
    int32_t parent = -1;                 // index of the enclosing GroupStart record, or -1

    bool visible() const { return (flags & 0x02) == 0; }
    // Bit 4 says the pixels do not make the layer's appearance (shape layers);
    // it is read as psd-tools reads it, without asking bit 3 whether it is valid.
    bool pixelDataIrrelevant() const { return (flags & 0x10) != 0; }
};

// How the merged image is stored.
struct MergedImage {
    bool present = false;        // false when the file ends before the compression word
    uint16_t compression = 0;    // 0 raw, 1 PackBits, 2 ZIP, 3 ZIP with prediction
    Region data;                 // after the compression word, to the end of the file
};

struct GlobalMask {
    bool present = false;
    uint16_t colourSpace = 0;
    uint16_t colour[4] = {};
    uint16_t opacity = 100;
    uint8_t kind = 0;
};

struct Document {
    Header header;
    Region colourModeData;       // after its length field
    Region resources;            // after its length field
    Region layerSection;         // after its length field; length 0 when empty
    Region layerInfo;            // the layer information used: the plain one, or the Lr16 / Lr32 block's data
    bool layersFromTaggedBlock = false;  // the layers came from Lr16 or Lr32
    int16_t storedLayerCount = 0;        // as stored; negative when the first alpha channel of the merged image is its transparency
    bool mergedHasTransparency() const { return storedLayerCount < 0; }

    Array<ResourceEntry> resourceIndex;
    Array<LayerRecord> layers;       // file order: index 0 is the bottom layer
    Array<ChannelEntry> channels;    // every layer's channel table, back to back
    Array<TaggedBlock> tags;         // every layer's tagged blocks, back to back
    Array<TaggedBlock> documentTags; // the tagged blocks after the global mask
    Array<char> text;                // names, Pascal and UTF-8, back to back
    GlobalMask globalMask;
    MergedImage merged;

    // The resource with that id, or null.
    const ResourceEntry* resource(uint16_t id) const;

    // A record's parts in the shared arrays.
    std::span<const ChannelEntry> channelsOf(const LayerRecord& record) const;
    std::span<const TaggedBlock> tagsOf(const LayerRecord& record) const;
    // The Pascal name's bytes as stored.
    std::span<const char> pascalName(const LayerRecord& record) const;
    // The name to show: the Unicode name (UTF-8) where the record has one,
    // else the Pascal name's bytes.
    std::span<const char> displayName(const LayerRecord& record) const;
    // The first of the record's tagged blocks with that key, or null.
    const TaggedBlock* findTag(const LayerRecord& record, const char (&key)[4]) const;
    // The first tagged block after the global mask with that key, or null.
    const TaggedBlock* findDocumentTag(const char (&key)[4]) const;
};

// Limits a parse holds to; see psd/limits.h for the defaults.
struct ParseOptions {
    uint32_t maxLayers = 0;      // 0: the format's own limit
    // false: each channel's data region follows from the stored lengths,
    // record after record, even where it reaches past the layer information
    // (and the file); whoever reads a channel checks its region against the
    // source. For readers that describe layers whose pixel data is damaged.
    bool channelDataInside = true;
};

// Where the sections of a file lie, from the lengths as stored, before
// anything in them is looked at. Readers that need only some of the file
// (the filter's information query and loads) locate what they need with
// it; parseDocument checks what it finds and reads on.
struct SectionMap {
    char signature[4] = {};
    Header header;               // as stored, unchecked
    bool headerRead = false;     // the header and the colour-mode-data length were in the source
    Region colourModeData;       // each after its length field, as long as it says:
    Region resources;            // a region may reach past the end of the source
    Region layerSection;
    uint64_t imageData = 0;      // the merged image's compression word
};

// Reads the header and the three section lengths (the layer section's 8
// bytes wide in version 2). Result::Ok; Result::Read when a length field is
// not in the source, or a section ends beyond any offset; the source's code.
// What was read before a failure stays in `map`.
Result readSectionMap(ByteSource& source, SectionMap* map);

// Where the layer information is and the layer count it stores, found
// without reading any record: the plain layer information at the start of
// the layer-and-mask section, or, when that is empty, the data of the first
// Lr16 or Lr32 block after the global mask (16- and 32-bit files keep their
// layers there). Without such a block the count is the 16-bit field after
// the empty layer information's length (0 in the files Photoshop writes).
// Lenient about everything but the fields it reads: a global mask or
// tagged blocks it cannot follow only mean there is no Lr16 / Lr32 block.
struct LayerInfoPlace {
    Region info;                 // the layer information as stored (may reach past the source)
    bool fromTaggedBlock = false;
    int16_t storedCount = 0;     // as stored: negative when the merged image's first alpha is its transparency
};
// Result::Ok (an empty section: no layer information, count 0);
// Result::Read when a field it needs is not in the source; the source's code.
Result locateLayerInfo(ByteSource& source, const SectionMap& map, LayerInfoPlace* place);

// Parses the whole structure. Result::Ok; Result::Format for a file that is
// not PSD or PSB (signature, version, a side above the format's limit, an
// unknown depth); Result::Read for a length or count that the file cannot
// back or that leaves its section; Result::NoMemory; the source's code for a
// failed read. On failure the document holds nothing.
Result parseDocument(ByteSource& source, const ParseOptions& options, Document* document);

}  // namespace psd
