// Rendering the layers: psdfilter_render and psdfilter_stream_render run the
// compositor (render/renderer.h) over the document's layers, read through
// render::DocumentLayers, in the kernel memory scope of one read. A
// document without layer records is its merged image, and renders as that.
#include "api/document.h"
#include "api/merged_read.h"
#include "api/read_entry.h"
#include "filter/filter.h"
#include "psd/try_result.h"
#include "render/document_input.h"
#include "render/output_rows.h"
#include "render/renderer.h"

namespace {

// Draws the whole document as one picture, into the caller's buffer or through the caller's rows
// callback. The two render entry points check their pointers, wrap the destination in a ReadTarget
// and meet in renderInScope, which runs renderDocument inside a memory scope. The number of
// skipped layers travels through the document: renderDocument clears renderSkipped before its
// first check and sets it again after a successful render, and psdfilter_render_skipped reads it
// later.
int32_t renderDocument(psdfilter_document& doc, int format, const api::ReadTarget& target, KrnMemScope* scope)
{
    doc.renderSkipped = 0;
    if (render::renderFormatBytes(format) == 0)
        return PSDFILTER_ERR_ARGUMENT;
    if (doc.parsed.layers.empty())
        return api::readMerged(doc, format, target, scope);

    render::DocumentLayers layers(*doc.source, doc.parsed, doc.maxPixels);
    // A negative renderComp means no layer comp is chosen; otherwise it is a position in
    // doc.comps, turned here into the comp's id. This comes before layers.input, which builds what
    // the renderer draws.
    if (doc.renderComp >= 0)
        PSD_TRY(layers.setComp(doc.comps, doc.comps.comps[static_cast<size_t>(doc.renderComp)].id));
    render::RenderInput input;
    PSD_TRY(layers.input(&input));
    render::RenderSettings settings;
    settings.threads = doc.threads;
    settings.maxPixels = doc.maxPixels;
    settings.scope = scope;
    unsigned skipped = 0;
    // The callback decides the route: bufferTarget never sets it, and callbackTarget sets it from
    // a pointer already checked for null.
    const int32_t result =
        target.callback
            ? render::renderStream(input, settings, format, target.callback, target.user, &skipped)
            : render::renderImage(input, settings, format, target.buffer, target.stride, &skipped);
    // A failed render reports 0 skipped layers, even if the renderer had counted some before it
    // stopped.
    doc.renderSkipped = result == FLT_SUCCESS ? skipped : 0;
    return result;
}

int renderInScope(psdfilter_document& doc, int format, const api::ReadTarget& target)
{
    // Capturing by reference is fine because readInScope calls the lambda before it returns.
    return api::readInScope([&](KrnMemScope* scope) { return renderDocument(doc, format, target, scope); });
}

}  // namespace

extern "C" {

int psdfilter_render(psdfilter_document* doc, int format, void* buffer, size_t stride)
{
    if (!doc || !buffer)
        return PSDFILTER_ERR_ARGUMENT;
    return renderInScope(*doc, format, api::bufferTarget(buffer, stride));
}

int psdfilter_stream_render(psdfilter_document* doc, int format, psdfilter_rows_callback callback, void* user)
{
    if (!doc || !callback)
        return PSDFILTER_ERR_ARGUMENT;
    return renderInScope(*doc, format, api::callbackTarget(callback, user));
}

unsigned psdfilter_render_skipped(const psdfilter_document* doc)
{
    return doc ? doc->renderSkipped : 0;
}

}  // extern "C"
