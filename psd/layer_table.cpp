#include "psd/layer_table.h"

#include <climits>
#include <cstring>

#include "psd/byte_order.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

using psd::readI32;
using psd::readU16;
using psd::readU32;

// Every seek that places a read is checked. A seek the kernel refuses would
// leave the next read at the wrong bytes, which could pass for a good table:
// it counts as a short read.
using psd::seekAbsolute;

int32_t psdLocateLayerSection(int32_t file, int32_t* position)
{
    const int32_t entry = krnFileSeek(file, 0, KRN_SEEK_CUR);
    // Header, then the colour-mode data and the image resources, each skipped
    // by its length; the sum is kept in 64 bits.
    int64_t at = psd::kHeaderSize;
    for (int section = 0; section < 2; ++section) {
        uint32_t length = 0;
        if (!seekAbsolute(file, at) || readU32(file, &length) != FLT_SUCCESS)
            return FLT_ERR_READ;
        at += 4 + int64_t{length};
    }
    if (at > INT32_MAX)
        return FLT_ERR_READ;
    *position = static_cast<int32_t>(at);
    krnFileSeek(file, entry, KRN_SEEK_SET);
    return FLT_SUCCESS;
}

int32_t psdReadLayerCount(int32_t file, uint32_t* sectionLength, int16_t* storedCount)
{
    const int32_t entry = krnFileSeek(file, 0, KRN_SEEK_CUR);
    int32_t section = 0;
    if (const int32_t result = psdLocateLayerSection(file, &section); result != FLT_SUCCESS)
        return result;
    uint8_t lengthBytes[4];
    if (!seekAbsolute(file, section) || krnFileRead(file, lengthBytes, 4) != 4)
        return FLT_ERR_READ;
    if (psd::getU32(lengthBytes) == 0) {
        *sectionLength = 0;
        *storedCount = 0;
        krnFileSeek(file, entry, KRN_SEEK_SET);
        return FLT_SUCCESS;
    }
    // The layer-information length is not read: the count always stands at
    // section offset 8.
    uint16_t count = 0;
    if (!seekAbsolute(file, int64_t{section} + psd::kLayerCountOffset) || readU16(file, &count) != FLT_SUCCESS)
        return FLT_ERR_READ;
    *sectionLength = psd::getU32(lengthBytes);
    *storedCount = static_cast<int16_t>(count);
    krnFileSeek(file, entry, KRN_SEEK_SET);
    return FLT_SUCCESS;
}

int32_t psdReadLayerRecords(int32_t file, LayerTable* table)
{
    const int32_t entry = krnFileSeek(file, 0, KRN_SEEK_CUR);
    int32_t section = 0;
    if (const int32_t result = psdLocateLayerSection(file, &section); result != FLT_SUCCESS)
        return result;
    if (!seekAbsolute(file, int64_t{section} + psd::kFirstLayerRecordOffset))
        return FLT_ERR_READ;
    int64_t record = int64_t{section} + psd::kFirstLayerRecordOffset;
    for (uint32_t i = 0; i < table->layerCount; ++i) {
        LayerEntry& e = table->entries[i];
        e.recordPos = static_cast<uint32_t>(record);
        if (readI32(file, &e.top) != FLT_SUCCESS || readI32(file, &e.left) != FLT_SUCCESS ||
            readI32(file, &e.bottom) != FLT_SUCCESS || readI32(file, &e.right) != FLT_SUCCESS ||
            readU16(file, &e.channelCount) != FLT_SUCCESS)
            return FLT_ERR_READ;
        // Past the channel information, then blend signature, key, opacity,
        // clipping, flags and filler: 6 bytes for each channel and 12 more.
        const int64_t extraLengthPos = record + psd::recordExtraLengthOffset(e.channelCount);
        uint32_t extraLength = 0;
        if (!seekAbsolute(file, extraLengthPos) || readU32(file, &extraLength) != FLT_SUCCESS)
            return FLT_ERR_READ;
        uint8_t maskLength[4];
        if (krnFileRead(file, maskLength, 4) != 4)
            return FLT_ERR_READ;
        if (maskLength[0] | maskLength[1] | maskLength[2] | maskLength[3]) {
            e.hasMask = 1;
            if (readI32(file, &e.maskTop) != FLT_SUCCESS || readI32(file, &e.maskLeft) != FLT_SUCCESS ||
                readI32(file, &e.maskBottom) != FLT_SUCCESS || readI32(file, &e.maskRight) != FLT_SUCCESS)
                return FLT_ERR_READ;
        } else {
            e.hasMask = 0;
            e.maskTop = e.maskLeft = e.maskBottom = e.maskRight = 0;
        }
        // The next record follows the extra data.
        record = extraLengthPos + 4 + int64_t{extraLength};
        if (i + 1 < table->layerCount && !seekAbsolute(file, record))
            return FLT_ERR_READ;
    }
    krnFileSeek(file, entry, KRN_SEEK_SET);
    return FLT_SUCCESS;
}

int32_t psdQueryLayerTable(int32_t file, LayerTable* table)
{
    if (table->entries)
        return psdReadLayerRecords(file, table);
    uint32_t sectionLength = 0;
    int16_t storedCount = 0;
    if (const int32_t result = psdReadLayerCount(file, &sectionLength, &storedCount); result != FLT_SUCCESS)
        return result;
    table->sectionLength = sectionLength;
    const int32_t count = storedCount < 0 ? -int32_t{storedCount} : int32_t{storedCount};
    table->layerCount = static_cast<uint16_t>(count);
    return FLT_SUCCESS;
}
