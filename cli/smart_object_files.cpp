/*
 * Walks the document's linked files and gives each non-empty embedded one a relative output path,
 * writing nothing to disk itself. Each stored name passes through safeFileName before it becomes
 * part of a path, and a set of the names handed out keeps the paths distinct. A failed library
 * call ends the walk with an exception, so no partial list is returned.
 */
#include "cli/smart_object_files.h"

#include <set>

namespace cli {

namespace {

// The extension of a file type, for embedded files stored without a name.
std::string extensionOf(const std::string& type)
{
    if (type == "jpeg")
        return ".jpg";
    if (type == "unknown")
        return ".bin";
    return "." + type;
}

}  // namespace

std::string safeFileName(const std::string& text, size_t limit)
{
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= limit)
            break;
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores.
        out += kept ? static_cast<char>(c) : '_';
    }
    // Dots go after the limit was applied, so the result may be shorter than it: "../a b" becomes
    // ".._a_b", then "_a_b".
    while (!out.empty() && out.front() == '.')
        out.erase(out.begin());
    return out.empty() ? "file" : out;
}

std::vector<ExtractedSmartObject> embeddedFiles(const Document& document)
{
    std::vector<ExtractedSmartObject> files;
    int count = 0;
    const int result = psdfilter_get_linked_file_count(document.handle(), &count);
    if (result != PSDFILTER_OK)
        throw document.failure(result, "the linked files");
    std::set<std::string> used;
    for (int i = 0; i < count; ++i) {
        const psdfilter_linked_file* linked = nullptr;
        if (const int got = psdfilter_get_linked_file(document.handle(), i, &linked); got != PSDFILTER_OK)
            throw document.failure(got, "linked file " + std::to_string(i));
        if (linked->link != PSDFILTER_LINK_EMBEDDED || linked->length == 0)
            continue;
        ExtractedSmartObject file;
        // The index counts skipped entries too, so it can differ from the position in the returned
        // list.
        file.linkedFile = i;
        file.uniqueId = linked->unique_id;
        file.fileName = linked->file_name;
        file.fileType = linked->file_type;
        file.length = linked->length;
        const std::string name = file.fileName.empty() ? "file" + extensionOf(file.fileType) : file.fileName;
        const std::string stem = safeFileName(file.uniqueId, 64) + "-" + safeFileName(name, 100);
        std::string unique = stem;
        // insert fails on a name already taken; a second "ID-a.psd" becomes "2-ID-a.psd", a third
        // "3-ID-a.psd".
        for (int n = 2; !used.insert(unique).second; ++n)
            unique = std::to_string(n) + "-" + stem;
        file.file = std::string(kSmartObjectFolder) + "/" + unique;
        files.push_back(file);
    }
    return files;
}

}  // namespace cli
