// What the public library reads of a document's settings on request (a text
// layer's text, a placed layer's placement, the document's linked files)
// and keeps until the document closes: entries made on the first call, with
// the records and strings the caller is handed.
#pragma once

#include <cstdint>

#include "psd/memory.h"
#include "psd/result.h"

namespace api {

struct LayerText;
struct LayerPlacement;
struct DocumentLinks;

// The document's memory, ended with the document.
class LayerDataCache {
public:
    LayerDataCache() = default;
    LayerDataCache(const LayerDataCache&) = delete;
    LayerDataCache& operator=(const LayerDataCache&) = delete;
    ~LayerDataCache();

    // Room for an entry of each of `count` layers (the document's count,
    // the same at every call). False when the memory cannot be had.
    [[nodiscard]] bool prepare(size_t count);
    // Layer `index`'s entries, null until made; after prepare.
    LayerText*& text(size_t index) { return texts_[index]; }
    LayerPlacement*& placement(size_t index) { return placements_[index]; }
    // The document's linked files, null until read.
    DocumentLinks*& links() { return links_; }

private:
    psd::Array<LayerText*> texts_;
    psd::Array<LayerPlacement*> placements_;
    DocumentLinks* links_ = nullptr;
};

}  // namespace api

struct psdfilter_document;
namespace psd {
struct LinkedFile;
}

namespace api {

// Linked file `index` of the document as the core read it (after
// psdfilter_get_linked_file has given its record): psd::Result::Ok, or the
// failure of reading the linked files.
psd::Result linkedFileEntry(psdfilter_document& doc, int index, const psd::LinkedFile** file);

// Kept as a record of the library's answer: made once, ended with the cache.
void endText(LayerText* text);
void endPlacement(LayerPlacement* placement);
void endLinks(DocumentLinks* links);

}  // namespace api
