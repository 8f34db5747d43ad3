// The files placed layers show, as extract --smart-objects writes them: each
// embedded file once, into smart-objects/, named by its unique id and file
// name made safe (never a path or a name the file chooses whole).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/document.h"

namespace cli {

inline constexpr const char* kSmartObjectFolder = "smart-objects";

struct ExtractedSmartObject {
    int linkedFile = 0;      // its index in the document's linked files
    std::string uniqueId;
    std::string fileName;    // as stored
    std::string fileType;    // by signature
    uint64_t length = 0;
    std::string file;        // "smart-objects/ID-NAME", relative to the extract's folder
};

// A name made of letters, digits, '.', '-' and '_' only (others become
// '_'), without a leading '.', at most `limit` bytes; "file" when nothing
// is left.
std::string safeFileName(const std::string& text, size_t limit);

// The document's embedded files, each with the name it is written under
// (unique among them).
std::vector<ExtractedSmartObject> embeddedFiles(const Document& document);

}  // namespace cli
