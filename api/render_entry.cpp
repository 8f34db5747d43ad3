// Rendering the layers: the compositor is not part of the library yet, so
// the render calls check their arguments and report that they cannot draw.
#include "api/document.h"

extern "C" {

int psdfilter_render(psdfilter_document* doc, int format, void* buffer, size_t stride)
{
    if (!doc || !buffer || psdfilter_format_bytes(format) == 0 || stride == 0)
        return PSDFILTER_ERR_ARGUMENT;
    return PSDFILTER_ERR_UNSUPPORTED;
}

int psdfilter_stream_render(psdfilter_document* doc, int format, psdfilter_rows_callback callback, void* user)
{
    (void)user;
    if (!doc || !callback || psdfilter_format_bytes(format) == 0)
        return PSDFILTER_ERR_ARGUMENT;
    return PSDFILTER_ERR_UNSUPPORTED;
}

unsigned psdfilter_render_skipped(const psdfilter_document* doc)
{
    return doc ? doc->renderSkipped : 0;
}

}  // extern "C"
