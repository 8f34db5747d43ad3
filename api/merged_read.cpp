// psdfilter_read_merged and psdfilter_stream_merged: the merged image in the
// caller's format. Raw and PackBits images are decoded in bands on every
// core the document may use; so are ZIP images once inflated in one pass
// into planes, where the read's memory budget allows them (otherwise they
// are streamed channel by channel, their channels' inflaters in parallel).
#include "api/merged_read.h"

#include "api/band_runner.h"
#include "api/banded_read.h"
#include "api/document.h"
#include "api/kernel_object.h"
#include "api/read_entry.h"
#include "filter/filter.h"
#include "psd/guards.h"
#include "psd/merged_reader.h"
#include "psd/psd_layout.h"
#include "psd/try_result.h"

namespace api {

namespace {

struct BandStreams {
    psd::RowStream channel[api::StoredBand::kMaxChannels];
};

}  // namespace

int32_t readMerged(psdfilter_document& doc, int format, const ReadTarget& target, KrnMemScope* scope)
{
    api::FormatShape shape;
    if (!api::describeFormat(format, &shape))
        return PSDFILTER_ERR_ARGUMENT;
    const psd::Header& header = doc.parsed.header;
    if (doc.maxPixels != 0 && uint64_t{header.width} * header.height > doc.maxPixels)
        return PSDFILTER_ERR_TOO_LARGE;
    if (!target.callback &&
        (!target.buffer ||
         !psd::rowsFitAt(target.buffer, target.stride, size_t{header.width} * shape.pixelBytes(), header.height)))
        return PSDFILTER_ERR_ARGUMENT;
    const psdfilter_info* info = nullptr;
    PSD_TRY(api::documentInfo(doc, &info));
    if (!doc.parsed.merged.present)
        return PSDFILTER_ERR_NO_PIXELS;
    const int colour = psd::colourChannelsOf(header.mode);
    if (colour == 0 || header.channels < colour)
        return FLT_ERR_UNSUPPORTED;
    const bool alpha = shape.alpha && info->merged_has_transparency;

    psd::MergedReadOptions options;
    options.channels = static_cast<uint16_t>(colour + (alpha ? 1 : 0));
    options.threads = static_cast<uint32_t>(doc.threads);
    // A ZIP image is inflated in one pass into planes when they and the
    // stream fit in what the read's budget leaves beside its band buffers.
    const size_t budget = krnMemBudget(), live = krnMemScopeLive(scope);
    options.planeMemory = budget > live + api::kReadMemory ? budget - live - api::kReadMemory : 0;
    psd::MergedReader reader;
    PSD_TRY(reader.open(*doc.source, header, doc.parsed.merged, options));

    api::BandedRead read;
    read.mode = header.mode;
    read.depth = header.depth;
    read.format = shape;
    read.width = header.width;
    read.height = header.height;
    read.colourChannels = colour;
    read.alpha = alpha;
    // Photoshop stores the merged image of a transparent document over white.
    read.options.unmatte = alpha;
    read.options.palette = doc.paletteCount > 0 ? doc.palette : nullptr;
    const bool parallel = reader.randomAccess() && doc.threads != 1;
    read.threads = parallel ? doc.threads : 1;
    read.scope = scope;
    const int channels = options.channels;
    // Raw and PackBits bands are read through streams kept by each thread
    // for the whole read, so that their windows are made once a thread, not
    // once a band.
    api::KernelObjects<BandStreams> streams;
    const bool bandStreams = parallel && reader.bandStreams();
    if (bandStreams && !streams.make(static_cast<size_t>(api::threadsFor(read.threads, header.height))))
        return FLT_ERR_NO_MEMORY;
    read.fetch = [&](int worker, uint32_t firstRow, uint32_t rows, const api::StoredBand& band) -> int32_t {
        for (int c = 0; c < channels; ++c) {
            if (bandStreams) {
                psd::RowStream& stream = streams[static_cast<size_t>(worker)].channel[c];
                PSD_TRY(reader.openBand(c, firstRow, rows, &stream));
                PSD_TRY(stream.read(band.channel[c], band.rowBytes, rows));
            } else if (parallel) {
                PSD_TRY(reader.readBand(c, firstRow, rows, band.channel[c], band.rowBytes));
            } else {
                PSD_TRY(reader.read(c, rows, band.channel[c], band.rowBytes));
            }
        }
        return FLT_SUCCESS;
    };
    return api::runBandedRead(read, target);
}

}  // namespace api

extern "C" {

int psdfilter_read_merged(psdfilter_document* doc, int format, void* buffer, size_t stride)
{
    // The lambda dereferences the document, so null is refused first; the buffer is checked in
    // readMerged.
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    const api::ReadTarget target = api::bufferTarget(buffer, stride);
    return api::readInScope([&](KrnMemScope* scope) { return api::readMerged(*doc, format, target, scope); });
}

int psdfilter_stream_merged(psdfilter_document* doc, int format, psdfilter_rows_callback callback, void* user)
{
    // Without this test a null callback would make readMerged treat the target as a buffer.
    if (!doc || !callback)
        return PSDFILTER_ERR_ARGUMENT;
    const api::ReadTarget target = api::callbackTarget(callback, user);
    return api::readInScope([&](KrnMemScope* scope) { return api::readMerged(*doc, format, target, scope); });
}

}  // extern "C"
