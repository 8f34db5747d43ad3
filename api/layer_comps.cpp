// Layer comps through the public library: the comps a document keeps, read
// on the first call that needs them (render/layer_comps.h), and the comp
// renders draw.
#include "api/document.h"
#include "api/read_entry.h"
#include "api/result_codes.h"
#include "render/layer_comps.h"

namespace {

// Fills doc.comps once. Only a success sets compsRead, so after a failure the next call reads
// again.
int32_t readComps(psdfilter_document& doc)
{
    if (doc.compsRead)
        return FLT_SUCCESS;
    const int32_t result = render::readLayerComps(*doc.source, doc.parsed, &doc.comps);
    doc.compsRead = result == FLT_SUCCESS;
    return result;
}

}  // namespace

extern "C" {

int psdfilter_get_comp_count(psdfilter_document* doc, int* count)
{
    if (!doc || !count)
        return PSDFILTER_ERR_ARGUMENT;
    *count = 0;
    // The count is already 0 here, so a failed read leaves the caller with 0.
    const int32_t result = readComps(*doc);
    if (result != FLT_SUCCESS)
        return api::publicResult(result);
    *count = static_cast<int>(doc->comps.comps.size());
    return PSDFILTER_OK;
}

int psdfilter_get_comp(psdfilter_document* doc, int index, psdfilter_layer_comp* comp)
{
    // The caller sets comp->size beforehand; a larger struct is accepted, and only the fields
    // known here are written.
    if (!doc || !comp || comp->size < sizeof(psdfilter_layer_comp))
        return PSDFILTER_ERR_ARGUMENT;
    const int32_t result = readComps(*doc);
    if (result != FLT_SUCCESS)
        return api::publicResult(result);
    if (index < 0 || static_cast<size_t>(index) >= doc->comps.comps.size())
        return PSDFILTER_ERR_ARGUMENT;
    const render::LayerComp& c = doc->comps.comps[static_cast<size_t>(index)];
    comp->id = c.id;
    // Points into the document's own text, not a copy: it lasts no longer than doc->comps.
    comp->name = doc->comps.text.data() + c.nameOffset;
    comp->name_length = c.nameLength;
    comp->captured = c.captured;
    return PSDFILTER_OK;
}

int psdfilter_set_render_comp(psdfilter_document* doc, int index)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    const int32_t result = readComps(*doc);
    if (result != FLT_SUCCESS)
        return api::publicResult(result);
    // -1 is accepted beside the comp indices: with 3 comps, -1 to 2 pass. The sign is tested
    // before the cast, which would turn -1 into a huge size.
    if (index < -1 || (index >= 0 && static_cast<size_t>(index) >= doc->comps.comps.size()))
        return PSDFILTER_ERR_ARGUMENT;
    doc->renderComp = index;
    return PSDFILTER_OK;
}

}  // extern "C"
