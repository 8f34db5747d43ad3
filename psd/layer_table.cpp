#include "psd/layer_table.h"

#include <cstring>

#include "psd/byte_order.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

using psd::readI32;
using psd::readU16;
using psd::readU32;

int32_t psdLocateLayerSection(int32_t file, int32_t* position)
{
    const int32_t entry = krnFileSeek(file, 0, KRN_SEEK_CUR);
    krnFileSeek(file, psd::kHeaderSize, KRN_SEEK_SET);
    uint32_t length = 0;
    if (readU32(file, &length) != FLT_SUCCESS)
        return FLT_ERR_READ;
    krnFileSeek(file, static_cast<int32_t>(length), KRN_SEEK_CUR);
    if (readU32(file, &length) != FLT_SUCCESS)
        return FLT_ERR_READ;
    *position = krnFileSeek(file, static_cast<int32_t>(length), KRN_SEEK_CUR);
    krnFileSeek(file, entry, KRN_SEEK_SET);
    return FLT_SUCCESS;
}

int32_t psdReadLayerCount(int32_t file, uint32_t* sectionLength, int16_t* storedCount)
{
    const int32_t entry = krnFileSeek(file, 0, KRN_SEEK_CUR);
    int32_t section = 0;
    if (const int32_t result = psdLocateLayerSection(file, &section); result != FLT_SUCCESS)
        return result;
    krnFileSeek(file, section, KRN_SEEK_SET);
    uint8_t lengthBytes[4];
    if (krnFileRead(file, lengthBytes, 4) != 4)
        return FLT_ERR_READ;
    if (psd::getU32(lengthBytes) == 0) {
        *sectionLength = 0;
        *storedCount = 0;
        krnFileSeek(file, entry, KRN_SEEK_SET);
        return FLT_SUCCESS;
    }
    // The layer-information length is not read: the count always stands at
    // section offset 8.
    krnFileSeek(file, 4, KRN_SEEK_CUR);
    uint16_t count = 0;
    if (readU16(file, &count) != FLT_SUCCESS)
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
    if (!psd::seekAbsolute(file, int64_t{section} + psd::kFirstLayerRecordOffset))
        return FLT_ERR_READ;
    for (uint32_t i = 0; i < table->layerCount; ++i) {
        LayerEntry& e = table->entries[i];
        e.recordPos = static_cast<uint32_t>(krnFileSeek(file, 0, KRN_SEEK_CUR));
        if (readI32(file, &e.top) != FLT_SUCCESS || readI32(file, &e.left) != FLT_SUCCESS ||
            readI32(file, &e.bottom) != FLT_SUCCESS || readI32(file, &e.right) != FLT_SUCCESS ||
            readU16(file, &e.channelCount) != FLT_SUCCESS)
            return FLT_ERR_READ;
        // Channel information, then blend signature, key, opacity, clipping,
        // flags and filler: 6 bytes for each channel and 12 more.
        krnFileSeek(file, psd::kChannelInfoSize * (int32_t{e.channelCount} + 2), KRN_SEEK_CUR);
        uint32_t extraLength = 0;
        if (readU32(file, &extraLength) != FLT_SUCCESS)
            return FLT_ERR_READ;
        const int32_t extraStart = krnFileSeek(file, 0, KRN_SEEK_CUR);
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
        krnFileSeek(file, extraStart, KRN_SEEK_SET);
        krnFileSeek(file, static_cast<int32_t>(extraLength), KRN_SEEK_CUR);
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
