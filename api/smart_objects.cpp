// Smart objects through the public library: the document's linked files
// (read once, on the first call), their embedded bytes, and a placed
// layer's placement, kept with the document.
#include <cstring>

#include "api/document.h"
#include "api/layer_data.h"
#include "api/read_entry.h"
#include "api/result_codes.h"
#include "psd/linked_files.h"
#include "psd/placed_layer.h"
#include "psd/try_result.h"

namespace api {

// Reads a document's linked files and the placements of its layers on first request, keeps them
// with the document, and answers later calls from there. The calls that need linked files go
// through documentLinks, and a placement needs them too, to find its file by id. Callers receive
// pointers into the kept objects, so these must stay unchanged once published. A failure is kept
// like a success and returned again, except running out of memory, which is tried afresh on the
// next call.
struct DocumentLinks {
    // The outcome of the one read, given again by each later documentLinks call.
    psd::Result result = psd::Result::Ok;
    // Runs parallel to records: the same index means the same file in both, which
    // psdfilter_read_linked_file relies on when it checks an index against one and uses it in the
    // other.
    psd::LinkedFiles files;
    psd::Array<char> strings;  // NUL-terminated copies the records point to
    psd::Array<psdfilter_linked_file> records;
};

// One layer's placement. out points into strings and into layer's mesh, so the four members live
// and die together, and neither source may grow after publishPlacement.
struct LayerPlacement {
    psd::Result result = psd::Result::Ok;
    psd::PlacedLayer layer;
    psd::Array<char> strings;
    psdfilter_smart_object out{};
};

// DocumentLinks is defined only in this source file, so its destruction has to happen here as
// well.
void endLinks(DocumentLinks* links)
{
    psd::destroy(links);
}

void endPlacement(LayerPlacement* placement)
{
    psd::destroy(placement);
}

namespace {

// Appends a text and reports where it starts as an offset, because a later grow may move the array
// and leave a pointer dangling. Each text takes its length plus one byte: "ab", "" and "c" start
// at 0, 3 and 4.
bool keep(psd::Array<char>* strings, std::string_view text, size_t* at)
{
    *at = strings->size();
    char* to = strings->grow(text.size() + 1);
    if (!to)
        return false;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty())
        std::memcpy(to, text.data(), text.size());
    return true;
}

// Embedded, and a value outside the enumeration, end at the last return.
int linkOf(psd::LinkKind kind)
{
    switch (kind) {
    case psd::LinkKind::External:
        return PSDFILTER_LINK_EXTERNAL;
    case psd::LinkKind::Alias:
        return PSDFILTER_LINK_ALIAS;
    case psd::LinkKind::Embedded:
        break;
    }
    return PSDFILTER_LINK_EMBEDDED;
}

// Fills the public records in two passes: first all the texts are stored, then the records are
// pointed at them. A document without linked files is a success with no records.
psd::Result publishLinks(DocumentLinks* links)
{
    const psd::LinkedFiles& files = links->files;
    const size_t count = files.files.size();
    if (count == 0)
        return psd::Result::Ok;
    psd::Array<size_t> at;
    // Three offsets a file, for id, name and path: file 2 uses places 6, 7 and 8.
    if (!links->records.grow(count) || !at.grow(3 * count))
        return psd::Result::NoMemory;
    for (size_t i = 0; i < count; ++i) {
        const psd::LinkedFile& f = files.files[i];
        if (!keep(&links->strings, files.uniqueId(f), &at[3 * i]) ||
            !keep(&links->strings, files.fileName(f), &at[3 * i + 1]) ||
            !keep(&links->strings, files.path(f), &at[3 * i + 2]))
            return psd::Result::NoMemory;
    }
    // Taken after the last keep, when the array has stopped growing, so the pointers made from it
    // stay good.
    const char* strings = links->strings.data();
    for (size_t i = 0; i < count; ++i) {
        const psd::LinkedFile& f = files.files[i];
        psdfilter_linked_file& r = links->records[i];
        r.unique_id = strings + at[3 * i];
        r.file_name = strings + at[3 * i + 1];
        r.path = strings + at[3 * i + 2];
        r.file_type = psd::placedFileTypeName(f.type);
        std::memcpy(r.stored_type, f.fileType, 4);
        // The stored type is four bare bytes; the fifth makes it a C string.
        r.stored_type[4] = '\0';
        r.link = linkOf(f.kind);
        r.length = f.data.length;
        r.file_size = f.fileSize;
    }
    return psd::Result::Ok;
}

// The document's linked files, read on the first call.
psd::Result documentLinks(psdfilter_document& doc, DocumentLinks** out)
{
    // A reference to the document's own pointer, so assigning to it below is what keeps the
    // result.
    DocumentLinks*& links = doc.layerData.links();
    if (!links) {
        DocumentLinks* made = psd::make<DocumentLinks>();
        if (!made)
            return psd::Result::NoMemory;
        made->result = psd::readLinkedFiles(*doc.source, doc.parsed, &made->files);
        if (made->result == psd::Result::Ok)
            made->result = publishLinks(made);
        // Memory that ran out may be there next time: only other outcomes are kept.
        if (made->result == psd::Result::NoMemory) {
            psd::destroy(made);
            return psd::Result::NoMemory;
        }
        links = made;
    }
    *out = links;
    // The links are handed out even when the kept result is a failure, so callers must look at the
    // result first.
    return links->result;
}

psd::Result publishPlacement(LayerPlacement* entry, const DocumentLinks* links)
{
    const psd::PlacedLayer& p = entry->layer;
    size_t id = 0, style = 0;
    // Both texts go in before either pointer is taken, since storing the second can move the
    // first.
    if (!keep(&entry->strings, p.uniqueIdText(), &id) || !keep(&entry->strings, p.warpStyleText(), &style))
        return psd::Result::NoMemory;
    psdfilter_smart_object& o = entry->out;
    o.unique_id = entry->strings.data() + id;
    o.warp_style = entry->strings.data() + style;
    // Stays -1 when no linked file has the layer's id. Where several share the id, the first one
    // wins.
    o.linked_file = -1;
    for (size_t i = 0; i < links->files.files.size(); ++i)
        if (links->files.uniqueId(links->files.files[i]) == p.uniqueIdText()) {
            o.linked_file = static_cast<int>(i);
            break;
        }
    o.linked_outside = p.linkedOutside ? 1 : 0;
    std::memcpy(o.corners, p.corners, sizeof o.corners);
    o.has_perspective = p.hasPerspective ? 1 : 0;
    // Without a perspective this repeats the plain corners, so the field holds usable points
    // either way; has_perspective tells the two apart.
    std::memcpy(o.perspective, p.hasPerspective ? p.perspective : p.corners, sizeof o.perspective);
    o.has_size = p.hasSize ? 1 : 0;
    o.width = p.width;
    o.height = p.height;
    o.resolution = p.resolution;
    o.page = p.page;
    o.pages = p.pages;
    o.warp_value = p.warpValue;
    o.warp_perspective = p.warpPerspective;
    o.warp_perspective_other = p.warpPerspectiveOther;
    o.warp_vertical = p.warpVertical ? 1 : 0;
    std::memcpy(o.warp_bounds, p.warpBounds, sizeof o.warp_bounds);
    // Borrowed from entry->layer, and null for a layer without a mesh.
    o.mesh = p.mesh.size() > 0 ? p.mesh.data() : nullptr;
    o.mesh_columns = p.meshColumns;
    o.mesh_rows = p.meshRows;
    return psd::Result::Ok;
}

}  // namespace

// Gives other sources the core's entry rather than the public record, reading the links first if
// need be. The entry stays owned by the document, and file is left untouched on failure.
psd::Result linkedFileEntry(psdfilter_document& doc, int index, const psd::LinkedFile** file)
{
    DocumentLinks* links = nullptr;
    PSD_TRY(documentLinks(doc, &links));
    if (index < 0 || static_cast<size_t>(index) >= links->files.files.size())
        return psd::Result::Index;
    *file = &links->files.files[static_cast<size_t>(index)];
    return psd::Result::Ok;
}

namespace {

// The links come first because publishing compares ids against them. If they cannot be read the
// placement fails too, even where the layer's own data is sound.
psd::Result readPlacement(psdfilter_document& doc, const psd::LayerRecord& record, LayerPlacement* entry)
{
    DocumentLinks* links = nullptr;
    PSD_TRY(documentLinks(doc, &links));
    PSD_TRY(psd::readPlacedLayer(*doc.source, doc.parsed, record, &entry->layer));
    return publishPlacement(entry, links);
}

}  // namespace

}  // namespace api

extern "C" {

int psdfilter_get_linked_file_count(psdfilter_document* doc, int* count)
{
    if (!doc || !count)
        return PSDFILTER_ERR_ARGUMENT;
    *count = 0;
    // The count was set to 0 beforehand, so a failed read leaves the caller with 0 and not an old
    // value.
    return api::readInScope(*doc, [&](psd::Operation&) {
        api::DocumentLinks* links = nullptr;
        PSD_TRY(api::documentLinks(*doc, &links));
        *count = static_cast<int>(links->records.size());
        return psd::Result::Ok;
    });
}

// On success the pointer leads to a record the document owns and does not rebuild; on failure it
// is null.
int psdfilter_get_linked_file(psdfilter_document* doc, int index, const psdfilter_linked_file** file)
{
    if (!doc || !file)
        return PSDFILTER_ERR_ARGUMENT;
    *file = nullptr;
    return api::readInScope(*doc, [&](psd::Operation&) {
        api::DocumentLinks* links = nullptr;
        PSD_TRY(api::documentLinks(*doc, &links));
        if (index < 0 || static_cast<size_t>(index) >= links->records.size())
            return psd::Result::Index;
        *file = &links->records[static_cast<size_t>(index)];
        return psd::Result::Ok;
    });
}

int psdfilter_read_linked_file(psdfilter_document* doc, int index, uint64_t offset, void* buffer, size_t size)
{
    // A null buffer is accepted for a size of 0, which checks the index and range without reading.
    if (!doc || (!buffer && size > 0))
        return PSDFILTER_ERR_ARGUMENT;
    return api::readInScope(*doc, [&](psd::Operation&) {
        api::DocumentLinks* links = nullptr;
        PSD_TRY(api::documentLinks(*doc, &links));
        if (index < 0 || static_cast<size_t>(index) >= links->records.size())
            return psd::Result::Index;
        const psd::LinkedFile& linked = links->files.files[static_cast<size_t>(index)];
        if (linked.data.length == 0)
            return psd::Result::NoData;
        // Compares the size with what remains instead of adding it to the offset, a sum that could
        // wrap. Of 100 bytes at offset 90, a size of 10 passes and 11 is refused; offset 100
        // passes only with size 0.
        if (offset > linked.data.length || size > linked.data.length - offset)
            return psd::Result::Argument;
        if (size == 0)
            return psd::Result::Ok;
        // The caller's offset counts from the start of the embedded file, so the file's own
        // position in the source is added.
        return doc->source->read(linked.data.offset + offset, {static_cast<uint8_t*>(buffer), size});
    });
}

int psdfilter_get_smart_object(psdfilter_document* doc, int index, const psdfilter_smart_object** smart_object)
{
    if (!doc || !smart_object)
        return PSDFILTER_ERR_ARGUMENT;
    *smart_object = nullptr;
    const psd::Document& parsed = doc->parsed;
    if (index < 0 || static_cast<size_t>(index) >= parsed.layers.size())
        return PSDFILTER_ERR_INDEX;
    const psd::LayerRecord& record = parsed.layers[static_cast<size_t>(index)];
    // Not being a placed layer is answered here, before any links are read or an entry is made.
    if (!psd::isPlacedLayer(parsed, record))
        return PSDFILTER_ERR_NO_DATA;
    return api::readInScope(*doc, [&](psd::Operation&) {
        // Takes the layer count and can run out of memory, so it has to succeed before the layer's
        // slot is asked for.
        if (!doc->layerData.prepare(parsed.layers.size()))
            return psd::Result::NoMemory;
        api::LayerPlacement*& entry = doc->layerData.placement(static_cast<size_t>(index));
        if (!entry) {
            api::LayerPlacement* made = psd::make<api::LayerPlacement>();
            if (!made)
                return psd::Result::NoMemory;
            made->result = api::readPlacement(*doc, record, made);
            // Only this outcome leaves the slot empty for another try; other failures are kept in
            // the entry.
            if (made->result == psd::Result::NoMemory) {
                psd::destroy(made);
                return psd::Result::NoMemory;
            }
            entry = made;
        }
        // A kept failure ends here on each call, with the caller's pointer still null.
        PSD_TRY(entry->result);
        *smart_object = &entry->out;
        return psd::Result::Ok;
    });
}

}  // extern "C"
