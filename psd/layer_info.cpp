#include "psd/layer_info.h"

#include "psd/field_reader.h"
#include "psd/group_tree.h"
#include "psd/layer_properties.h"
#include "psd/limits.h"
#include "psd/record_layout.h"
#include "psd/try_result.h"

namespace psd {

namespace {

Result storeName(const PascalName& name, LayerRecord* record, Array<char>* text)
{
    record->nameOffset = static_cast<uint32_t>(text->size());
    record->nameLength = name.length;
    if (name.length == 0)
        return Result::Ok;
    char* stored = text->grow(name.length);
    if (!stored)
        return Result::NoMemory;
    for (uint8_t i = 0; i < name.length; ++i)
        stored[i] = static_cast<char>(name.bytes[i]);
    return Result::Ok;
}

// The extra data of a record: mask data, blending ranges, the Pascal name,
// then tagged blocks to its end. The reader is limited to the extra data.
Result readExtraData(FieldReader& in, uint16_t version, LayerRecord* record, Document* document)
{
    record->nameOffset = static_cast<uint32_t>(document->text.size());
    record->firstTag = static_cast<uint32_t>(document->tags.size());
    // Some writers leave the extra data empty: no mask, no blending ranges,
    // no name.
    if (in.remaining() == 0 && !in.failed()) {
        record->kind = classifyLayer(*record, KindEvidence{});
        return Result::Ok;
    }
    readMaskData(in, &record->mask);
    readBlendingRanges(in, &record->ranges);
    PascalName name;
    readPascalName(in, &name);
    if (in.failed())
        return in.result();
    PSD_TRY(storeName(name, record, &document->text));

    record->firstTag = static_cast<uint32_t>(document->tags.size());
    KindEvidence evidence;
    // Fewer bytes than a block's head at the end are padding.
    while (in.remaining() >= kTaggedHeadBytes) {
        TaggedBlock block;
        readTaggedHead(in, version, &block);
        if (in.failed())
            return in.result();
        if (!document->tags.push(block))
            return Result::NoMemory;
        ++record->tagCount;
        const uint64_t outer = in.narrow(block.data.length);
        PSD_TRY(readLayerProperty(in, block, record, &document->text, &evidence));
        in.restoreLimit(outer);
        skipTaggedData(in, block, 1);
    }
    record->kind = classifyLayer(*record, evidence);
    return in.result();
}

// A channel whose stored data run past the end of what holds them (`end`):
// how much of it is there.
Result dataCut(uint32_t layer, const ChannelEntry& channel, uint64_t end)
{
    const uint64_t held = end > channel.data.offset ? end - channel.data.offset : 0;
    return fail(Result::Read, "layer %u, channel %d: data ends at byte %s of %s", layer, channel.id,
                Grouped(held).text, Grouped(channel.data.length).text);
}

Result readRecord(FieldReader& in, uint16_t version, LayerRecord* record, Document* document)
{
    uint16_t channelCount = 0;
    record->recordOffset = in.position();
    readRecordBounds(in, &record->rect, &channelCount);
    if (in.failed())
        return in.result();
    // The channel table must fit in what is left before it is stored.
    if (uint64_t{channelCount} * channelEntryBytes(version) > in.remaining())
        return fail(Result::Read, "a table of %u channels does not fit in the %s bytes left", channelCount,
                    Grouped(in.remaining()).text);
    record->firstChannel = static_cast<uint32_t>(document->channels.size());
    record->channelCount = channelCount;
    ChannelEntry* entries = document->channels.grow(channelCount);
    if (!entries && channelCount > 0)
        return Result::NoMemory;
    for (uint16_t c = 0; c < channelCount; ++c)
        // The data's offset is known once every record is read.
        readChannelEntry(in, version, &entries[c].id, &entries[c].data.length);

    uint32_t extraLength = 0;
    readRecordBlend(in, record, &extraLength);
    const uint64_t outer = in.narrow(extraLength);
    if (in.failed())
        return in.result();
    PSD_TRY(readExtraData(in, version, record, document));
    in.restoreLimit(outer);
    return in.result();
}

// The count at the start of a layer information part, its sign dropped,
// checked against the part's room for records.
Result readRecordCount(FieldReader& in, const ParseOptions& options, int16_t* stored, uint32_t* count)
{
    *stored = in.i16();
    if (in.failed())
        return in.result();
    *count = *stored < 0 ? static_cast<uint32_t>(-int32_t{*stored}) : static_cast<uint32_t>(*stored);
    if (*count == 0)
        return Result::Ok;
    const uint32_t limit = options.maxLayers != 0 ? options.maxLayers : kMaxLayerCount;
    if (*count > limit)
        return fail(Result::Unsupported, "%u layer records, more than the %u read", *count, limit);
    // Every record takes at least kMinRecordBytes: a count the part cannot
    // hold fails before anything is sized from it.
    if (uint64_t{*count} * kMinRecordBytes > in.remaining())
        return fail(Result::Read, "%u layer records cannot fit in the %s bytes of the layer information", *count,
                    Grouped(in.remaining()).text);
    return Result::Ok;
}

}  // namespace

Result walkLayerRecords(ByteSource& source, Region info, uint16_t version, const ParseOptions& options,
                         LayerRecordVisit visit, void* context, uint32_t* count, uint64_t* dataStart)
{
    FieldReader in(source, info);
    int16_t stored = 0;
    uint32_t records = 0;
    PSD_TRY(readRecordCount(in, options, &stored, &records));
    Document parts;
    for (uint32_t i = 0; i < records; ++i) {
        parts.channels.shrink(0);
        parts.tags.shrink(0);
        parts.text.shrink(0);
        LayerRecord record;
        PSD_TRY(within(readRecord(in, version, &record, &parts), "layer %u", i));
        PSD_TRY(visit(context, i, record, parts));
    }
    *count = records;
    *dataStart = in.position();
    return Result::Ok;
}

namespace {

struct RecordPick {
    uint32_t index;
    Document* layer;
    uint64_t before = 0;  // stored bytes of the channels of the records before it
    bool found = false;
};

Result pickRecord(void* context, uint32_t index, const LayerRecord& record, const Document& parts)
{
    auto* pick = static_cast<RecordPick*>(context);
    if (index < pick->index) {
        for (const ChannelEntry& channel : parts.channels)
            if (__builtin_add_overflow(pick->before, channel.data.length, &pick->before))
                pick->before = UINT64_MAX;
        return Result::Ok;
    }
    if (index > pick->index)
        return Result::Ok;
    Document* layer = pick->layer;
    auto copy = [](const auto& from, auto& to) {
        auto* into = to.grow(from.size());
        if (!into && from.size() > 0)
            return false;
        for (size_t k = 0; k < from.size(); ++k)
            into[k] = from[k];
        return true;
    };
    if (!layer->layers.push(record) || !copy(parts.channels, layer->channels) || !copy(parts.tags, layer->tags) ||
        !copy(parts.text, layer->text))
        return Result::NoMemory;
    pick->found = true;
    return Result::Ok;
}

}  // namespace

Result readLayerRecord(ByteSource& source, Region info, uint16_t version, const ParseOptions& options,
                        uint32_t index, Document* layer)
{
    *layer = Document{};
    layer->header.version = version;
    layer->layerInfo = info;
    RecordPick pick{index, layer};
    uint32_t count = 0;
    uint64_t dataStart = 0;
    PSD_TRY(walkLayerRecords(source, info, version, options, pickRecord, &pick, &count, &dataStart));
    if (!pick.found)
        return Result::Read;
    // The record's channel data: after every channel of the records before it.
    uint64_t at = 0;
    if (__builtin_add_overflow(dataStart, pick.before, &at))
        at = UINT64_MAX;
    for (ChannelEntry& channel : layer->channels) {
        channel.data.offset = at;
        if (__builtin_add_overflow(at, channel.data.length, &at))
            at = UINT64_MAX;
        if (options.channelDataInside && (at == UINT64_MAX || at > info.end()))
            return dataCut(index, channel, info.end());
    }
    return Result::Ok;
}

Result parseLayerInfo(ByteSource& source, Region info, uint16_t version, const ParseOptions& options,
                       Document* document)
{
    FieldReader in(source, info);
    int16_t stored = 0;
    uint32_t count = 0;
    const Result counted = readRecordCount(in, options, &stored, &count);
    if (!in.failed())
        document->storedLayerCount = stored;
    PSD_TRY(counted);
    if (count == 0)
        return Result::Ok;
    const size_t firstLayer = document->layers.size();
    if (!document->layers.reserve(firstLayer + count))
        return Result::NoMemory;
    for (uint32_t i = 0; i < count; ++i) {
        LayerRecord record;
        PSD_TRY(within(readRecord(in, version, &record, document), "layer %u", i));
        (void)document->layers.push(record);  // reserved above
    }

    // Channel data follow the records: each layer's channels in record
    // order, each channel taking the length its table entry stores.
    uint64_t at = in.position();
    for (uint32_t i = 0; i < count; ++i) {
        const LayerRecord& record = document->layers[firstLayer + i];
        for (uint32_t k = 0; k < record.channelCount; ++k) {
            ChannelEntry& channel = document->channels[record.firstChannel + k];
            if (options.channelDataInside) {
                if (!in.failed() && channel.data.length > in.remaining())
                    return dataCut(i, ChannelEntry{channel.id, Region{in.position(), channel.data.length}}, in.limit());
                channel.data = in.take(channel.data.length);
            } else {
                channel.data.offset = at;
                if (__builtin_add_overflow(at, channel.data.length, &at))
                    at = UINT64_MAX;  // no source holds it: every read of it fails
            }
        }
    }
    if (in.failed())
        return in.result();
    return linkGroups(document->layers.span().subspan(firstLayer));
}

}  // namespace psd
