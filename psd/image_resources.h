// The image resources the public library reports, read from the document's
// resource index: the ICC profile, the thumbnail, the version info and the
// alpha-channel names. Each reads only its own resource's bytes.
#pragma once

#include <cstdint>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/memory.h"
#include "psd/result.h"

namespace psd {

inline constexpr uint16_t kResourceAlphaNames = 1006;
inline constexpr uint16_t kResourceThumbnailBgr = 1033;
inline constexpr uint16_t kResourceThumbnail = 1036;
inline constexpr uint16_t kResourceIccProfile = 1039;
inline constexpr uint16_t kResourceUnicodeAlphaNames = 1045;
inline constexpr uint16_t kResourceVersionInfo = 1057;

// The ICC profile's bytes (1039), or an empty region when the file has none.
Region iccProfile(const Document& document);

struct Thumbnail {
    bool present = false;
    uint32_t format = 0;         // 1 JPEG (the only one Photoshop writes), 0 raw
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowBytes = 0;       // raw rows: bytes a row
    uint32_t compressedSize = 0;  // JPEG: bytes of the JPEG data as the head gives them
    uint16_t bitsPerPixel = 0;
    bool blueGreenRed = false;   // resource 1033 (Photoshop 4) stores its pixels in that order
    Region data;                 // the JPEG (or raw) bytes after the 28-byte head
};
// The head of 1036, or else 1033, as stored (whether it describes what
// follows it is the caller's to judge). Result::Ok, with present = false
// without either or for a resource shorter than its head; or the source's
// code.
Result readThumbnail(ByteSource& source, const Document& document, Thumbnail* thumbnail);

struct VersionInfo {
    bool present = false;
    uint32_t version = 0;
    bool hasRealMergedData = true;  // a file without the resource is taken to have it
};
// 1057: its version and the "has real merged data" byte. Result::Ok (with
// present = false without the resource or for one too short for them), or
// the source's code.
Result readVersionInfo(ByteSource& source, const Document& document, VersionInfo* info);

// The names of the alpha channels as UTF-8, each followed by a NUL: from
// the Unicode names (1045) where the file has them, else the Pascal names
// (1006, bytes as stored). `names` is cleared first; empty when the file
// has neither. Result::Ok, Result::Read, Result::NoMemory.
Result readAlphaNames(ByteSource& source, const Document& document, Array<char>* names);

}  // namespace psd
