// Smart objects through the public library: the document's linked files
// (read once, on the first call), their embedded bytes, and a placed
// layer's placement, kept with the document.
#include <cstring>

#include "api/document.h"
#include "api/kernel_object.h"
#include "api/layer_data.h"
#include "api/result_codes.h"
#include "filter/filter.h"
#include "psd/linked_files.h"
#include "psd/placed_layer.h"
#include "psd/try_result.h"

namespace api {

struct DocumentLinks {
    int32_t result = FLT_SUCCESS;
    psd::LinkedFiles files;
    psd::KernelArray<char> strings;  // NUL-terminated copies the records point to
    psd::KernelArray<psdfilter_linked_file> records;
};

struct LayerPlacement {
    int32_t result = FLT_SUCCESS;
    psd::PlacedLayer layer;
    psd::KernelArray<char> strings;
    psdfilter_smart_object out{};
};

void endLinks(DocumentLinks* links)
{
    kernelDelete(links);
}

void endPlacement(LayerPlacement* placement)
{
    kernelDelete(placement);
}

namespace {

bool keep(psd::KernelArray<char>* strings, std::string_view text, size_t* at)
{
    *at = strings->size();
    char* to = strings->grow(text.size() + 1);
    if (!to)
        return false;
    if (!text.empty())
        std::memcpy(to, text.data(), text.size());
    return true;
}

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

int32_t publishLinks(DocumentLinks* links)
{
    const psd::LinkedFiles& files = links->files;
    const size_t count = files.files.size();
    if (count == 0)
        return FLT_SUCCESS;
    psd::KernelArray<size_t> at;
    if (!links->records.grow(count) || !at.grow(3 * count))
        return FLT_ERR_NO_MEMORY;
    for (size_t i = 0; i < count; ++i) {
        const psd::LinkedFile& f = files.files[i];
        if (!keep(&links->strings, files.uniqueId(f), &at[3 * i]) ||
            !keep(&links->strings, files.fileName(f), &at[3 * i + 1]) ||
            !keep(&links->strings, files.path(f), &at[3 * i + 2]))
            return FLT_ERR_NO_MEMORY;
    }
    const char* strings = links->strings.data();
    for (size_t i = 0; i < count; ++i) {
        const psd::LinkedFile& f = files.files[i];
        psdfilter_linked_file& r = links->records[i];
        r.unique_id = strings + at[3 * i];
        r.file_name = strings + at[3 * i + 1];
        r.path = strings + at[3 * i + 2];
        r.file_type = psd::placedFileTypeName(f.type);
        std::memcpy(r.stored_type, f.fileType, 4);
        r.stored_type[4] = '\0';
        r.link = linkOf(f.kind);
        r.length = f.data.length;
        r.file_size = f.fileSize;
    }
    return FLT_SUCCESS;
}

// The document's linked files, read on the first call.
int32_t documentLinks(psdfilter_document& doc, DocumentLinks** out)
{
    DocumentLinks*& links = doc.layerData.links();
    if (!links) {
        DocumentLinks* made = kernelNew<DocumentLinks>();
        if (!made)
            return FLT_ERR_NO_MEMORY;
        made->result = psd::readLinkedFiles(*doc.source, doc.parsed, &made->files);
        if (made->result == FLT_SUCCESS)
            made->result = publishLinks(made);
        // Memory that ran out may be there next time: only other outcomes are kept.
        if (made->result == FLT_ERR_NO_MEMORY) {
            kernelDelete(made);
            return FLT_ERR_NO_MEMORY;
        }
        links = made;
    }
    *out = links;
    return links->result;
}

int32_t publishPlacement(LayerPlacement* entry, const DocumentLinks* links)
{
    const psd::PlacedLayer& p = entry->layer;
    size_t id = 0, style = 0;
    if (!keep(&entry->strings, p.uniqueIdText(), &id) || !keep(&entry->strings, p.warpStyleText(), &style))
        return FLT_ERR_NO_MEMORY;
    psdfilter_smart_object& o = entry->out;
    o.unique_id = entry->strings.data() + id;
    o.warp_style = entry->strings.data() + style;
    o.linked_file = -1;
    for (size_t i = 0; i < links->files.files.size(); ++i)
        if (links->files.uniqueId(links->files.files[i]) == p.uniqueIdText()) {
            o.linked_file = static_cast<int>(i);
            break;
        }
    o.linked_outside = p.linkedOutside ? 1 : 0;
    std::memcpy(o.corners, p.corners, sizeof o.corners);
    o.has_perspective = p.hasPerspective ? 1 : 0;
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
    o.mesh = p.mesh.size() > 0 ? p.mesh.data() : nullptr;
    o.mesh_columns = p.meshColumns;
    o.mesh_rows = p.meshRows;
    return FLT_SUCCESS;
}

}  // namespace

int32_t linkedFileEntry(psdfilter_document& doc, int index, const psd::LinkedFile** file)
{
    DocumentLinks* links = nullptr;
    PSD_TRY(documentLinks(doc, &links));
    if (index < 0 || static_cast<size_t>(index) >= links->files.files.size())
        return FLT_ERR_LAYER_INDEX;
    *file = &links->files.files[static_cast<size_t>(index)];
    return FLT_SUCCESS;
}

namespace {

int32_t readPlacement(psdfilter_document& doc, const psd::LayerRecord& record, LayerPlacement* entry)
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
    api::DocumentLinks* links = nullptr;
    if (const int32_t result = api::documentLinks(*doc, &links); result != FLT_SUCCESS)
        return api::publicResult(result);
    *count = static_cast<int>(links->records.size());
    return PSDFILTER_OK;
}

int psdfilter_get_linked_file(psdfilter_document* doc, int index, const psdfilter_linked_file** file)
{
    if (!doc || !file)
        return PSDFILTER_ERR_ARGUMENT;
    *file = nullptr;
    api::DocumentLinks* links = nullptr;
    if (const int32_t result = api::documentLinks(*doc, &links); result != FLT_SUCCESS)
        return api::publicResult(result);
    if (index < 0 || static_cast<size_t>(index) >= links->records.size())
        return PSDFILTER_ERR_INDEX;
    *file = &links->records[static_cast<size_t>(index)];
    return PSDFILTER_OK;
}

int psdfilter_read_linked_file(psdfilter_document* doc, int index, uint64_t offset, void* buffer, size_t size)
{
    if (!doc || (!buffer && size > 0))
        return PSDFILTER_ERR_ARGUMENT;
    api::DocumentLinks* links = nullptr;
    if (const int32_t result = api::documentLinks(*doc, &links); result != FLT_SUCCESS)
        return api::publicResult(result);
    if (index < 0 || static_cast<size_t>(index) >= links->records.size())
        return PSDFILTER_ERR_INDEX;
    const psd::LinkedFile& file = links->files.files[static_cast<size_t>(index)];
    if (file.data.length == 0)
        return PSDFILTER_ERR_NO_DATA;
    if (offset > file.data.length || size > file.data.length - offset)
        return PSDFILTER_ERR_ARGUMENT;
    if (size == 0)
        return PSDFILTER_OK;
    return api::publicResult(doc->source->read(file.data.offset + offset, {static_cast<uint8_t*>(buffer), size}));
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
    if (!psd::isPlacedLayer(parsed, record))
        return PSDFILTER_ERR_NO_DATA;
    if (!doc->layerData.prepare(parsed.layers.size()))
        return PSDFILTER_ERR_NO_MEMORY;
    api::LayerPlacement*& entry = doc->layerData.placement(static_cast<size_t>(index));
    if (!entry) {
        api::LayerPlacement* made = api::kernelNew<api::LayerPlacement>();
        if (!made)
            return PSDFILTER_ERR_NO_MEMORY;
        made->result = api::readPlacement(*doc, record, made);
        if (made->result == FLT_ERR_NO_MEMORY) {
            api::kernelDelete(made);
            return PSDFILTER_ERR_NO_MEMORY;
        }
        entry = made;
    }
    if (entry->result != FLT_SUCCESS)
        return api::publicResult(entry->result);
    *smart_object = &entry->out;
    return PSDFILTER_OK;
}

}  // extern "C"
