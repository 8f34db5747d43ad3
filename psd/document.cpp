// parseDocument: the five sections of the file in order, each located by
// the lengths before it and checked against the source's size before
// anything is read from it.
#include "psd/document.h"

#include <algorithm>
#include <cstring>

#include "psd/field_reader.h"
#include "psd/layer_info.h"
#include "psd/record_layout.h"
#include "psd/try_result.h"

namespace psd {

const ResourceEntry* Document::resource(uint16_t id) const
{
    for (const ResourceEntry& entry : resourceIndex)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

std::span<const ChannelEntry> Document::channelsOf(const LayerRecord& record) const
{
    return channels.span().subspan(record.firstChannel, record.channelCount);
}

std::span<const TaggedBlock> Document::tagsOf(const LayerRecord& record) const
{
    return tags.span().subspan(record.firstTag, record.tagCount);
}

std::span<const char> Document::pascalName(const LayerRecord& record) const
{
    return text.span().subspan(record.nameOffset, record.nameLength);
}

std::span<const char> Document::displayName(const LayerRecord& record) const
{
    if (record.hasUnicodeName)
        return text.span().subspan(record.unicodeNameOffset, record.unicodeNameLength);
    return pascalName(record);
}

const TaggedBlock* Document::findTag(const LayerRecord& record, const char (&key)[4]) const
{
    for (const TaggedBlock& block : tagsOf(record))
        if (std::memcmp(block.key, key, 4) == 0)
            return &block;
    return nullptr;
}

const TaggedBlock* Document::findDocumentTag(const char (&key)[4]) const
{
    for (const TaggedBlock& block : documentTags)
        if (std::memcmp(block.key, key, 4) == 0)
            return &block;
    return nullptr;
}

namespace {

// The fixed part of the global mask: colour space, four colour components,
// opacity and kind.
constexpr uint32_t kGlobalMaskFieldBytes = 13;
constexpr uint64_t kCompressionWordBytes = 2;

bool isKey(const char (&key)[4], const char* text)
{
    return std::memcmp(key, text, 4) == 0;
}

Result indexResources(ByteSource& source, Region section, Document* document)
{
    FieldReader in(source, section);
    while (in.remaining() > 0) {
        ResourceEntry entry;
        PSD_TRY(readResourceBlock(in, &entry));
        if (!document->resourceIndex.push(entry))
            return Result::NoMemory;
    }
    return in.result();
}

void readGlobalMask(FieldReader& in, GlobalMask* mask)
{
    const uint32_t length = in.u32();
    const uint64_t outer = in.narrow(length);
    if (length >= kGlobalMaskFieldBytes) {
        mask->present = true;
        mask->colourSpace = in.u16();
        for (uint16_t& component : mask->colour)
            component = in.u16();
        mask->opacity = in.u16();
        mask->kind = in.u8();
    }
    in.restoreLimit(outer);
}

// The tagged blocks after the global mask, each handed to `take` (which
// returns Result::Ok to go on, anything else to stop with that result).
template <typename Take>
Result readDocumentTags(FieldReader& in, uint16_t version, Take take)
{
    // Photoshop aligns these blocks to 4 bytes; fewer bytes than a block's
    // head at the end are padding.
    while (in.remaining() >= kTaggedHeadBytes) {
        TaggedBlock block;
        readTaggedHead(in, version, &block);
        skipTaggedData(in, block, 4);
        if (in.failed())
            return in.result();
        PSD_TRY(take(block));
    }
    return in.result();
}

// A source that remembers the first of its reads that failed: a search that
// is lenient about the bytes it finds still reports a read that did not
// happen.
class WatchedSource final : public ByteSource {
public:
    explicit WatchedSource(ByteSource& inner) : ByteSource(inner.size()), inner_(inner) {}
    Result read(uint64_t offset, std::span<uint8_t> out) override
    {
        const Result result = inner_.read(offset, out);
        if (result != Result::Ok && failure_ == Result::Ok)
            failure_ = result;
        return result;
    }
    Result failure() const { return failure_; }

private:
    ByteSource& inner_;
    Result failure_ = Result::Ok;
};

bool isLayerBlock(const TaggedBlock& block)
{
    return isKey(block.key, "Lr16") || isKey(block.key, "Lr32");
}

// The layer-and-mask section: the layer information, the global mask and
// the tagged blocks after it. When the layer information holds no record,
// an Lr16 or Lr32 block, if any, holds the layers instead (16- and 32-bit
// files keep them there).
Result readLayerSection(ByteSource& source, const ParseOptions& options, Document* document)
{
    const uint16_t version = document->header.version;
    FieldReader in(source, document->layerSection);
    const Region plainInfo = in.take(in.length(hasWideLengths(version)));
    if (in.failed())
        return in.result();
    if (plainInfo.length > 0) {
        document->layerInfo = plainInfo;
        PSD_TRY(parseLayerInfo(source, plainInfo, version, options, document));
    }
    if (in.remaining() >= 4)
        readGlobalMask(in, &document->globalMask);
    PSD_TRY(readDocumentTags(in, version, [&](const TaggedBlock& block) -> Result {
        return document->documentTags.push(block) ? Result::Ok : Result::NoMemory;
    }));

    if (!document->layers.empty())
        return Result::Ok;
    for (const TaggedBlock& block : document->documentTags) {
        if (!isLayerBlock(block))
            continue;
        document->layerInfo = block.data;
        document->layersFromTaggedBlock = true;
        return parseLayerInfo(source, block.data, version, options, document);
    }
    return Result::Ok;
}

// A region as the file states it, checked against the source.
Region inside(ByteSource& source, Region region, const char* name, Result* result)
{
    if (*result == Result::Ok && !source.contains(region.offset, region.length))
        *result = fail(Result::Read, "%s (%s bytes from byte %s) end past the end of the file at byte %s", name,
                       Grouped(region.length).text, Grouped(region.offset).text, Grouped(source.size()).text);
    return region;
}

Result parseInto(ByteSource& source, const ParseOptions& options, Document* document)
{
    SectionMap map;
    const Result located = readSectionMap(source, &map);
    if (!map.headerRead)
        return located;
    // A file that is not PSD or PSB is refused as such, even when it is cut
    // short as well (its sections' failure then says nothing).
    if (!headerFieldsValid(map.signature, map.header)) {
        forgetDetail(located);
        return checkHeaderFields(map.signature, map.header);
    }
    PSD_TRY(located);
    document->header = map.header;
    Result result = Result::Ok;
    document->colourModeData = inside(source, map.colourModeData, "the colour-mode data", &result);
    document->resources = inside(source, map.resources, "the image resources", &result);
    document->layerSection = inside(source, map.layerSection, "the layer and mask information", &result);
    PSD_TRY(result);
    PSD_TRY(indexResources(source, document->resources, document));
    if (document->layerSection.length > 0)
        PSD_TRY(readLayerSection(source, options, document));

    // The merged image: its compression word, then its data to the end of
    // the file. A file may end before it (layers only).
    const uint64_t mergedAt = map.imageData;
    if (source.contains(mergedAt, kCompressionWordBytes)) {
        FieldReader merged(source, Region{mergedAt, kCompressionWordBytes});
        document->merged.compression = merged.u16();
        if (merged.failed())
            return merged.result();
        document->merged.present = true;
        document->merged.data = Region{mergedAt + kCompressionWordBytes, source.size() - mergedAt - kCompressionWordBytes};
    }
    return Result::Ok;
}

}  // namespace

namespace {

// Bytes of the header and the colour-mode data's length, which every file has.
constexpr uint64_t kHeaderAndLengthBytes = kHeaderBytes + 4;

// The detail of a file too short for its header: what the bytes it has say
// it is. The signature was read when the source holds its four bytes.
Result headerCut(const ByteSource& source, const SectionMap& map, Result code)
{
    if (code != Result::Read)
        return code;  // the source failed: its code says why
    if (source.size() == 0)
        return fail(code, "empty file, not a Photoshop file");
    if (source.size() < 4)
        return fail(code, "not a Photoshop file");
    if (std::memcmp(map.signature, kSignature, 4) != 0) {
        char shown[17];
        return fail(code, "not a Photoshop file: signature '%s'", showKey(map.signature, shown));
    }
    return fail(code, "truncated file: the header is incomplete (%u of %u bytes)",
                static_cast<unsigned>(source.size()), static_cast<unsigned>(kHeaderAndLengthBytes));
}

}  // namespace

Result readSectionMap(ByteSource& source, SectionMap* map)
{
    *map = SectionMap{};
    FieldReader in(source, Region{0, source.size()});
    readHeaderFieldsAsStored(in, map->signature, &map->header);
    const uint32_t colourModeLength = in.u32();
    if (in.failed())
        return headerCut(source, *map, in.result());
    map->headerRead = true;
    map->colourModeData = Region{in.position(), colourModeLength};
    // Each length field follows the section before it and must be in the
    // source; the sections themselves need not be.
    auto lengthAfter = [&](const Region& section, const char* name, const char* nextName, bool wide,
                           Region* next) -> Result {
        uint64_t end = 0;
        if (__builtin_add_overflow(section.offset, section.length, &end) || end > source.size())
            return fail(Result::Read, "%s (%s bytes from byte %s) end past the end of the file at byte %s", name,
                        Grouped(section.length).text, Grouped(section.offset).text, Grouped(source.size()).text);
        in.seekTo(end);
        const uint64_t length = in.length(wide);
        if (in.failed())
            return in.result() == Result::Read
                       ? fail(Result::Read, "the file ends at byte %s, inside the length of %s",
                              Grouped(source.size()).text, nextName)
                       : in.result();
        *next = Region{in.position(), length};
        return Result::Ok;
    };
    PSD_TRY(lengthAfter(map->colourModeData, "the colour-mode data", "the image resources", false, &map->resources));
    PSD_TRY(lengthAfter(map->resources, "the image resources", "the layer and mask information",
                        hasWideLengths(map->header.version), &map->layerSection));
    if (__builtin_add_overflow(map->layerSection.offset, map->layerSection.length, &map->imageData)) {
        map->imageData = UINT64_MAX;
        return Result::Read;
    }
    return Result::Ok;
}

Result locateLayerInfo(ByteSource& source, const SectionMap& map, LayerInfoPlace* place)
{
    *place = LayerInfoPlace{};
    if (map.layerSection.length == 0)
        return Result::Ok;
    const uint16_t version = map.header.version;
    const bool wide = hasWideLengths(version);
    const uint64_t lengthBytes = wide ? 8 : 4;
    // The fields read here must be in the source; the section may be cut.
    const uint64_t sectionEnd = std::min(map.imageData, source.size());
    const uint64_t start = std::min(map.layerSection.offset, source.size());
    FieldReader in(source, Region{map.layerSection.offset, source.size() - start});
    const uint64_t infoLength = in.length(wide);
    if (in.failed())
        return in.result();
    place->info = Region{map.layerSection.offset + lengthBytes, infoLength};
    // The count field: the layer information's first, or, when that part is
    // empty, whatever follows its length.
    const int16_t plainCount = in.i16();
    if (in.failed())
        return in.result();
    place->storedCount = plainCount;
    if (infoLength > 0 && plainCount != 0)
        return Result::Ok;

    // No plain layer: an Lr16 or Lr32 block after the global mask, if the
    // section can be followed that far.
    uint64_t maskAt = 0;
    if (__builtin_add_overflow(place->info.offset, infoLength, &maskAt) || maskAt >= sectionEnd)
        return Result::Ok;
    WatchedSource watched(source);
    FieldReader tags(watched, Region{maskAt, sectionEnd - maskAt});
    if (tags.remaining() >= 4) {
        GlobalMask unused;
        readGlobalMask(tags, &unused);
    }
    TaggedBlock found;
    bool haveBlock = false;
    (void)readDocumentTags(tags, version, [&](const TaggedBlock& block) -> Result {
        if (!isLayerBlock(block))
            return Result::Ok;
        found = block;
        haveBlock = true;
        return Result::Read;  // stop at the first
    });
    PSD_TRY(watched.failure());
    if (!haveBlock)
        return Result::Ok;
    FieldReader count(source, Region{found.data.offset, std::min<uint64_t>(found.data.length, 2)});
    const int16_t blockCount = count.i16();
    if (count.failed())
        return count.result();
    place->info = found.data;
    place->fromTaggedBlock = true;
    place->storedCount = blockCount;
    return Result::Ok;
}

Result parseDocument(ByteSource& source, const ParseOptions& options, Document* document)
{
    *document = Document{};
    const Result result = parseInto(source, options, document);
    if (result != Result::Ok)
        *document = Document{};
    return result;
}

}  // namespace psd
