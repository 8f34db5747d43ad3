// The public library over any input: open from memory, the info, every
// layer's properties, the merged image and layers in formats chosen by the
// input's last bytes, the streamed merged image, the thumbnail and the
// render, into a buffer and streamed. Every result is a public code;
// nothing stays live after close.
#include <cstring>
#include <vector>

#include "api/psdfilter.h"
#include "fuzz/harness.h"

using namespace robust;

namespace {

// Reads of more pixels than this are refused by the document's limit, so
// that one input cannot make a run allocate gigabytes of output.
constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
// Layers read with pixels, at most, in one run.
constexpr int kMaxLayerReads = 16;

// A choice byte modulo the twelve entries picks one: byte 14 gives index 2, PSDFILTER_RGB8.
// Reordering or adding entries changes what a saved input reads.
constexpr int kFormats[] = {PSDFILTER_GRAY8,  PSDFILTER_GRAYA8,  PSDFILTER_RGB8,    PSDFILTER_RGBA8,
                            PSDFILTER_RGBA16, PSDFILTER_GRAY16,  PSDFILTER_GRAYA16, PSDFILTER_RGB16,
                            PSDFILTER_RGBA32F, PSDFILTER_INDEX8, 0,                 77};

// A code is public when psdfilter_error_name() gives it a name other than PSDFILTER_UNKNOWN, so a
// code without a name of its own there counts as a finding.
bool isPublicCode(int code)
{
    return code == PSDFILTER_OK || std::strcmp(psdfilter_error_name(code), "PSDFILTER_UNKNOWN") != 0;
}

void checkCode(int code, const char* what)
{
    if (!isPublicCode(code))
        finding(what, code);
}

// State shared by one stream call and its onRows() calls. The callers fill the first three fields
// by position, so their order matters; ok starts true and, once false, stays false.
struct StreamCheck {
    uint32_t nextRow = 0;
    uint32_t height = 0;
    size_t rowBytes = 0;
    bool ok = true;
};

// Returns 0 even for a bad band and leaves the verdict in check->ok, which the caller reads after
// the stream ends. With height 10, bands 0+4, 4+4 and 8+2 pass and leave nextRow at 10; a second
// band starting at row 5 fails.
int onRows(void* user, uint32_t row, uint32_t count, const void* pixels, size_t stride)
{
    auto* check = static_cast<StreamCheck*>(user);
    if (row != check->nextRow || count == 0 || row + count > check->height || !pixels || stride < check->rowBytes)
        check->ok = false;
    // Touch every byte handed over, so that ASan sees a short band.
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    // Volatile keeps the compiler from dropping reads whose result nobody uses.
    volatile uint8_t sink = 0;
    // ok is tested before the first read, because a rejected band may have null pixels or too
    // short a stride.
    for (uint32_t r = 0; r < count && check->ok; ++r)
        for (size_t i = 0; i < check->rowBytes; ++i)
            sink = static_cast<uint8_t>(sink ^ bytes[r * stride + i]);
    check->nextRow = row + count;
    return 0;
}

constexpr unsigned kSkippedFlags = PSDFILTER_SKIPPED_EFFECTS | PSDFILTER_SKIPPED_ADJUSTMENTS |
                                   PSDFILTER_SKIPPED_FILLS | PSDFILTER_SKIPPED_SHAPES | PSDFILTER_SKIPPED_OTHER;

// The layers rendered into the buffer and streamed: public codes, bands in
// order, the stream's rows the image's, known flags only.
void exerciseRender(psdfilter_document* doc, const psdfilter_info& info, int format, std::vector<uint8_t>& buffer)
{
    const size_t pixelBytes = psdfilter_format_bytes(format);
    // exercise() sized the buffer for width * height pixels of this format. Rows are packed: 100
    // RGBA8 pixels give a stride of 400.
    const int rendered = psdfilter_render(doc, format, buffer.data(), size_t{info.width} * pixelBytes);
    checkCode(rendered, "render result is no public code");
    const unsigned skipped = psdfilter_render_skipped(doc);
    if ((skipped & ~kSkippedFlags) != 0)
        finding("render reported flags it has no words for", static_cast<int64_t>(skipped));
    StreamCheck stream{0, info.height, size_t{info.width} * pixelBytes};
    const int streamed = psdfilter_stream_render(doc, format, onRows, &stream);
    checkCode(streamed, "stream_render result is no public code");
    // A stream that fails may stop early, but the bands it did deliver must still be in order;
    // only success requires all the rows.
    if (!stream.ok || (streamed == PSDFILTER_OK && stream.nextRow != info.height))
        finding("stream_render delivered rows out of order or too few", stream.nextRow, info.height);
    // Only success is compared, so the two calls may fail with different codes.
    if ((streamed == PSDFILTER_OK) != (rendered == PSDFILTER_OK))
        finding("render and stream_render of one document disagree", rendered, streamed);
}

// Choice bytes are drawn in this order: threads, format, a comp if there are any, then those of
// the layer reads. Adding or moving a choices.next() shifts the later choices to other bytes and
// so changes what saved inputs exercise.
void exercise(psdfilter_document* doc, Choices& choices)
{
    psdfilter_set_max_pixels(doc, kMaxPixels);
    // One to three threads: byte 5 gives 1 + 5 % 3 = 3.
    psdfilter_set_threads(doc, 1 + choices.next() % 3);
    psdfilter_info info;
    const int infoResult = psdfilter_get_info(doc, &info);
    checkCode(infoResult, "get_info result is no public code");
    if (infoResult != PSDFILTER_OK)
        return;
    if (info.layer_count < 0 || info.width == 0 || info.height == 0)
        finding("get_info gave an impossible document", info.layer_count, info.width);
    if ((info.icc_profile == nullptr) != (info.icc_profile_length == 0))
        finding("ICC profile pointer and length disagree", static_cast<int64_t>(info.icc_profile_length));
    // The pairing checked above makes the length non-zero here, so length - 1 cannot wrap. Reading
    // the first and last bytes lets ASan see a length that overstates the profile.
    if (info.icc_profile) {
        volatile uint8_t first = info.icc_profile[0], last = info.icc_profile[info.icc_profile_length - 1];
        (void)first, (void)last;
    }

    for (int i = 0; i < info.layer_count; ++i) {
        psdfilter_layer layer;
        const int result = psdfilter_get_layer(doc, i, &layer);
        if (result != PSDFILTER_OK)
            finding("get_layer of an index in range failed", i, result);
        // The fifth character of blend must be its terminator, and -1 is the one negative parent
        // allowed.
        if (!layer.name || layer.blend[4] != '\0' || layer.parent < -1 || layer.parent >= info.layer_count)
            finding("get_layer gave an impossible layer", i, layer.parent);
        (void)std::strlen(layer.name);
        // The layer's text and placement: a code, and records that hold.
        const psdfilter_text* text = nullptr;
        const int textResult = psdfilter_get_layer_text(doc, i, &text);
        checkCode(textResult, "get_layer_text result is no public code");
        if (textResult == PSDFILTER_OK) {
            (void)std::strlen(text->content), (void)std::strlen(text->warp_style);
            for (size_t r = 0; r < text->run_count; ++r) {
                (void)std::strlen(text->runs[r].font);
                // The sum is taken in 64 bits so that a large start cannot wrap round to a small
                // end. A run may end exactly at characters.
                if (uint64_t{text->runs[r].start} + text->runs[r].length > text->characters)
                    finding("a text run past the text", i, text->runs[r].start);
            }
        }
        const psdfilter_smart_object* placed = nullptr;
        const int placedResult = psdfilter_get_smart_object(doc, i, &placed);
        checkCode(placedResult, "get_smart_object result is no public code");
        if (placedResult == PSDFILTER_OK) {
            (void)std::strlen(placed->unique_id);
            double sum = 0;
            // A null mesh ends the loop at once; otherwise the mesh must hold 2 * columns * rows
            // numbers, 32 for 4 by 4.
            for (uint32_t m = 0; placed->mesh && m < 2 * placed->mesh_columns * placed->mesh_rows; ++m)
                sum += placed->mesh[m];
            (void)sum;
        }
    }
    int linked = 0;
    if (psdfilter_get_linked_file_count(doc, &linked) == PSDFILTER_OK) {
        for (int f = 0; f < linked; ++f) {
            const psdfilter_linked_file* file = nullptr;
            if (psdfilter_get_linked_file(doc, f, &file) != PSDFILTER_OK)
                finding("get_linked_file of an index in range failed", f);
            uint8_t head[64];
            // Reads the tail of the file, at most 64 bytes: length 1000 gives offset 936 and size
            // 64, length 10 gives offset 0 and size 10. An empty file is not read.
            const size_t size = file->length < sizeof head ? static_cast<size_t>(file->length) : sizeof head;
            if (size > 0)
                checkCode(psdfilter_read_linked_file(doc, f, file->length - size, head, size),
                          "read_linked_file result is no public code");
        }
    }
    // layer_count is the first index out of range, 0 in a document without layers, and any answer
    // but the index error is a finding.
    psdfilter_layer outside;
    if (psdfilter_get_layer(doc, info.layer_count, &outside) != PSDFILTER_ERR_INDEX)
        finding("get_layer past the last layer did not say so");

    const int format = kFormats[choices.next() % std::size(kFormats)];
    const size_t pixelBytes = psdfilter_format_bytes(format);
    const uint64_t pixels = uint64_t{info.width} * info.height;
    // The area is bounded before the buffer is allocated: 1024 by 1024 is just accepted, 1025 by
    // 1024 is not. A format of zero bytes per pixel also takes the else branch.
    if (pixelBytes > 0 && pixels <= kMaxPixels) {
        std::vector<uint8_t> buffer(static_cast<size_t>(pixels) * pixelBytes);
        checkCode(psdfilter_read_merged(doc, format, buffer.data(), size_t{info.width} * pixelBytes),
                  "read_merged result is no public code");
        StreamCheck stream{0, info.height, size_t{info.width} * pixelBytes};
        const int streamed = psdfilter_stream_merged(doc, format, onRows, &stream);
        checkCode(streamed, "stream_merged result is no public code");
        if (!stream.ok || (streamed == PSDFILTER_OK && stream.nextRow != info.height))
            finding("stream_merged delivered rows out of order or too few", stream.nextRow, info.height);
        exerciseRender(doc, info, format, buffer);
        // The layer comps: listed, and one of them rendered.
        int comps = 0;
        checkCode(psdfilter_get_comp_count(doc, &comps), "get_comp_count result is no public code");
        for (int i = 0; i < comps; ++i) {
            psdfilter_layer_comp comp{};
            comp.size = sizeof comp;
            if (psdfilter_get_comp(doc, i, &comp) != PSDFILTER_OK || !comp.name ||
                std::strlen(comp.name) > comp.name_length)
                finding("get_comp of an index in range failed or gave an impossible name", i);
        }
        // Testing comps first guards the modulo against zero, and a choice byte is used up only
        // when there is a comp to choose.
        if (comps > 0 && psdfilter_set_render_comp(doc, static_cast<int>(choices.next() % static_cast<unsigned>(comps))) ==
                             PSDFILTER_OK) {
            exerciseRender(doc, info, format, buffer);
            // Back to -1 so that the chosen comp does not stay set for the reads that follow.
            psdfilter_set_render_comp(doc, -1);
        }
    } else {
        // No buffer was made for this case, so the call gets null and must still answer with a
        // public code.
        checkCode(psdfilter_read_merged(doc, format, nullptr, 0), "read_merged result is no public code");
    }

    const int reads = info.layer_count < kMaxLayerReads ? info.layer_count : kMaxLayerReads;
    for (int r = 0; r < reads; ++r) {
        // The loop does not run without layers, so the modulo has no zero divisor. With 5 layers,
        // byte 7 and r = 0 give layer 2; as each pass draws a new byte, a layer can come up twice.
        const int i = (choices.next() + r) % info.layer_count;
        psdfilter_layer layer;
        if (psdfilter_get_layer(doc, i, &layer) != PSDFILTER_OK)
            continue;
        // Widened before subtracting, so edges far apart cannot overflow. An inverted rectangle
        // gives a negative size, which the test below sends to the else branch.
        const int64_t width = int64_t{layer.right} - layer.left, height = int64_t{layer.bottom} - layer.top;
        const int layerFormat = kFormats[choices.next() % std::size(kFormats)] |
                                ((choices.next() & 1) ? PSDFILTER_WITH_MASK : 0);
        const size_t bytes = psdfilter_format_bytes(layerFormat & ~PSDFILTER_WITH_MASK);
        if (width > 0 && height > 0 && bytes > 0 && uint64_t(width) * uint64_t(height) <= kMaxPixels) {
            std::vector<uint8_t> buffer(static_cast<size_t>(width * height) * bytes);
            checkCode(psdfilter_read_layer(doc, i, layerFormat, buffer.data(), static_cast<size_t>(width) * bytes),
                      "read_layer result is no public code");
        } else {
            // Empty or oversized layers and formats without a pixel size still get a real call; a
            // write past these 16 bytes would show up in ASan.
            uint8_t one[16];
            checkCode(psdfilter_read_layer(doc, i, layerFormat, one, sizeof one), "read_layer result is no public code");
        }
    }

    if (info.has_thumbnail && uint64_t{info.thumbnail_width} * info.thumbnail_height <= kMaxPixels) {
        std::vector<uint8_t> thumbnail(size_t{info.thumbnail_width} * info.thumbnail_height * 4);
        checkCode(psdfilter_read_thumbnail(doc, PSDFILTER_RGBA8, thumbnail.data(), size_t{info.thumbnail_width} * 4),
                  "read_thumbnail result is no public code");
    }
}

}  // namespace

// libFuzzer calls this once before the first input, so the allocation limits hold for every run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The counts are taken before anything is opened, and the inner scope ends before check(), so
    // vectors and document are gone when the counts are compared.
    const LeakCheck leaks;
    {
        // The choice bytes are not cut off the input: the library parses the same bytes that
        // next() reads from the end.
        Choices choices{data, size};
        psdfilter_document* doc = nullptr;
        const int opened = psdfilter_open_memory(data, size, &doc);
        checkCode(opened, "open_memory result is no public code");
        if (opened != PSDFILTER_OK && doc)
            finding("a failed open left a document");
        if (opened == PSDFILTER_OK) {
            exercise(doc, choices);
            // exercise() may return early but never closes the document, so this single close
            // covers all its paths.
            psdfilter_close(doc);
        }
    }
    leaks.check();
    return 0;
}
