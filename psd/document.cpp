// parseDocument: the five sections of the file in order, each located by
// the lengths before it and checked against the source's size before
// anything is read from it.
#include "psd/document.h"

#include <cstring>

#include "psd/field_reader.h"
#include "psd/layer_info.h"
#include "psd/record_layout.h"
#include "save/try_result.h"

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

// A length field at the reader's position and the region it announces,
// which must lie inside the reader's limit.
Region lengthBlock(FieldReader& in, bool wide)
{
    const uint64_t length = in.length(wide);
    return in.take(length);
}

int32_t indexResources(ByteSource& source, Region section, Document* document)
{
    FieldReader in(source, section);
    while (in.remaining() > 0) {
        ResourceEntry entry;
        PSD_TRY(readResourceBlock(in, &entry));
        if (!document->resourceIndex.push(entry))
            return FLT_ERR_NO_MEMORY;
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

int32_t readDocumentTags(FieldReader& in, uint16_t version, Document* document)
{
    // Photoshop aligns these blocks to 4 bytes; fewer bytes than a block's
    // head at the end are padding.
    while (in.remaining() >= kTaggedHeadBytes) {
        TaggedBlock block;
        readTaggedHead(in, version, &block);
        skipTaggedData(in, block, 4);
        if (in.failed())
            return in.result();
        if (!document->documentTags.push(block))
            return FLT_ERR_NO_MEMORY;
    }
    return in.result();
}

// The layer-and-mask section: the layer information, the global mask and
// the tagged blocks after it. When the layer information holds no record,
// an Lr16 or Lr32 block, if any, holds the layers instead (16- and 32-bit
// files keep them there).
int32_t readLayerSection(ByteSource& source, const ParseOptions& options, Document* document)
{
    const uint16_t version = document->header.version;
    FieldReader in(source, document->layerSection);
    const Region plainInfo = lengthBlock(in, hasWideLengths(version));
    if (in.failed())
        return in.result();
    if (plainInfo.length > 0) {
        document->layerInfo = plainInfo;
        PSD_TRY(parseLayerInfo(source, plainInfo, version, options, document));
    }
    if (in.remaining() >= 4)
        readGlobalMask(in, &document->globalMask);
    PSD_TRY(readDocumentTags(in, version, document));

    if (!document->layers.empty())
        return FLT_SUCCESS;
    for (const TaggedBlock& block : document->documentTags) {
        if (!isKey(block.key, "Lr16") && !isKey(block.key, "Lr32"))
            continue;
        document->layerInfo = block.data;
        document->layersFromTaggedBlock = true;
        return parseLayerInfo(source, block.data, version, options, document);
    }
    return FLT_SUCCESS;
}

int32_t parseInto(ByteSource& source, const ParseOptions& options, Document* document)
{
    FieldReader in(source, Region{0, source.size()});
    PSD_TRY(readHeaderFields(in, &document->header));
    const bool wide = hasWideLengths(document->header.version);
    document->colourModeData = lengthBlock(in, false);
    document->resources = lengthBlock(in, false);
    document->layerSection = lengthBlock(in, wide);
    if (in.failed())
        return in.result();
    PSD_TRY(indexResources(source, document->resources, document));
    if (document->layerSection.length > 0)
        PSD_TRY(readLayerSection(source, options, document));

    // The merged image: its compression word, then its data to the end of
    // the file. A file may end before it (layers only).
    const uint64_t mergedAt = document->layerSection.end();
    if (source.contains(mergedAt, kCompressionWordBytes)) {
        FieldReader merged(source, Region{mergedAt, kCompressionWordBytes});
        document->merged.compression = merged.u16();
        if (merged.failed())
            return merged.result();
        document->merged.present = true;
        document->merged.data = Region{mergedAt + kCompressionWordBytes, source.size() - mergedAt - kCompressionWordBytes};
    }
    return FLT_SUCCESS;
}

}  // namespace

int32_t parseDocument(ByteSource& source, const ParseOptions& options, Document* document)
{
    *document = Document{};
    const int32_t result = parseInto(source, options, document);
    if (result != FLT_SUCCESS)
        *document = Document{};
    return result;
}

}  // namespace psd
