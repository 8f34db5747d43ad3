/*
 * Renders a document's layers and measures how far the result lies from the merged image stored in
 * the same file. One function opens the file, renders into a float buffer through a band callback,
 * then reads the merged planes as doubles on a 0 to 255 scale. The other brings the rendered
 * pixels to that scale and gathers the differences. The two share only the returned record, whose
 * skip text says why a file gives no comparison, while its result holds the outcome of the render.
 */
#include "testing/render_comparison.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/document.h"
#include "filter/filter.h"
#include "psd/merged_reader.h"
#include "render/document_input.h"
#include "render/layer_stack.h"
#include "render/renderer.h"

namespace fixture {

namespace {

struct Collected {
    size_t rowFloats;
    std::vector<float>* pixels;
};

// Each band is placed by its top row, so bands may arrive in any order; the buffer must already
// have its full size.
psd::Result collect(void* user, uint32_t top, uint32_t count, const float* band)
{
    auto* c = static_cast<Collected*>(user);
    std::memcpy(c->pixels->data() + top * c->rowFloats, band, count * c->rowFloats * sizeof(float));
    return psd::Result::Ok;
}

// Every depth ends on 0 to 255, so one tolerance serves all files. For 16 bits the divisor 257
// maps 65535 to exactly 255; 32-bit floats are clamped to 0..1 first, so 1.5 also gives 255.
double sampleOnScale(const uint8_t* p, int depth)
{
    if (depth == 8)
        return p[0];
    if (depth == 16)
        return (p[0] << 8 | p[1]) / 257.0;
    // The big-endian bytes are assembled as an integer, then copied bit for bit into the float.
    const uint32_t bits = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    float v;
    std::memcpy(&v, &bits, 4);
    return std::clamp(static_cast<double>(v), 0.0, 1.0) * 255.0;
}

psd::Result readMergedPlanes(psdfilter_document& doc, RenderedFile* file)
{
    const psd::Header& header = doc.parsed.header;
    psd::MergedReadOptions options;
    options.channels = static_cast<uint16_t>(file->colours + (file->mergedAlpha ? 1 : 0));
    psd::MergedReader reader;
    const psd::Result opened = reader.open(*doc.source, header, doc.parsed.merged, options);
    if (opened != psd::Result::Ok)
        return opened;
    const size_t pixels = size_t{header.width} * header.height;
    std::vector<uint8_t> row(reader.rowBytes());
    const size_t bytes = header.depth / 8u;
    for (int c = 0; c < reader.channels(); ++c) {
        std::vector<double> plane(pixels);
        for (uint32_t y = 0; y < header.height; ++y) {
            // The call names no row position, so row y depends on the calls running from the top
            // down.
            const psd::Result read = reader.read(c, 1, row.data(), row.size());
            if (read != psd::Result::Ok)
                return read;
            for (uint32_t x = 0; x < header.width; ++x)
                plane[size_t{y} * header.width + x] = sampleOnScale(row.data() + x * bytes, header.depth);
        }
        // A plane is added only once complete; after a failed read, merged holds just the planes
        // before it.
        file->merged.push_back(std::move(plane));
    }
    return psd::Result::Ok;
}

}  // namespace

RenderedFile renderBesideMerged(const std::string& path, int threads)
{
    RenderedFile file;
    psdfilter_document* doc = nullptr;
    if (psdfilter_open(path.c_str(), &doc) != PSDFILTER_OK) {
        file.skip = "cannot be opened";
        return file;
    }
    psdfilter_info info{};
    psdfilter_get_info(doc, &info);
    const psd::Header& header = doc->parsed.header;
    file.width = header.width;
    file.height = header.height;
    file.depth = header.depth;
    file.mode = header.mode;
    file.colours = render::colourSamplesOf(header.mode);
    // The extra channel must really be stored, since the merged reader is asked for colours + 1
    // channels when this is true.
    file.mergedAlpha = doc->parsed.mergedHasTransparency() && header.channels > file.colours;
    if (doc->parsed.layers.empty())
        file.skip = "no layer records";
    else if (!info.has_merged_data)
        file.skip = "placeholder merged image";
    else if (file.colours == 0 || header.depth == 1)
        file.skip = "colour mode the compositor does not blend in";
    if (!file.skip.empty()) {
        psdfilter_close(doc);
        return file;
    }

    render::DocumentLayers layers(*doc->source, doc->parsed, 0);
    render::RenderSettings settings;
    settings.threads = threads;
    // Each pixel holds its colour samples followed by alpha, so an RGB pixel takes 4 floats.
    const size_t S = static_cast<size_t>(file.colours + 1);
    file.pixels.assign(size_t{file.width} * file.height * S, 0.0f);
    Collected collected{size_t{file.width} * S, &file.pixels};
    render::RenderInput input;
    file.result = layers.input(&input);
    if (file.result == psd::Result::Ok)
        file.result = render::renderWorking(input, settings, collect, &collected, &file.skipped);
    if (file.result == psd::Result::Ok) {
        const psd::Result merged = readMergedPlanes(*doc, &file);
        // A failed merged read goes into skip and leaves result as the render set it.
        if (merged != psd::Result::Ok)
            file.skip = "merged image cannot be read (" + std::to_string(static_cast<int>(merged)) + ")";
    }
    psdfilter_close(doc);
    return file;
}

RenderDifference compareWithMerged(const RenderedFile& file)
{
    RenderDifference difference;
    const int C = file.colours;
    // With too few colour planes, as after a failed render, the default difference is returned.
    if (static_cast<int>(file.merged.size()) < C)
        return difference;
    const size_t S = static_cast<size_t>(C + 1);
    const bool alpha = file.mergedAlpha && static_cast<int>(file.merged.size()) > C;
    const size_t count = size_t{file.width} * file.height;
    const bool eightBit = file.depth == 8;
    double largest = 0, total = 0;
    size_t within = 0, samples = 0;
    for (size_t i = 0; i < count; ++i) {
        const float* px = &file.pixels[i * S];
        const double a = std::clamp(static_cast<double>(px[C]), 0.0, 1.0);
        double worst = 0;
        for (int c = 0; c < C; ++c) {
            // Colour is laid over white by its alpha before comparing: 0.5 at alpha 0.5 gives
            // 0.75, or 191.25, which rounds to 191 in an 8-bit file.
            double ours = std::clamp((px[c] * a + (1 - a)) * 255.0, 0.0, 255.0);
            if (eightBit)
                ours = std::round(ours);
            const double d = std::fabs(ours - file.merged[static_cast<size_t>(c)][i]);
            total += d;
            ++samples;
            worst = std::max(worst, d);
        }
        // Alpha counts towards the pixel's worst difference, but not towards the mean, which
        // covers colour samples only.
        if (alpha)
            worst = std::max(worst, std::fabs((eightBit ? std::round(a * 255.0) : a * 255.0) -
                                              file.merged[static_cast<size_t>(C)][i]));
        largest = std::max(largest, worst);
        // Counts whole pixels: a single sample more than 2 off excludes the pixel.
        within += worst <= 2.0;
    }
    difference.largest = largest;
    difference.mean = samples ? total / static_cast<double>(samples) : 0;
    difference.withinTwo = count ? 100.0 * static_cast<double>(within) / static_cast<double>(count) : 0;
    return difference;
}

}  // namespace fixture
