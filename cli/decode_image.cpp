/*
 * Decodes one picture of a document into a PNG and words the messages that go with it. decodeToPng
 * settles size, pixel form and metadata first, then starts one of three library stream calls with
 * deliverRows as the callback and a StreamState on its own stack as the shared state. The callback
 * makes the writer at the first band and parks any exception in the state. Once the stream call
 * has returned, decodeToPng looks at that exception, then the result code, then the row count, and
 * only then finishes the PNG.
 */
#include "cli/decode_image.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "cli/describe.h"
#include "cli/failure.h"
#include "cli/icc_profile.h"
#include "filter/filter.h"

namespace cli {
namespace {

// The pointers are borrowed from decodeToPng's arguments and locals, so a state must not outlive
// that call; the writer alone is owned and goes away with the state.
struct StreamState {
    const PixelForm* form = nullptr;
    std::FILE* out = nullptr;
    const std::string* outName = nullptr;
    const PngExtras* extras = nullptr;
    const PngOutput* png = nullptr;
    uint32_t height = 0;
    std::unique_ptr<PngWriter> writer;
    std::vector<uint8_t> pngRow;
    // Rows written so far, which is also the row number the next band must start at.
    uint32_t rows = 0;
    Progress* progress = nullptr;
    std::string what;
    // Set when the callback caught an exception; decodeToPng rethrows it.
    std::exception_ptr failure;
};

// Returns 0 when the whole band was written and 1 after storing an exception.
int deliverRows(void* user, uint32_t row, uint32_t count, const void* pixels, size_t stride)
{
    auto& state = *static_cast<StreamState*>(user);
    try {
        // The first band makes the writer and sizes the row buffer, which is then reused for every
        // row.
        if (!state.writer) {
            state.writer = std::make_unique<PngWriter>(state.out, *state.outName, state.form->layout,
                                                       static_cast<int32_t>(state.height), *state.extras, *state.png);
            state.pngRow.assign(state.form->layout.rowBytes(), 0);
        }
        // writeRow takes no row number, so rows must come from the top without gaps: after two
        // bands of 64 rows, the next must start at row 128.
        if (row != state.rows)
            throw Failure(*state.outName, "rows came out of order", FLT_ERR_READ);
        const auto* bytes = static_cast<const uint8_t*>(pixels);
        for (uint32_t k = 0; k < count; ++k) {
            packRow(*state.form, bytes + k * stride, state.pngRow.data());
            state.writer->writeRow(state.pngRow.data());
        }
        state.rows += count;
        // The division relies on decodeToPng refusing a height of 0; 128 rows of 512 report 0.25.
        if (state.progress)
            state.progress->fraction(static_cast<double>(state.rows) / state.height, state.what);
    } catch (...) {
        // No exception leaves the callback into the library's frames. Keeping it here preserves
        // its type and words until the stream call has returned.
        state.failure = std::current_exception();
        return 1;
    }
    return 0;
}

// Whether the profile describes the PNG's colours: an RGB profile for
// colour PNGs, a gray one for gray PNGs, and samples that are not linear
// (a 32-bit document's samples are linear light, which its profile does not
// describe as stored).
bool profileFits(const std::string& space, const PixelForm& form)
{
    if (form.linear)
        return false;
    // ICC colour space signatures are four characters padded with spaces, hence the blank in "RGB
    // ". A CMYK document's own profile matches neither case, so it is left out of the PNG.
    switch (form.layout.colour) {
    case PngColour::Gray:
    case PngColour::GrayAlpha: return space == "GRAY";
    default: return space == "RGB ";
    }
}

}  // namespace

// Works out the reason after the fact, as the library's code does not tell the cases apart: first
// the colour mode, then the nesting, and what remains is put down to unclosed group markers.
std::string renderRefusalWords(const Document& document)
{
    const psdfilter_info& info = document.info();
    switch (info.mode) {
    case PSDFILTER_MODE_GRAYSCALE:
    case PSDFILTER_MODE_DUOTONE:
    case PSDFILTER_MODE_RGB:
    case PSDFILTER_MODE_CMYK:
        break;
    default:
        return std::string("the renderer does not blend the layers of ") + modeName(info.mode) + " documents";
    }
    // The depth is not in the document's info, so all layers are described again here; a layer
    // inside two nested groups has depth 2.
    int deepest = 0;
    for (int depth : groupDepths(describeFile(document, true).layers))
        deepest = std::max(deepest, depth);
    if (deepest > PSDFILTER_MAX_GROUP_DEPTH)
        return "groups nested " + std::to_string(deepest) + " levels deep; the renderer draws at most " +
               std::to_string(PSDFILTER_MAX_GROUP_DEPTH);
    // Dividers that nothing closes count as groups too.
    return "groups nested deeper than the " + std::to_string(PSDFILTER_MAX_GROUP_DEPTH) +
           " levels the renderer draws (counting group markers that nothing closes)";
}

std::string pictureName(const DecodeRequest& request)
{
    switch (request.picture) {
    case Picture::Layer: return "layer " + std::to_string(request.layerIndex);
    case Picture::Render: return "render";
    case Picture::Merged: break;
    }
    return "merged image";
}

std::string skippedWords(unsigned skipped)
{
    // The order of this table is the order of the words in the sentence; a flag without an entry
    // is not mentioned.
    static const struct {
        unsigned flag;
        const char* words;
    } kinds[] = {{PSDFILTER_SKIPPED_EFFECTS, "layer effects"},
                 {PSDFILTER_SKIPPED_ADJUSTMENTS, "adjustment layers"},
                 {PSDFILTER_SKIPPED_FILLS, "fill layers without stored pixels"},
                 {PSDFILTER_SKIPPED_SHAPES, "vector shapes without stored pixels"},
                 {PSDFILTER_SKIPPED_OTHER, "other content it cannot draw"}};
    std::vector<std::string> names;
    for (const auto& kind : kinds) {
        if (skipped & kind.flag)
            names.push_back(kind.words);
    }
    if (names.empty())
        return {};
    std::string words = "the render leaves out ";
    for (size_t i = 0; i < names.size(); ++i) {
        // Only the last name is joined with "and": three names come out as "a, b and c", two as "a
        // and b".
        if (i > 0)
            words += i + 1 == names.size() ? " and " : ", ";
        words += names[i];
    }
    return words;
}

// The size checks come before the stream call, so a refused picture costs no decoding and leaves
// `out` untouched.
DecodeOutcome decodeToPng(Document& document, const DecodeRequest& request, std::FILE* out,
                          const std::string& outName, Progress* progress)
{
    const psdfilter_info& info = document.info();
    const std::string what = pictureName(request);
    uint64_t width = info.width, height = info.height;
    PngExtras extras;
    if (request.picture == Picture::Layer) {
        const psdfilter_layer layer = document.layer(request.layerIndex);
        // Where the layer stands on the canvas.
        extras.hasOffset = true;
        extras.offsetX = layer.left;
        extras.offsetY = layer.top;
        if (!layer.has_pixels) {
            // Widened before subtracting, as edges far apart overflow 32 bits: -2000000000 to
            // 2000000000 is 4000000000 wide.
            const int64_t w = int64_t{layer.right} - layer.left, h = int64_t{layer.bottom} - layer.top;
            // A layer with edges 10, 20, 110, 70 (left, top, right, bottom) is reported with its
            // 100 x 50 rectangle; group starts and rectangles without area get the other wording.
            throw Failure(document.path(),
                          w > 0 && h > 0 && layer.kind != PSDFILTER_LAYER_GROUP_START
                              ? what + ": no pixel data stored for its " + std::to_string(w) + " x " +
                                    std::to_string(h) + " rectangle"
                              : what + ": no pixels (an empty layer or a group marker)",
                          FLT_ERR_LAYER_REQUEST);
        }
        width = static_cast<uint64_t>(int64_t{layer.right} - layer.left);
        height = static_cast<uint64_t>(int64_t{layer.bottom} - layer.top);
    }
    // A picture of exactly maxPixels pixels still passes.
    if (request.maxPixels > 0 && width * height > request.maxPixels)
        throw Failure(document.path(),
                      what + ": " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels, above the limit of " + std::to_string(request.maxPixels) +
                          " pixels; --max-pixels N raises it",
                      FLT_ERR_TOO_LARGE);
    if (width == 0 || height == 0)
        throw Failure(document.path(), what + ": an empty image (0 pixels)", FLT_ERR_READ);

    uint8_t palette[768] = {};
    int paletteCount = 0;
    // The palette is asked for in indexed mode only; if that fails, the form is chosen with a
    // count of 0.
    if (info.mode == PSDFILTER_MODE_INDEXED && psdfilter_get_palette(document.handle(), palette, &paletteCount) != 0)
        paletteCount = 0;
    PixelForm form = choosePixelForm(info, request.picture, request.outputDepth, palette, paletteCount);
    // choosePixelForm is not given a layer's size, so the width is filled in here, before the
    // first band sizes its row buffer from the layout.
    form.layout.width = static_cast<int32_t>(width);

    // Rounded to the nearest whole number, so 299.6 becomes 300. The range test keeps the cast
    // within int32_t, and a missing or absurd resolution becomes 0.
    extras.pixelsPerInch = info.has_resolution && info.x_resolution >= 1 && info.x_resolution < 1e6
                               ? static_cast<int32_t>(info.x_resolution + 0.5)
                               : 0;
    extras.linear = form.linear;
    if (info.icc_profile && info.icc_profile_length > 0) {
        const std::span<const uint8_t> profile(info.icc_profile, info.icc_profile_length);
        if (profileFits(iccColourSpace(profile), form)) {
            extras.iccProfile = profile;
            extras.iccName = iccDescription(profile);
        }
    }

    StreamState state;
    state.form = &form;
    state.out = out;
    state.outName = &outName;
    state.extras = &extras;
    state.png = &request.png;
    state.height = static_cast<uint32_t>(height);
    state.progress = progress;
    state.what = what;
    int result = PSDFILTER_OK;
    switch (request.picture) {
    case Picture::Merged:
        result = psdfilter_stream_merged(document.handle(), form.format, deliverRows, &state);
        break;
    case Picture::Layer:
        result = psdfilter_stream_layer(document.handle(), request.layerIndex, form.format, deliverRows, &state);
        break;
    case Picture::Render:
        result = psdfilter_stream_render(document.handle(), form.format, deliverRows, &state);
        break;
    }
    // Checked before the result code, which would otherwise hide the real cause, such as a failed
    // write, behind a general stream error.
    if (state.failure)
        std::rethrow_exception(state.failure);
    if (result == PSDFILTER_ERR_UNSUPPORTED && request.picture == Picture::Render)
        throw Failure(document.path(), what + ": " + renderRefusalWords(document), FLT_ERR_UNSUPPORTED);
    if (result != PSDFILTER_OK)
        throw document.failure(result, what);
    // Success alone is not enough: the PNG was begun with the full height, so a short count must
    // not reach finish().
    if (state.rows != height || !state.writer)
        throw Failure(document.path(),
                      what + ": the library gave " + std::to_string(state.rows) + " of " + std::to_string(height) +
                          " rows",
                      FLT_ERR_READ);
    state.writer->finish();
    DecodeOutcome outcome;
    // Asked only after a render has run; for the other pictures skipped stays 0.
    if (request.picture == Picture::Render)
        outcome.skipped = psdfilter_render_skipped(document.handle());
    return outcome;
}

}  // namespace cli
