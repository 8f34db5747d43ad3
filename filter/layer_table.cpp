/*
 * Reads layer records without decoding pixels: their count, a single record, or a table of
 * entries. The section map comes first, then psdCountLayers locates the layer information that the
 * record reads start from. psdQueryLayerTable works in two calls, one with null entries to learn
 * the count and one with an array of that size, which walkLayerRecords fills through fillEntry.
 * Seek failures met on the way are reported as read errors.
 */
#include "filter/layer_table.h"

#include <algorithm>

#include "psd/layer_info.h"
#include "psd/try_result.h"

namespace {

// Readers here describe layers whose pixels may be damaged.
psd::ParseOptions tableOptions()
{
    psd::ParseOptions options;
    options.channelDataInside = false;
    return options;
}

// The layer information as far as the source holds it: records before a
// cut are read, the one the cut falls in fails.
psd::Region heldPart(const psd::ByteSource& source, psd::Region info)
{
    // Past the end the subtraction below would wrap, so the region is empty instead. In a source
    // of 1000 bytes, 300 bytes at offset 900 are cut to 100.
    if (info.offset >= source.size())
        return psd::Region{info.offset, 0};
    return psd::Region{info.offset, std::min(info.length, source.size() - info.offset)};
}

// A seek the kernel refuses while the table is read leaves nothing read:
// it counts as a short read, as it always has for the table.
int32_t asRead(int32_t result)
{
    return result == FLT_ERR_SEEK ? FLT_ERR_READ : result;
}

struct EntryFill {
    LayerEntry* entries;
    uint32_t capacity;
    uint32_t filled = 0;
};

int32_t fillEntry(void* context, uint32_t index, const psd::LayerRecord& record, const psd::Document&)
{
    auto* fill = static_cast<EntryFill*>(context);
    // Tested before the write, because the caller's array holds only capacity entries.
    if (index >= fill->capacity)
        return FLT_ERR_READ;  // more records than the count query found
    fill->entries[index] = psdLayerEntry(record);
    fill->filled = index + 1;
    return FLT_SUCCESS;
}

// Hands the size back as well, so that the caller can build its own source on the same handle; the
// one made here ends with the call.
int32_t openSections(int32_t file, psd::SectionMap* sections, uint64_t* size)
{
    if (psd::KernelFileSource::sizeOf(file, size) != FLT_SUCCESS)
        return FLT_ERR_READ;
    psd::KernelFileSource source(file, *size);
    return asRead(psd::readSectionMap(source, sections));
}

}  // namespace

LayerEntry psdLayerEntry(const psd::LayerRecord& record)
{
    LayerEntry entry{};
    entry.recordPos = static_cast<uint32_t>(record.recordOffset);
    entry.top = record.rect.top;
    entry.left = record.rect.left;
    entry.bottom = record.rect.bottom;
    entry.right = record.rect.right;
    entry.channelCount = record.channelCount;
    // Without a mask, hasMask and the mask's edges keep the zeros of the value-initialised entry.
    if (record.mask.present) {
        entry.hasMask = 1;
        entry.maskTop = record.mask.rect.top;
        entry.maskLeft = record.mask.rect.left;
        entry.maskBottom = record.mask.rect.bottom;
        entry.maskRight = record.mask.rect.right;
    }
    return entry;
}

int32_t psdCountLayers(psd::ByteSource& source, const psd::SectionMap& sections, psd::LayerInfoPlace* place,
                       uint32_t* count)
{
    PSD_TRY(asRead(psd::locateLayerInfo(source, sections, place)));
    // The sign is a flag of the format and not part of the number: a stored -3 means 3 layers.
    const int32_t stored = place->storedCount;
    *count = static_cast<uint32_t>(stored < 0 ? -stored : stored);
    return FLT_SUCCESS;
}

int32_t psdReadLayerRecord(psd::ByteSource& source, const psd::SectionMap& sections,
                           const psd::LayerInfoPlace& place, uint32_t index, psd::Document* layer)
{
    return asRead(psd::readLayerRecord(source, heldPart(source, place.info), sections.header.version,
                                       tableOptions(), index, layer));
}

int32_t psdQueryLayerTable(int32_t file, LayerTable* table)
{
    psd::SectionMap sections;
    uint64_t size = 0;
    PSD_TRY(openSections(file, &sections, &size));
    psd::KernelFileSource source(file, size);
    psd::LayerInfoPlace place;
    uint32_t count = 0;
    PSD_TRY(psdCountLayers(source, sections, &place, &count));
    // Null entries select the count query; the layerCount stored here is the capacity the filling
    // call relies on.
    if (!table->entries) {
        table->sectionLength = static_cast<uint32_t>(sections.layerSection.length);
        table->layerCount = static_cast<uint16_t>(count);
        return FLT_SUCCESS;
    }
    // A request for no entries succeeds without walking the records.
    if (table->layerCount == 0)
        return FLT_SUCCESS;
    EntryFill fill{table->entries, table->layerCount};
    uint32_t records = 0;
    uint64_t dataStart = 0;
    PSD_TRY(asRead(psd::walkLayerRecords(source, heldPart(source, place.info), sections.header.version,
                                         tableOptions(), fillEntry, &fill, &records, &dataStart)));
    // fillEntry refuses surplus records, and this refuses missing ones: 3 records against a
    // layerCount of 5 is a read error, though three entries have been filled.
    return records == table->layerCount ? FLT_SUCCESS : FLT_ERR_READ;
}
