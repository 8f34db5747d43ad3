// psdfilter encode: a PNG, with optional layers from further PNGs, as a PSD
// file written by fltSave (a PSB file when a side is beyond 30,000 pixels). A layered file's merged image is the library's
// render of its layers, unless one is given with --merged.
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "cli/commands.h"
#include "cli/standard_output.h"
#include "cli/document.h"
#include "cli/failure.h"
#include "cli/output_files.h"
#include "cli/parallel.h"
#include "cli/png_io.h"
#include "psd/limits.h"
#include "toolkit/toolkit.h"

namespace cli {
namespace {

struct LayerSpec {
    std::string file;
    int32_t left = 0, top = 0;
    int32_t opacity = 255;
    std::string name;
    char blendKey[4] = {'n', 'o', 'r', 'm'};
};

std::vector<std::string> splitFields(const std::string& text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

LayerSpec parseLayer(const std::string& text)
{
    const std::vector<std::string> fields = splitFields(text);
    if (fields.size() > 6)
        throw UsageError("encode", "--layer takes at most FILE,x,y,opacity,name,blend: '" + text + "'");
    if (fields.size() == 2)
        throw UsageError("encode", "--layer needs both x and y: '" + text + "'");
    LayerSpec layer;
    layer.file = fields[0];
    if (layer.file.empty())
        throw UsageError("encode", "--layer needs a PNG file: '" + text + "'");
    if (fields.size() >= 3) {
        // Anywhere on (or off) the largest canvas a file holds.
        const int64_t most = psd::kMaxSideVersion2;
        layer.left = static_cast<int32_t>(parseInteger("encode", fields[1], -most, most, "the layer's x"));
        layer.top = static_cast<int32_t>(parseInteger("encode", fields[2], -most, most, "the layer's y"));
    }
    if (fields.size() >= 4 && !fields[3].empty()) {
        std::string opacity = fields[3];
        if (opacity.back() == '%') {
            opacity.pop_back();
            const int64_t percent = parseInteger("encode", opacity, 0, 100, "the layer's opacity in percent");
            layer.opacity = static_cast<int32_t>((percent * 255 + 50) / 100);
        } else {
            layer.opacity = static_cast<int32_t>(parseInteger("encode", opacity, 0, 255, "the layer's opacity"));
        }
    }
    layer.name = fields.size() >= 5 && !fields[4].empty() ? fields[4] : fileStem(layer.file);
    if (layer.name.size() > 255)
        throw UsageError("encode", "a layer name has at most 255 bytes");
    if (fields.size() >= 6) {
        const std::string& key = fields[5];
        if (key.empty() || key.size() > 4)
            throw UsageError("encode", "a blend key has one to four characters (norm, mul, scrn, over...), not '" +
                                           key + "'");
        for (char c : key) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                throw UsageError("encode", "a blend key is made of printable ASCII characters");
        }
        std::memset(layer.blendKey, ' ', 4);
        std::memcpy(layer.blendKey, key.data(), key.size());
    }
    return layer;
}

// Bitmaps and lists of one encode, freed on every exit.
struct EncodeResources {
    BitmapHandle image{};
    std::vector<std::unique_ptr<BitmapHandle>> alphas;
    BitmapList* list = nullptr;
    ~EncodeResources()
    {
        krnBitmapFree(&image);
        for (auto& alpha : alphas)
            krnBitmapFree(alpha.get());
        if (list)
            krnListFree(list);
    }
};

// What the PSD file cannot keep of a PNG, said on standard error once the
// file is written.
void noteLosses(std::vector<std::pair<std::string, std::string>>& notes, const std::string& file,
                const PngSummary& png, bool merged, int32_t bits)
{
    if (png.bitDepth == 16)
        notes.emplace_back(file, "16-bit samples are written at 8 bits (v x 255 / 65535): the PSD files this tool "
                                 "writes have 8 bits per sample");
    if (merged && png.alpha)
        notes.emplace_back(file, "its transparency is laid over white: the merged image of the PSD file has no "
                                 "transparency channel" +
                                     std::string(bits == 1 ? "" : " (give the picture as a --layer to keep it)"));
}

struct RenderRows {
    BitmapHandle* image = nullptr;
    size_t rowBytes = 0;
};

int copyRenderRows(void* user, uint32_t row, uint32_t count, const void* pixels, size_t stride)
{
    auto& rows = *static_cast<RenderRows*>(user);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    for (uint32_t k = 0; k < count; ++k) {
        const auto y = static_cast<int32_t>(row + k);
        if (y >= rows.image->height)
            return 1;
        std::memcpy(krnBitmapRow(rows.image, y), bytes + k * stride, rows.rowBytes);
    }
    return 0;
}

// The render of the layers of the file at `path` into the merged image;
// true when the render left something out.
bool renderInto(const std::string& path, const std::string& output, BitmapHandle& image, int jobs)
{
    const InputFile input(path);
    Document document(input, ReadSettings{0, jobs});
    RenderRows rows{&image, static_cast<size_t>(image.width) * (image.bitsPerPixel == 24 ? 3 : 1)};
    const int format = image.bitsPerPixel == 24 ? PSDFILTER_RGB8 : PSDFILTER_GRAY8;
    const int result = psdfilter_stream_render(document.handle(), format, copyRenderRows, &rows);
    if (result != PSDFILTER_OK) {
        const Failure failure = document.failure(result, "rendering the layers for the merged image");
        throw Failure(output, failure.what(), failure.code());
    }
    return psdfilter_render_skipped(document.handle()) != 0;
}

}  // namespace

int runEncode(const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor("encode", args, options);
    std::vector<std::string> operands;
    std::vector<LayerSpec> layers;
    std::string mergedFile;
    int32_t bits = 0;
    while (cursor.next()) {
        if (cursor.isOperand()) {
            operands.push_back(cursor.current());
        } else if (cursor.is("--bits")) {
            const std::string text = cursor.value();
            bits = static_cast<int32_t>(parseInteger("encode", text, 1, 24, "--bits"));
            if (bits != 1 && bits != 8 && bits != 24)
                throw UsageError("encode", "--bits must be 1, 8 or 24, not '" + text + "'");
        } else if (cursor.is("--layer")) {
            layers.push_back(parseLayer(cursor.value()));
        } else if (cursor.is("--merged")) {
            mergedFile = cursor.value();
            if (mergedFile.empty())
                throw UsageError("encode", "--merged needs a PNG file");
        } else {
            cursor.unknown();
        }
    }
    if (options.help) {
        writeStandardOutput(commandHelp("encode"));
        return 0;
    }
    if (operands.size() != 2)
        throw UsageError("encode", operands.size() < 2 ? "needs an input PNG file and an output PSD file"
                                                       : "takes one input and one output file");
    if (bits == 1 && !layers.empty())
        throw UsageError("encode", "a 1-bit (--bits 1) file cannot carry layers");
    if (!mergedFile.empty() && layers.empty())
        throw UsageError("encode", "--merged gives the merged image of a file with layers (--layer); without "
                                   "layers IN.png is the merged image");
    if (layers.size() > 4000)
        throw UsageError("encode", "too many layers");
    const std::string& input = operands[0];
    const std::string& output = operands[1];

    // With layers, IN.png is the bottom layer, at 0,0, named after its file.
    if (!layers.empty()) {
        LayerSpec bottom;
        bottom.file = input;
        bottom.name = fileStem(input);
        if (bottom.name.size() > 255)
            bottom.name.resize(255);
        layers.insert(layers.begin(), bottom);
    }
    const std::string& mergedSource = layers.empty() ? input : (mergedFile.empty() ? input : mergedFile);
    const bool renderMerged = !layers.empty() && mergedFile.empty();

    try {
        std::vector<std::string> inputs = {input};
        for (const LayerSpec& layer : layers)
            inputs.push_back(layer.file);
        if (!mergedFile.empty())
            inputs.push_back(mergedFile);
        refuseOutputOntoInput(output, inputs);
        const PngSummary main = inspectPng(mergedSource, options.maxPixels);
        std::vector<PngSummary> summaries;
        bool anyColour = main.colour;
        for (const LayerSpec& layer : layers) {
            summaries.push_back(inspectPng(layer.file, options.maxPixels));
            anyColour = anyColour || summaries.back().colour;
        }
        // fltSave writes a large document (PSB) when a side of the canvas is
        // beyond what a PSD file holds; the name says which the file is.
        const bool large =
            uint32_t(main.width) > psd::kMaxSideVersion1 || uint32_t(main.height) > psd::kMaxSideVersion1;
        if (large)
            requireExtension(output, ".psb",
                             "a " + std::to_string(main.width) + " x " + std::to_string(main.height) +
                                 " image is written as a large document (PSB): ");
        else
            requireExtension(output, ".psd");
        if (bits == 0)
            bits = anyColour && !(layers.empty() && main.palette) ? 24 : 8;
        std::vector<std::pair<std::string, std::string>> notes;
        if (!renderMerged)
            noteLosses(notes, mergedSource, main, true, bits);
        for (size_t i = 0; i < layers.size(); ++i) {
            if (i == 0 || layers[i].file != input)
                noteLosses(notes, layers[i].file, summaries[i], false, bits);
        }

        EncodeResources resources;
        PngTarget mainTarget = PngTarget::Rgb24;
        if (bits == 1)
            mainTarget = PngTarget::Bitmap1;
        else if (bits == 8)
            mainTarget = (main.palette && main.colour && layers.empty()) ? PngTarget::Indexed8 : PngTarget::Gray8;
        // A merged image to be rendered starts as IN.png over white, in the
        // canvas's size; the render replaces its pixels.
        readPng(mergedSource, mainTarget, resources.image, nullptr, options.maxPixels);

        std::vector<LayerInfo> infos(layers.size());
        if (!layers.empty()) {
            resources.list = krnListCreate();
            if (!resources.list)
                throw Failure(input, "cannot make the list of layers", FLT_ERR_NO_MEMORY);
        }
        for (size_t i = 0; i < layers.size(); ++i) {
            const LayerSpec& spec = layers[i];
            BitmapHandle layer{};
            // Owned by the resources from the start, so a failure below frees it.
            BitmapHandle* alpha = resources.alphas.emplace_back(std::make_unique<BitmapHandle>()).get();
            const bool hasAlpha = summaries[i].alpha;
            readPng(spec.file, bits == 24 ? PngTarget::Rgb24 : PngTarget::Gray8, layer, hasAlpha ? alpha : nullptr,
                    options.maxPixels);
            const int32_t added = krnListAdd(resources.list, &layer);
            krnBitmapFree(&layer);
            check(added, spec.file, "cannot add the layer to the list");
            LayerInfo& info = infos[i];
            info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
            info.left = spec.left;
            info.top = spec.top;
            info.opacity = static_cast<uint8_t>(spec.opacity);
            info.clipping = 0;
            std::memcpy(info.blendKey, spec.blendKey, 4);
            std::memcpy(info.name, spec.name.data(), spec.name.size());
            info.alphaBitmap = hasAlpha ? alpha : nullptr;
        }

        OutputFile out(output);
        const std::string path = out.namedPath();  // fltSave opens the file by name
        SaveCall call{};
        call.fileName = path.c_str();
        call.bitmap = &resources.image;
        call.bitsPerPixel = bits;
        call.prepareCallback = krnSavePrepare;
        call.saveRowCallback = krnSaveRow;
        call.releaseCallback = krnSaveRelease;
        call.layerList = resources.list;
        call.layerInfos = layers.empty() ? nullptr : infos.data();
        call.layerCount = static_cast<int32_t>(layers.size());
        // The tool welcomes threads: fltSave packs rows on as many as -j gives.
        const int jobs = options.jobs > 0 ? options.jobs : defaultJobs();
        krnSetWorkerThreads(jobs);
        auto save = [&] {
            const int32_t result = fltSave(&call);
            if (result != FLT_SUCCESS) {
                std::string words = resultWords(result);
                if (result == FLT_ERR_CREATE)
                    words = "cannot create the output file";
                throw Failure(output, words, result);
            }
        };
        save();
        if (renderMerged) {
            // The file as written is the renderer's input; written again
            // with the render as its merged image.
            if (renderInto(path, output, resources.image, jobs))
                notes.emplace_back(output, "the merged image leaves out layer content the renderer cannot draw");
            save();
        }
        out.commit();
        for (const auto& [subject, words] : notes)
            reportNotice(subject, words);
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        return 1;
    }
    return 0;
}

}  // namespace cli
