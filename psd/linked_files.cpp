/*
 * Turns a document's linked-file blocks into one record per entry, with the strings of all entries
 * gathered in a single text array and addressed by offset and length. readLinkedFiles picks the
 * blocks by key, readBlock cuts a block into entries, and EntryReader decodes one entry in stored
 * order, since the place of a field depends on the sizes of those before it. The field reader is
 * shared and narrowed to the entry, so lengths found inside are measured against the entry and not
 * the block. Of embedded data only the head is read, to tell its type.
 */
#include "psd/linked_files.h"

#include <cstring>

#include "psd/descriptor.h"
#include "psd/field_reader.h"
#include "psd/try_result.h"
#include "psd/utf16.h"

namespace psd {

namespace {

struct Signature {
    PlacedFileType type;
    const char* name;
};

// placedFileTypeName searches this table by type, not by index, so the order of rows is free; a
// type without a row is named "unknown".
constexpr Signature kTypeNames[] = {
    {PlacedFileType::Unknown, "unknown"}, {PlacedFileType::Psd, "psd"},   {PlacedFileType::Psb, "psb"},
    {PlacedFileType::Png, "png"},         {PlacedFileType::Jpeg, "jpeg"}, {PlacedFileType::Tiff, "tiff"},
    {PlacedFileType::Gif, "gif"},         {PlacedFileType::Bmp, "bmp"},   {PlacedFileType::Pdf, "pdf"},
    {PlacedFileType::Svg, "svg"},         {PlacedFileType::WebP, "webp"}, {PlacedFileType::Heif, "heif"},
};

// The length is passed in because some signatures contain NUL bytes, where strlen would stop
// early.
bool startsWith(const uint8_t* bytes, size_t count, const char* prefix, size_t length)
{
    return count >= length && std::memcmp(bytes, prefix, length) == 0;
}

// Text that may open an SVG file: white space, a byte-order mark, an XML
// declaration or comments before "<svg".
bool looksLikeSvg(const uint8_t* bytes, size_t count)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes), count);
    // rfind with position 0 can match only at the start, so it serves as a prefix test that does
    // not scan the text.
    size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    const std::string_view rest = text.substr(at);
    // An XML declaration or comment alone proves nothing, so "<svg" must also occur somewhere in
    // the bytes given.
    return rest.rfind("<svg", 0) == 0 || ((rest.rfind("<?xml", 0) == 0 || rest.rfind("<!--", 0) == 0) &&
                                          text.find("<svg") != std::string_view::npos);
}

// The keys are four characters with no terminator, so they are compared with memcmp over exactly
// four bytes.
constexpr char kLinkedBlocks[][4] = {{'l', 'n', 'k', '2'}, {'l', 'n', 'k', 'D'}, {'l', 'n', 'k', '3'},
                                     {'l', 'n', 'k', 'E'}};

bool isKey(const char (&key)[4], const char* text)
{
    return std::memcmp(key, text, 4) == 0;
}

// Decodes a single entry; the caller must already have narrowed the reader to that entry's length.
// Strings go to the output's text array, and the record receives their offsets.
class EntryReader {
public:
    EntryReader(ByteSource& source, FieldReader& in, LinkedFiles* out) : source_(source), in_(in), out_(*out) {}

    Result read(LinkedFile* file)
    {
        char kind[4];
        in_.key(kind);
        file->version = in_.u32();
        // Kind and version are checked before anything else is decoded, because both decide which
        // fields follow.
        PSD_TRY(check());
        if (isKey(kind, "liFD"))
            file->kind = LinkKind::Embedded;
        else if (isKey(kind, "liFE"))
            file->kind = LinkKind::External;
        else if (isKey(kind, "liFA"))
            file->kind = LinkKind::Alias;
        else
            return Result::Format;
        if (file->version < 1 || file->version > 7)
            return Result::Format;
        PSD_TRY(pascal(&file->uniqueId, &file->uniqueIdLength));
        PSD_TRY(unicode(&file->fileName, &file->fileNameLength));
        in_.key(file->fileType);
        in_.key(file->creator);
        const uint64_t dataLength = in_.u64();
        const uint8_t openDescriptor = in_.u8();
        PSD_TRY(check());
        Descriptor descriptor;
        // The values of this descriptor are not used; it is parsed because its size is known only
        // by reading it, and the next field starts where it ends.
        if (openDescriptor != 0)
            PSD_TRY(readVersionedDescriptor(in_, &descriptor));
        switch (file->kind) {
        case LinkKind::External:
            PSD_TRY(readVersionedDescriptor(in_, &descriptor));
            PSD_TRY(linkPath(descriptor.root(), file));
            // The fields of a link depend on the version: version 2 has neither date nor data
            // here, version 3 has data but no date, and version 4 and later have both.
            if (file->version > 3)
                in_.skip(4 + 4 + 8);  // year, month, day, hour, minute, seconds
            file->fileSize = in_.u64();
            if (file->version > 2)
                PSD_TRY(data(dataLength, file));
            break;
        case LinkKind::Alias:
            in_.skip(8);
            break;
        case LinkKind::Embedded:
            PSD_TRY(data(dataLength, file));
            break;
        }
        if (file->version >= 5) {
            uint32_t childId = 0, childIdLength = 0;
            PSD_TRY(unicode(&childId, &childIdLength));
            // The child id was the last string appended, so cutting the text back to its start
            // removes it alone and leaves the offsets already stored valid.
            out_.text.shrink(childId);  // not kept
        }
        if (file->version >= 6)
            in_.skip(8);  // the asset's modification time
        if (file->version >= 7)
            file->locked = in_.u8() != 0;
        return check();
    }

private:
    Result check() const { return in_.failed() ? in_.result() : Result::Ok; }

    // Appends the text and returns its place as 32-bit numbers; a text array that would pass
    // UINT32_MAX is refused so the casts below lose nothing. A null from grow counts as failure
    // only when there are bytes to store.
    Result keep(std::string_view text, uint32_t* offset, uint32_t* length)
    {
        const size_t start = out_.text.size();
        if (start + text.size() > UINT32_MAX)
            return Result::NoMemory;
        char* to = out_.text.grow(text.size());
        if (!text.empty() && !to)
            return Result::NoMemory;
        if (!text.empty())
            std::memcpy(to, text.data(), text.size());
        *offset = static_cast<uint32_t>(start);
        *length = static_cast<uint32_t>(text.size());
        return Result::Ok;
    }

    Result pascal(uint32_t* offset, uint32_t* length)
    {
        const uint8_t count = in_.u8();
        // The count is a single byte, so 255 bytes hold the longest string possible.
        char bytes[255];
        in_.bytes({reinterpret_cast<uint8_t*>(bytes), count});
        PSD_TRY(check());
        return keep({bytes, count}, offset, length);
    }

    // A Unicode string, its terminating NULs left out.
    Result unicode(uint32_t* offset, uint32_t* length)
    {
        const uint32_t count = in_.u32();
        PSD_TRY(check());
        // The product is taken in 64 bits: a count of 0x80000000 would double to 0 in 32 bits and
        // pass. Checking first also bounds the loop by the bytes present.
        if (uint64_t{count} * 2 > in_.remaining())
            return Result::Read;
        const size_t start = out_.text.size();
        Utf16ToUtf8 decoder(&out_.text);
        for (uint32_t i = 0; i < count; ++i)
            if (!decoder.feed(in_.u16()))
                return Result::NoMemory;
        if (!decoder.finish())
            return Result::NoMemory;
        PSD_TRY(check());
        size_t end = out_.text.size();
        // Stopping at start keeps the trim inside this string, even if it is all NULs. The units
        // "a", "b", NUL give a length of 2.
        while (end > start && out_.text[end - 1] == '\0')
            --end;
        out_.text.shrink(end);
        if (end > UINT32_MAX)
            return Result::NoMemory;
        *offset = static_cast<uint32_t>(start);
        *length = static_cast<uint32_t>(end - start);
        return Result::Ok;
    }

    // The file's bytes: their place, and the type their first bytes say.
    Result data(uint64_t length, LinkedFile* file)
    {
        if (length > in_.remaining())
            return Result::Read;
        file->data = {in_.position(), length};
        uint8_t head[64] = {};
        // At most 64 bytes are examined. A shorter file passes its own length, so the zeros
        // filling the rest of the buffer are not taken for content; length 0 yields Unknown.
        const size_t headLength = length < sizeof head ? static_cast<size_t>(length) : sizeof head;
        PSD_TRY(source_.read(in_.position(), {head, headLength}));
        file->type = placedFileTypeOf(head, headLength);
        // The head was fetched from the source by position, so the skip covers the full length and
        // leaves the reader at the fields that follow the data.
        in_.skip(length);
        return check();
    }

    // Where an external file is: its full path, else the original one.
    Result linkPath(const DescriptorValue& link, LinkedFile* file)
    {
        std::string_view path = link["fullPath"].text();
        if (path.empty())
            path = link["originalPath"].text();
        // The relative path is the last resort. If it is empty too, an empty path is kept and the
        // entry is still accepted.
        if (path.empty())
            path = link["relPath"].text();
        return keep(path, &file->path, &file->pathLength);
    }

    ByteSource& source_;
    FieldReader& in_;
    LinkedFiles& out_;
};

Result readBlock(ByteSource& source, const TaggedBlock& block, LinkedFiles* out)
{
    FieldReader in(source, block.data);
    // An entry begins with an 8-byte length, so fewer bytes than that cannot start another one and
    // end the loop without an error.
    while (in.remaining() >= 8) {
        const uint64_t length = in.u64();
        if (in.failed())
            return in.result();
        if (length == 0)
            break;  // the zeros some writers pad the block with
        if (length > in.remaining())
            return Result::Read;
        // narrow returns the previous limit, which must be restored before the padding and the
        // next entry, as both lie outside this entry.
        const uint64_t limit = in.narrow(length);
        LinkedFile file;
        PSD_TRY(EntryReader(source, in, out).read(&file));
        in.restoreLimit(limit);
        if (!out->files.push(file))
            return Result::NoMemory;
        // Entries start at multiples of four bytes from the block's start.
        const uint64_t used = in.position() - block.data.offset;
        // With 109 bytes used, 109 % 4 is 1 and the pad is 3, so the next entry starts at 112. The
        // outer remainder turns a pad of 4 into 0 when the position is already aligned.
        const uint64_t pad = (4 - used % 4) % 4;
        // The last entry of a block may lack its padding; that ends the block normally.
        if (pad > in.remaining())
            break;
        in.skip(pad);
    }
    return in.result();
}

}  // namespace

const char* placedFileTypeName(PlacedFileType type)
{
    for (const Signature& s : kTypeNames)
        if (s.type == type)
            return s.name;
    return "unknown";
}

// Tests run from fixed signatures to the looser text search for SVG, which comes last so that it
// cannot claim a file with a binary signature.
PlacedFileType placedFileTypeOf(const uint8_t* b, size_t n)
{
    if (startsWith(b, n, "8BPS\x00\x01", 6))
        return PlacedFileType::Psd;
    if (startsWith(b, n, "8BPS\x00\x02", 6))
        return PlacedFileType::Psb;
    if (startsWith(b, n, "\x89PNG\r\n\x1a\n", 8))
        return PlacedFileType::Png;
    if (startsWith(b, n, "\xFF\xD8\xFF", 3))
        return PlacedFileType::Jpeg;
    if (startsWith(b, n, "II*\x00", 4) || startsWith(b, n, "MM\x00*", 4))
        return PlacedFileType::Tiff;
    if (startsWith(b, n, "GIF87a", 6) || startsWith(b, n, "GIF89a", 6))
        return PlacedFileType::Gif;
    // Two letters are weak evidence, so the 14 bytes of a BMP file header must be present as well.
    if (startsWith(b, n, "BM", 2) && n >= 14)
        return PlacedFileType::Bmp;
    if (startsWith(b, n, "%PDF-", 5))
        return PlacedFileType::Pdf;
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are left out of the comparison.
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0)
        return PlacedFileType::WebP;
    // The first four bytes are the box size; the brand at offset 8 decides. AVIF is reported as
    // Heif too.
    if (n >= 12 && std::memcmp(b + 4, "ftyp", 4) == 0 &&
        (std::memcmp(b + 8, "heic", 4) == 0 || std::memcmp(b + 8, "heix", 4) == 0 ||
         std::memcmp(b + 8, "mif1", 4) == 0 || std::memcmp(b + 8, "avif", 4) == 0))
        return PlacedFileType::Heif;
    if (looksLikeSvg(b, n))
        return PlacedFileType::Svg;
    return PlacedFileType::Unknown;
}

// A linear search in block order: with duplicate ids the first entry wins. The pointer refers into
// the files array, so it must not be used after that array is changed or cleared.
const LinkedFile* LinkedFiles::find(std::string_view id) const
{
    for (const LinkedFile& f : files)
        if (uniqueId(f) == id)
            return &f;
    return nullptr;
}

Result readLinkedFiles(ByteSource& source, const Document& document, LinkedFiles* out)
{
    out->clear();
    for (const TaggedBlock& block : document.documentTags) {
        bool linked = false;
        for (const char(&key)[4] : kLinkedBlocks)
            linked = linked || std::memcmp(block.key, key, 4) == 0;
        if (!linked)
            continue;
        const psd::Result result = readBlock(source, block, out);
        if (result != Result::Ok) {
            // One bad entry discards the entries of earlier blocks as well, so a caller sees
            // either the full list or an empty one.
            out->clear();
            return result;
        }
    }
    return Result::Ok;
}

}  // namespace psd
