#include "psd/layer_properties.h"

#include <algorithm>
#include <cstring>

#include "psd/utf16.h"

namespace psd {

namespace {

enum Evidence : uint32_t {
    kSeenText = 1u << 0,
    kSeenSmartObject = 1u << 1,
    kSeenFill = 1u << 2,
    kSeenAdjustment = 1u << 3,
    kSeenVectorMask = 1u << 4,
    kSeenVectorOrigination = 1u << 5,
    kSeenNestedDivider = 1u << 6,
};

struct KeyEvidence {
    char key[4];
    uint32_t evidence;
};

constexpr KeyEvidence kKindKeys[] = {
    {{'T', 'y', 'S', 'h'}, kSeenText},         {{'t', 'y', 'S', 'h'}, kSeenText},
    {{'S', 'o', 'L', 'd'}, kSeenSmartObject},  {{'S', 'o', 'L', 'E'}, kSeenSmartObject},
    {{'P', 'l', 'L', 'd'}, kSeenSmartObject},  {{'p', 'l', 'L', 'd'}, kSeenSmartObject},
    {{'S', 'o', 'C', 'o'}, kSeenFill},         {{'G', 'd', 'F', 'l'}, kSeenFill},
    {{'P', 't', 'F', 'l'}, kSeenFill},         {{'v', 'm', 's', 'k'}, kSeenVectorMask},
    {{'v', 's', 'm', 's'}, kSeenVectorMask},   {{'v', 'o', 'g', 'k'}, kSeenVectorOrigination},
    {{'l', 'e', 'v', 'l'}, kSeenAdjustment},   {{'c', 'u', 'r', 'v'}, kSeenAdjustment},
    {{'b', 'r', 'i', 't'}, kSeenAdjustment},   {{'b', 'l', 'n', 'c'}, kSeenAdjustment},
    {{'h', 'u', 'e', ' '}, kSeenAdjustment},   {{'h', 'u', 'e', '2'}, kSeenAdjustment},
    {{'s', 'e', 'l', 'c'}, kSeenAdjustment},   {{'m', 'i', 'x', 'r'}, kSeenAdjustment},
    {{'g', 'r', 'd', 'm'}, kSeenAdjustment},   {{'p', 'h', 'f', 'l'}, kSeenAdjustment},
    {{'e', 'x', 'p', 'A'}, kSeenAdjustment},   {{'v', 'i', 'b', 'A'}, kSeenAdjustment},
    {{'t', 'h', 'r', 's'}, kSeenAdjustment},   {{'n', 'v', 'r', 't'}, kSeenAdjustment},
    {{'p', 'o', 's', 't'}, kSeenAdjustment},   {{'b', 'l', 'w', 'h'}, kSeenAdjustment},
    {{'c', 'l', 'r', 'L'}, kSeenAdjustment},   {{'C', 'g', 'E', 'd'}, kSeenAdjustment},
};

bool isKey(const char (&key)[4], const char* text)
{
    return std::memcmp(key, text, 4) == 0;
}

// luni: a character count and that many UTF-16BE code units. A stored
// terminator (trailing U+0000) is not part of the name.
int32_t readUnicodeName(FieldReader& in, LayerRecord* record, KernelArray<char>* text)
{
    const uint32_t count = in.u32();
    if (in.failed())
        return in.result();
    if (uint64_t{count} * 2 > in.remaining())
        return FLT_ERR_READ;
    const size_t start = text->size();
    Utf16ToUtf8 decoder(text);
    for (uint32_t i = 0; i < count; ++i)
        if (!decoder.feed(in.u16()))
            return FLT_ERR_NO_MEMORY;
    if (!decoder.finish())
        return FLT_ERR_NO_MEMORY;
    if (in.failed())
        return in.result();
    size_t end = text->size();
    while (end > start && (*text)[end - 1] == '\0')
        --end;
    text->shrink(end);
    record->hasUnicodeName = true;
    record->unicodeNameOffset = static_cast<uint32_t>(start);
    record->unicodeNameLength = static_cast<uint32_t>(end - start);
    return FLT_SUCCESS;
}

// lsct / lsdk: the section type, then, when the block is long enough, the
// signature and the group's blend key.
void readSectionDivider(FieldReader& in, LayerRecord* record)
{
    record->sectionType = in.i32();
    if (in.remaining() >= 8) {
        in.skip(4);
        in.key(record->sectionBlendKey);
    }
}

}  // namespace

bool appendUtf8(std::span<const uint16_t> units, KernelArray<char>* text)
{
    Utf16ToUtf8 decoder(text);
    for (uint16_t unit : units)
        if (!decoder.feed(unit))
            return false;
    return decoder.finish();
}

int32_t readLayerProperty(FieldReader& in, const TaggedBlock& block, LayerRecord* record, KernelArray<char>* text,
                          KindEvidence* evidence)
{
    const char(&key)[4] = block.key;
    for (const KeyEvidence& known : kKindKeys)
        if (std::memcmp(known.key, key, 4) == 0)
            evidence->seen |= known.evidence;

    if (isKey(key, "luni"))
        return readUnicodeName(in, record, text);
    if (isKey(key, "lsdk")) {
        // The divider of a group inside a smart object: it stands over lsct.
        evidence->seen |= kSeenNestedDivider;
        readSectionDivider(in, record);
    } else if (isKey(key, "lsct")) {
        if (!(evidence->seen & kSeenNestedDivider))
            readSectionDivider(in, record);
    } else if (isKey(key, "iOpa")) {
        record->fillOpacity = in.u8();
    } else if (isKey(key, "lyid")) {
        record->layerId = in.u32();
        record->hasLayerId = !in.failed();
    } else if (isKey(key, "clbl")) {
        record->blendClipped = in.u8();
    } else if (isKey(key, "infx")) {
        record->blendInterior = in.u8();
    } else if (isKey(key, "knko")) {
        record->knockout = in.u8();
    } else if (isKey(key, "tsly")) {
        record->transparencyShapes = in.u8();
    } else if (isKey(key, "lnsr")) {
        in.key(record->nameSource);
    }
    return in.result();
}

// Precedence, first match wins:
//   1. a section divider of type 1 or 2 (group start) or 3 (group end);
//   2. text (TySh, tySh);
//   3. smart object (SoLd, SoLE, PlLd, plLd);
//   4. shape: a vector mask (vmsk, vsms) with vector origination data
//      (vogk) or a fill block, on a record whose "pixel data irrelevant"
//      flag is set, which is how Photoshop stores shape layers;
//   5. fill (SoCo, GdFl, PtFl): a fill with a plain vector mask stays a fill;
//   6. adjustment (levl, curv, brit, blnc, hue , hue2, selc, mixr, grdm, phfl,
//      expA, vibA, thrs, nvrt, post, blwh, clrL, CgEd);
//   7. pixel.
// This is the order psd-tools decides layer classes in. Without the flag a
// layer with a vector mask and vector origination data is a pixel layer
// held to its vector mask (Photoshop writes such layers too, with pixels
// that matter, and psd-tools calls them pixel layers).
LayerKind classifyLayer(const LayerRecord& record, const KindEvidence& evidence)
{
    const uint32_t seen = evidence.seen;
    if (record.sectionType == kSectionOpenFolder || record.sectionType == kSectionClosedFolder)
        return LayerKind::GroupStart;
    if (record.sectionType == kSectionDivider)
        return LayerKind::GroupEnd;
    if (seen & kSeenText)
        return LayerKind::Text;
    if (seen & kSeenSmartObject)
        return LayerKind::SmartObject;
    if ((seen & kSeenVectorMask) && (seen & (kSeenVectorOrigination | kSeenFill)) && record.pixelDataIrrelevant())
        return LayerKind::Shape;
    if (seen & kSeenFill)
        return LayerKind::Fill;
    if (seen & kSeenAdjustment)
        return LayerKind::Adjustment;
    return LayerKind::Pixel;
}

}  // namespace psd
