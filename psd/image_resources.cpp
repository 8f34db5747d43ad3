/*
 * Finds resources by number in the document's index and decodes them into plain values. A missing
 * resource is not an error: the caller gets Result::Ok with an empty or default result. The
 * thumbnail and version readers fill a local value and hand it over only when complete, while the
 * alpha names are built in the caller's array and cleared again on failure.
 */
#include "psd/image_resources.h"

#include "psd/field_reader.h"
#include "psd/layer_properties.h"

namespace psd {

namespace {

constexpr uint64_t kThumbnailHeadBytes = 28;

bool appendByte(Array<char>* names, char c)
{
    return names->push(c);
}

Result readUnicodeAlphaNames(ByteSource& source, Region data, Array<char>* names)
{
    // The data is a run of names, each a 32-bit count and that many UTF-16 units. Fewer than 4
    // bytes left over at the end are ignored.
    FieldReader in(source, data);
    while (in.remaining() >= 4) {
        const uint32_t count = in.u32();
        // Widened to 64 bits before doubling, since a count of 0x80000000 would double to 0 in 32
        // bits and pass.
        if (uint64_t{count} * 2 > in.remaining())
            return Result::Read;
        // Decoded in pieces of up to 64 units; a high surrogate that ends a
        // piece is held back for the next, so pairs stay together.
        uint16_t units[65];
        size_t held = 0;
        uint32_t done = 0;
        while (done < count) {
            size_t n = held;
            while (n < 64 && done < count) {
                units[n++] = in.u16();
                ++done;
            }
            held = 0;
            // With 100 units of which the 64th is a high surrogate, the first piece appends 63 and
            // the second starts with the held unit, 37 in all. A high surrogate that ends the name
            // is not held, as nothing follows it.
            if (done < count && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF)
                held = 1;
            size_t kept = n - held;
            // Stored terminators are dropped from the last piece only, because one NUL is appended
            // below for every name. A count of 0 thus still yields an empty name and keeps the
            // later ones in position.
            while (kept > 0 && done == count && units[kept - 1] == 0)
                --kept;
            if (!appendUtf8(std::span<const uint16_t>(units, kept), names))
                return Result::NoMemory;
            if (held)
                units[0] = units[n - 1];
        }
        if (!appendByte(names, '\0'))
            return Result::NoMemory;
    }
    return in.result();
}

Result readPascalAlphaNames(ByteSource& source, Region data, Array<char>* names)
{
    FieldReader in(source, data);
    while (in.remaining() > 0) {
        const uint8_t length = in.u8();
        // Large enough for any length byte, so the length needs no check of its own.
        uint8_t bytes[255];
        in.bytes(std::span<uint8_t>(bytes, length));
        // Checked before the array grows, so bytes that were not read never become a name.
        if (in.failed())
            return in.result();
        char* out = names->grow(size_t{length} + 1);
        if (!out)
            return Result::NoMemory;
        for (uint8_t i = 0; i < length; ++i)
            out[i] = static_cast<char>(bytes[i]);
        out[length] = '\0';
    }
    return in.result();
}

}  // namespace

Region iccProfile(const Document& document)
{
    const ResourceEntry* entry = document.resource(kResourceIccProfile);
    return entry ? entry->data : Region{};
}

Result readThumbnail(ByteSource& source, const Document& document, Thumbnail* thumbnail)
{
    *thumbnail = Thumbnail{};
    const ResourceEntry* entry = document.resource(kResourceThumbnail);
    bool blueGreenRed = false;
    if (!entry) {
        entry = document.resource(kResourceThumbnailBgr);
        blueGreenRed = true;
    }
    // The choice between the two resources is made on presence alone: a 1036 entry that is too
    // short gives no thumbnail, even if 1033 exists.
    if (!entry || entry->data.length < kThumbnailHeadBytes)
        return Result::Ok;
    // Format, width, height, row bytes, total size, compressed size, bits
    // per pixel, planes.
    FieldReader in(source, Region{entry->data.offset, kThumbnailHeadBytes});
    Thumbnail t;
    t.format = in.u32();
    t.width = in.u32();
    t.height = in.u32();
    t.rowBytes = in.u32();
    in.skip(4);
    t.compressedSize = in.u32();
    t.bitsPerPixel = in.u16();
    if (in.failed())
        return in.result();
    t.present = true;
    t.blueGreenRed = blueGreenRed;
    // The length check above keeps this subtraction from wrapping; a resource of exactly 28 bytes
    // gives an empty region.
    t.data = Region{entry->data.offset + kThumbnailHeadBytes, entry->data.length - kThumbnailHeadBytes};
    *thumbnail = t;
    return Result::Ok;
}

Result readVersionInfo(ByteSource& source, const Document& document, VersionInfo* info)
{
    *info = VersionInfo{};
    const ResourceEntry* entry = document.resource(kResourceVersionInfo);
    // Four bytes of version and one flag byte are needed; a shorter resource leaves the defaults,
    // with hasRealMergedData true.
    if (!entry || entry->data.length < 5)
        return Result::Ok;
    FieldReader in(source, entry->data);
    VersionInfo v;
    v.version = in.u32();
    v.hasRealMergedData = in.u8() != 0;
    if (in.failed())
        return in.result();
    v.present = true;
    *info = v;
    return Result::Ok;
}

Result readAlphaNames(ByteSource& source, const Document& document, Array<char>* names)
{
    names->clear();
    Result result = Result::Ok;
    // The Pascal names are read only when the Unicode resource is absent, not when reading it
    // fails.
    if (const ResourceEntry* unicode = document.resource(kResourceUnicodeAlphaNames))
        result = readUnicodeAlphaNames(source, unicode->data, names);
    else if (const ResourceEntry* pascal = document.resource(kResourceAlphaNames))
        result = readPascalAlphaNames(source, pascal->data, names);
    if (result != Result::Ok)
        names->clear();
    return result;
}

}  // namespace psd
