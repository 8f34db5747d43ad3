// The files a document's placed layers show: the linked-file blocks after
// the global mask (lnk2, lnkD, lnk3: files embedded in the document; lnkE:
// files linked from outside it), each entry with its unique id, file name,
// type and, when embedded, where its bytes lie. Placed layers refer to an
// entry by its unique id (psd/placed_layer.h).
//
// An entry: its length (8 bytes), the kind (liFD embedded, liFE external,
// liFA alias), a version (1 to 7), the unique id (a Pascal string), the
// file name (Unicode), file type and creator (four characters each), the
// data's length, an optional descriptor of how the file was opened, for
// external files the descriptor of the link (its paths), a date and the
// file's size, then the file's bytes, and by version a child document id,
// a modification time and a locked flag. Entries are padded to four bytes.
//
// The bytes stay in the source; only their place is kept, checked against
// the entry that holds them.
//
// Codes: Result::Read for an entry longer than its block, or fields past
// its end; Result::Format for a kind or version the reader does not know,
// or descriptors that do not parse; Result::NoMemory; the source's codes.
#pragma once

#include <cstdint>
#include <string_view>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/memory.h"

namespace psd {

// What a placed file is, from its first bytes.
enum class PlacedFileType : uint8_t {
    Unknown,
    Psd,
    Psb,
    Png,
    Jpeg,
    Tiff,
    Gif,
    Bmp,
    Pdf,
    Svg,
    WebP,
    Heif,
};

// The type's short name: "psd", "psb", "png", "jpeg", "tiff", ...; "unknown".
const char* placedFileTypeName(PlacedFileType type);
// The type the bytes begin as (at least the first 16 of the file).
PlacedFileType placedFileTypeOf(const uint8_t* bytes, size_t count);

enum class LinkKind : uint8_t {
    Embedded,  // liFD: the file's bytes are in the document
    External,  // liFE: the file is elsewhere; the link says where
    Alias,     // liFA
};

struct LinkedFile {
    LinkKind kind = LinkKind::Embedded;
    uint32_t version = 0;
    uint32_t uniqueId = 0, uniqueIdLength = 0;  // in LinkedFiles::text
    uint32_t fileName = 0, fileNameLength = 0;
    uint32_t path = 0, pathLength = 0;          // an external file's full path, as the link stores it
    char fileType[4] = {};                      // as stored ("png ", "8BPS", ...)
    char creator[4] = {};
    Region data;                                // the embedded bytes (length 0 when none)
    uint64_t fileSize = 0;                      // external files: the size the link gives
    PlacedFileType type = PlacedFileType::Unknown;  // from the embedded bytes' signature
    bool locked = false;
};

struct LinkedFiles {
    Array<LinkedFile> files;
    Array<char> text;

    std::string_view view(uint32_t offset, uint32_t length) const
    {
        return length == 0 ? std::string_view() : std::string_view(text.data() + offset, length);
    }
    std::string_view uniqueId(const LinkedFile& f) const { return view(f.uniqueId, f.uniqueIdLength); }
    std::string_view fileName(const LinkedFile& f) const { return view(f.fileName, f.fileNameLength); }
    std::string_view path(const LinkedFile& f) const { return view(f.path, f.pathLength); }
    // The entry with that unique id, or null.
    const LinkedFile* find(std::string_view uniqueId) const;
    void clear()
    {
        files.clear();
        text.clear();
    }
};

// Every entry of the document's linked-file blocks, in block order.
Result readLinkedFiles(ByteSource& source, const Document& document, LinkedFiles* out);

}  // namespace psd
