// The public library's writer: psdfilter_writer_* over the core's
// EditableDocument. Pixels are read from the caller's buffers as they are
// encoded; a changed document's merged image is the render of the layers as
// saved, read back from the file being written. Outputs that cannot be
// written at random places (pipes, the caller's callback) are written
// through a temporary file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/psdfilter.h"
#include "api/result_codes.h"
#include "filter/filter.h"
#include "filter/load_scope.h"
#include "psd/blend_keys.h"
#include "psd/byte_source.h"
#include "psd/editable_document.h"
#include "psd/layer_name.h"
#include "psd/psd_layout.h"
#include "psd/try_result.h"
#include "render/document_input.h"
#include "render/merged_samples.h"
#include "render/renderer.h"

// State behind one writer handle. A new document has no source and an empty path; an opened one
// keeps its source for as long as the document may read from it. Members are destroyed in reverse
// order, so the document goes before the source it was opened on.
struct psdfilter_writer {
    std::unique_ptr<psd::DescriptorSource> source;
    psd::EditableDocument document;
    std::string path;            // of the file opened for editing
    // Compared by unchangedSinceOpen before and after each save.
    struct stat opened {};       // as it was when opened
    // Handed to the core as it is. psdfilter_writer_new accepts -1 to 3; a writer made by
    // psdfilter_writer_open keeps -1.
    int compression = -1;
    int threads = 0;             // 0: every core
};

namespace {

// One channel of interleaved pixels in the caller's buffer, as the file
// stores it: 8-bit samples as they are, 16-bit and float samples
// big-endian. A colour channel of a merged image with alpha is laid over
// white by that alpha, as Photoshop stores it; a bitmap document's indices
// (0 white, 1 black) are packed eight to a byte.
class InterleavedRows final : public psd::SampleRows {
public:
    // How row() turns the caller's samples into stored ones; channelsOf picks it for each channel.
    enum class Form { Plain, OverWhite, Bits };

    InterleavedRows(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height, uint16_t depth,
                    size_t pixelSamples, size_t channel, Form form = Form::Plain)
        : SampleRows(width, height, depth), pixels_(pixels), stride_(stride), pixelSamples_(pixelSamples),
          channel_(channel), form_(form)
    {
    }

    // Reads the caller's memory at the time of the call, so the buffer must stay valid and
    // unchanged until the saves that use it are done.
    void row(uint32_t y, uint8_t* out) const override
    {
        const uint8_t* in = pixels_ + size_t{y} * stride_;
        switch (form_) {
        case Form::Bits:
            return packBits(in, out);
        case Form::OverWhite:
            return depth() == 8 ? overWhite8(in, out) : depth() == 16 ? overWhite16(in, out) : overWhite32(in, out);
        case Form::Plain:
            break;
        }
        // From here the depth is 8, 16 or 32, giving 1, 2 or 4 bytes. For channel 2 of 16-bit RGBA
        // the first sample is at byte 4 and the next one 8 bytes further on.
        const size_t bytes = depth() / 8;
        in += channel_ * bytes;
        const size_t step = pixelSamples_ * bytes;
        for (uint32_t x = 0; x < width(); ++x, in += step, out += bytes) {
            if (bytes == 1) {
                *out = *in;
            } else if (bytes == 2) {
                // memcpy, because nothing requires the caller's buffer to be aligned for 16-bit
                // access. The shifts put the high byte first whatever the machine's byte order:
                // 0x1234 is written as 0x12, 0x34.
                uint16_t v;
                std::memcpy(&v, in, 2);
                out[0] = static_cast<uint8_t>(v >> 8);
                out[1] = static_cast<uint8_t>(v);
            } else {
                // A float sample is moved as its 32 bits; its value is not converted.
                uint32_t v;
                std::memcpy(&v, in, 4);
                for (int k = 0; k < 4; ++k)
                    out[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
            }
        }
    }

private:
    // The first pixel takes the highest bit of a byte. Pixel 9 goes to byte 1 (9 >> 3) with mask
    // 0x80 >> 1 = 0x40. Any index other than 0 sets the bit.
    void packBits(const uint8_t* in, uint8_t* out) const
    {
        // Bits are only ever set below, so the row has to start at zero; this also leaves the
        // unused bits of the last byte 0.
        std::memset(out, 0, rowBytes());
        for (uint32_t x = 0; x < width(); ++x)
            if (in[x * pixelSamples_] != 0)
                out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
    }
    // Computes v * a + white * (1 - a) in whole numbers, where adding 127 before the division
    // rounds to nearest. With v = 100 and a = 128: 12800 + 32385 + 127 = 45312, and 45312 / 255
    // gives 177. Alpha 0 gives 255 and alpha 255 gives v back.
    void overWhite8(const uint8_t* in, uint8_t* out) const
    {
        const size_t alpha = pixelSamples_ - 1;
        for (uint32_t x = 0; x < width(); ++x, in += pixelSamples_) {
            const unsigned a = in[alpha];
            out[x] = static_cast<uint8_t>((in[channel_] * a + 255u * (255u - a) + 127u) / 255u);
        }
    }
    // The 8-bit formula with 65535 as white. The product is widened to 64 bits because two
    // uint16_t operands would be multiplied as int, which 65535 * 65535 overflows.
    void overWhite16(const uint8_t* in, uint8_t* out) const
    {
        const size_t alpha = pixelSamples_ - 1;
        for (uint32_t x = 0; x < width(); ++x, in += 2 * pixelSamples_, out += 2) {
            uint16_t v, a;
            std::memcpy(&v, in + 2 * channel_, 2);
            std::memcpy(&a, in + 2 * alpha, 2);
            const auto s = static_cast<uint16_t>((uint64_t{v} * a + 65535ull * (65535u - a) + 32767u) / 65535u);
            out[0] = static_cast<uint8_t>(s >> 8);
            out[1] = static_cast<uint8_t>(s);
        }
    }
    // White is 1.0 here, so v = 0.5 at alpha 0.5 becomes 0.25 + 0.5 = 0.75.
    void overWhite32(const uint8_t* in, uint8_t* out) const
    {
        const size_t alpha = pixelSamples_ - 1;
        for (uint32_t x = 0; x < width(); ++x, in += 4 * pixelSamples_, out += 4) {
            float v, a;
            std::memcpy(&v, in + 4 * channel_, 4);
            std::memcpy(&a, in + 4 * alpha, 4);
            // Only the alpha is limited to 0..1; colours above 1.0 pass through, which float
            // documents may hold.
            a = std::clamp(a, 0.0f, 1.0f);
            const float s = v * a + (1.0f - a);
            uint32_t bits;
            std::memcpy(&bits, &s, 4);
            for (int k = 0; k < 4; ++k)
                out[k] = static_cast<uint8_t>(bits >> (24 - 8 * k));
        }
    }

    // Borrowed from the caller, not owned or copied.
    const uint8_t* pixels_;
    size_t stride_;
    // Both count samples, not bytes; the row functions multiply by the sample size themselves.
    size_t pixelSamples_, channel_;
    Form form_;
};

// Samples a pixel of the format has and whether its last is alpha; 0 for a
// format that does not fit the document.
size_t samplesOf(int format, const psd::Header& header, bool* alpha)
{
    // One accepted pairing of a caller's format with a document's mode and depth.
    struct Fit {
        int format;
        uint16_t mode, depth;
        size_t samples;
        bool alpha;
    };
    // All three of format, mode and depth must match, since samples are never converted between
    // depths or colour modes. PSDFILTER_INDEX8 is listed twice, for indexed documents and for
    // 1-bit bitmaps. A mode without a row here, such as CMYK, takes no pixels from the caller.
    static constexpr Fit kFits[] = {
        {PSDFILTER_GRAY8, psd::kModeGrayscale, 8, 1, false},   {PSDFILTER_GRAYA8, psd::kModeGrayscale, 8, 2, true},
        {PSDFILTER_RGB8, psd::kModeRgb, 8, 3, false},          {PSDFILTER_RGBA8, psd::kModeRgb, 8, 4, true},
        {PSDFILTER_GRAY16, psd::kModeGrayscale, 16, 1, false}, {PSDFILTER_GRAYA16, psd::kModeGrayscale, 16, 2, true},
        {PSDFILTER_RGB16, psd::kModeRgb, 16, 3, false},        {PSDFILTER_RGBA16, psd::kModeRgb, 16, 4, true},
        {PSDFILTER_RGBA32F, psd::kModeRgb, 32, 4, true},       {PSDFILTER_INDEX8, psd::kModeIndexed, 8, 1, false},
        {PSDFILTER_INDEX8, psd::kModeBitmap, 1, 1, false},
    };
    for (const Fit& fit : kFits)
        if (fit.format == format && fit.mode == header.mode && fit.depth == header.depth) {
            *alpha = fit.alpha;
            return fit.samples;
        }
    // *alpha is left as it was, so the caller sets it beforehand.
    return 0;
}

// The channels of pixels in the caller's buffer: the colour channels, then
// the alpha when the format has one. `merged`: the colours laid over white
// by the alpha, as a merged image stores them.
int32_t channelsOf(const psd::Header& header, uint32_t width, uint32_t height, int format, const void* pixels,
                   size_t stride, bool merged, std::vector<std::shared_ptr<const psd::SampleRows>>* channels)
{
    bool alpha = false;
    const size_t samples = samplesOf(format, header, &alpha);
    if (samples == 0)
        return PSDFILTER_ERR_UNSUPPORTED;
    // Bitmap pixels arrive as one whole byte each and are packed later, so depth 1 counts as one
    // byte; 1 / 8 would make it zero.
    const size_t sampleBytes = header.depth == 1 ? 1 : header.depth / 8;
    const size_t rowBytes = size_t{width} * samples * sampleBytes;
    // An empty area may come with null pixels. The stride may be larger than a row but not
    // smaller: 100 pixels of 16-bit RGBA need at least 100 * 4 * 2 = 800 bytes.
    if ((width > 0 && height > 0 && !pixels) || (height > 0 && stride < rowBytes))
        return PSDFILTER_ERR_ARGUMENT;
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    using Form = InterleavedRows::Form;
    for (size_t c = 0; c < samples; ++c) {
        Form form = Form::Plain;
        // The alpha itself is the last sample and is stored plain; only the samples before it are
        // laid over white, and only for a merged image. Layer pixels keep their colours as given,
        // with the alpha as a channel beside them.
        if (header.depth == 1)
            form = Form::Bits;
        else if (merged && alpha && c + 1 < samples)
            form = Form::OverWhite;
        // Each channel is a view of the same buffer that differs in its sample index, so no pixels
        // are copied here.
        channels->push_back(
            std::make_shared<InterleavedRows>(bytes, stride, width, height, header.depth, samples, c, form));
    }
    return FLT_SUCCESS;
}

// The core refuses what the format cannot store with FLT_ERR_UNSUPPORTED;
// at this boundary that is a value the caller chose.
int valueResult(int32_t code)
{
    // Results that are not about a refused value go through the general mapping to public codes.
    return code == FLT_ERR_UNSUPPORTED ? PSDFILTER_ERR_VALUE : api::publicResult(code);
}

// Accepts a null writer and then returns false, which is why callers look at the writer again to
// choose between PSDFILTER_ERR_ARGUMENT and PSDFILTER_ERR_INDEX.
bool validIndex(const psdfilter_writer* writer, int index)
{
    return writer && index >= 0 && static_cast<size_t>(index) < writer->document.layers().size();
}

// Null stands both for missing text and for an unknown mode; a caller that reports them
// differently has to test the text itself.
const psd::BlendKeyName* blendOf(const char* text)
{
    return text ? psd::findBlendKey(text) : nullptr;
}

// The rectangle is given as top, left, bottom, right. Left 10 and width 100 make right 110, one
// past the last column. The casts narrow from 64 bits, so fitsCoordinates must have passed for the
// same arguments.
psd::Rect rectAt(int left, int top, uint32_t width, uint32_t height)
{
    return psd::Rect{top, left, static_cast<int32_t>(int64_t{top} + height), static_cast<int32_t>(int64_t{left} + width)};
}

// Adding a width or height can only move an edge up, so the lower limit needs no test. The sums
// are made in 64 bits because in 32 they could wrap before being compared.
bool fitsCoordinates(int left, int top, uint32_t width, uint32_t height)
{
    return int64_t{left} + width <= INT32_MAX && int64_t{top} + height <= INT32_MAX;
}

// Same device and inode mean the same file; the size and the modification time, down to
// nanoseconds, tell whether it was written since.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the file opened for editing is still as it was.
bool unchangedSinceOpen(const psdfilter_writer& writer)
{
    // A document made by psdfilter_writer_new reads from no file, so there is nothing to compare.
    if (!writer.source)
        return true;
    struct stat now {};
    struct stat named {};
    // The descriptor shows changes made to the opened file in place; the path shows that another
    // file has taken its name. A path that no longer resolves is accepted, since the descriptor
    // still reaches the opened file. The path is empty once a save has replaced that file itself.
    return fstat(writer.source->descriptor(), &now) == 0 && sameFile(now, writer.opened) &&
           (writer.path.empty() || stat(writer.path.c_str(), &named) != 0 || sameFile(named, writer.opened));
}

// The render of the layers written so far, read back from the sink, as the
// merged image's planes (colour channels, then the alpha); whether any of
// it is transparent.
struct MergedRender {
    // One allocation for all planes, one after another. The entries in channels are built from
    // pointers into it, so it must not be resized once they exist.
    std::vector<uint8_t> planes;
    std::vector<std::shared_ptr<const psd::SampleRows>> channels;
    bool transparency = false;
};

// What takeBand needs to place a band, passed through the renderer as its user pointer.
struct RenderTarget {
    MergedRender* merged;
    uint32_t width;
    uint32_t height;
    // Without the alpha, so a pixel has colours + 1 samples and there are as many planes.
    int colours;
    uint16_t depth;
    // Distance from the start of one plane to the start of the next.
    size_t planeBytes;
};

// Receives rows of interleaved float pixels starting at row top and splits them into the planes as
// stored samples. Each row is placed by its absolute number, so bands need not arrive in order.
int32_t takeBand(void* user, uint32_t top, uint32_t rows, const float* pixels)
{
    const RenderTarget& target = *static_cast<const RenderTarget*>(user);
    const size_t rowBytes = size_t{target.width} * (target.depth / 8);
    // Enough for the largest case, CMYK's four colours and the alpha.
    uint8_t* out[5] = {};
    for (uint32_t k = 0; k < rows; ++k) {
        // The bound is inclusive to take in the alpha plane. In an 8-bit image of 100 by 50 a
        // plane is 5000 bytes, so row 3 of plane 1 starts at 5000 + 300 = 5300.
        for (int c = 0; c <= target.colours; ++c)
            out[c] = target.merged->planes.data() + c * target.planeBytes + (size_t{top} + k) * rowBytes;
        // The flag is gathered with |=, so a later opaque row cannot clear what an earlier one
        // found.
        target.merged->transparency |=
            render::storedSamplesOf(pixels + size_t{k} * target.width * (target.colours + 1), target.width,
                                    target.colours, target.depth, out);
    }
    return FLT_SUCCESS;
}

// Treats the unfinished output as a document of its own: it is parsed and rendered from the sink,
// so the merged image shows the layers as they were stored and not as they stand in memory.
int32_t renderWritten(psd::ByteSink& sink, const psd::Header& header, int threads, MergedRender* out)
{
    // Bytes still held by the sink have to be written out before they can be read back.
    PSD_TRY(sink.flush());
    psd::SinkSource source(sink);
    psd::Document parsed;
    PSD_TRY(psd::parseDocument(source, psd::ParseOptions{}, &parsed));
    render::DocumentLayers layers(source, parsed, 0);
    render::RenderInput input;
    PSD_TRY(layers.input(&input));
    const int colours = psd::colourChannelsOf(header.mode);
    // Depth is 8, 16 or 32 here, because renders() lets through only RGB, grayscale and CMYK; a
    // bitmap's depth of 1 would give zero bytes.
    const size_t planeBytes = size_t{header.width} * header.height * (header.depth / 8);
    try {
        // Sized in full before the render, since takeBand writes straight into it.
        out->planes.resize(planeBytes * static_cast<size_t>(colours + 1));
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NO_MEMORY;
    }
    RenderTarget target{out, header.width, header.height, colours, header.depth, planeBytes};
    // The renderer works inside this scope, so it is opened first and stays open until the render
    // has returned; scope.result() then has the last word on the render's code.
    const filter::LoadScope scope;
    if (!scope.isOpen())
        return FLT_ERR_NO_MEMORY;
    render::RenderSettings settings;
    settings.threads = threads;
    settings.scope = scope.get();
    PSD_TRY(scope.result(render::renderWorking(input, settings, takeBand, &target, nullptr)));
    // Made only after the render succeeded, in the order the core expects them: colours, then
    // alpha.
    for (int c = 0; c <= colours; ++c)
        out->channels.push_back(std::make_shared<psd::PlaneRows>(out->planes.data() + c * planeBytes,
                                                                 size_t{header.width} * (header.depth / 8),
                                                                 header.width, header.height, header.depth));
    return FLT_SUCCESS;
}

// Whether a save has to produce a new merged image. A document whose layers did not change, that
// has no layers or whose merged image the caller set is saved without a render, and so are the
// modes not named here, such as indexed and bitmap.
bool renders(const psd::EditableDocument& document)
{
    const uint16_t mode = document.header().mode;
    return document.layersChanged() && !document.layers().empty() && !document.mergedGiven() &&
           (mode == psd::kModeRgb || mode == psd::kModeGrayscale || mode == psd::kModeCmyk);
}

// Shared by all three ways of saving. The sink must be readable as well as writable, because the
// render reads the layers back from it.
int32_t writeTo(psdfilter_writer& writer, psd::ByteSink& sink)
{
    psd::SaveOptions options;
    options.compression = writer.compression;
    psd::EditableDocument& document = writer.document;
    if (!renders(document)) {
        PSD_TRY(document.save(sink, options));
        return sink.flush();
    }
    // Announced before anything is written, as the save that follows leaves the merged image out.
    document.expectRenderedMerged();
    // The order is fixed: the layers have to be in the sink before they can be rendered, and the
    // merged image made from them is appended after them.
    PSD_TRY(document.saveWithoutMerged(sink, options));
    MergedRender merged;
    PSD_TRY(renderWritten(sink, document.header(), writer.threads, &merged));
    // Plain pointers into merged, which therefore has to outlive the append below.
    std::vector<const psd::SampleRows*> channels;
    for (const auto& rows : merged.channels)
        channels.push_back(rows.get());
    // The alpha is the last channel, so dropping it leaves just the colours. An opaque RGB
    // document is stored with three channels, one with transparency with four.
    if (!merged.transparency)
        channels.pop_back();
    PSD_TRY(document.appendRenderedMerged(sink, channels, merged.transparency, options));
    return sink.flush();
}

// A temporary file beside `path`, made with O_EXCL (mkstemp), with the
// permissions of the file it replaces (or read and write for its owner,
// read for the others).
int makeTemporary(const std::string& path, std::string* temporary)
{
    *temporary = path + ".XXXXXX";
    // mkostemp replaces the six X characters in the string itself, so on success *temporary holds
    // the real name. Being in the same directory lets the later rename replace the target in one
    // step. O_CLOEXEC keeps the descriptor out of programs the process starts.
    const int fd = mkostemp(temporary->data(), O_CLOEXEC);
    if (fd < 0)
        return fd;
    struct stat existing {};
    // mkostemp creates the file for its owner alone, and rename would carry that over to the
    // target. The mask keeps the permission bits and drops the file type from st_mode.
    fchmod(fd, stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
    return fd;
}

// Writes the document through a temporary file that is removed at once,
// then hands its bytes to `write`: for outputs that cannot be written at
// random places.
int32_t writeThroughTemporary(psdfilter_writer& writer, psd::WriteFunction write, void* user)
{
    psd::TemporaryFile temporary;
    PSD_TRY(temporary.create());
    psd::DescriptorSink sink(temporary.descriptor());
    PSD_TRY(writeTo(writer, sink));
    // Output starts only once the whole document is in the temporary file, so a failure while
    // encoding or rendering sends nothing to `write`.
    return psd::copyOut(sink, write, user);
}

// The user pointer is the address of the descriptor. write may take fewer bytes than asked, so the
// loop goes on from where it stopped: after 4096 of 10000 bytes, 5904 remain.
int32_t writeDescriptor(void* user, const uint8_t* data, size_t size)
{
    const int fd = *static_cast<const int*>(user);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        // A signal that arrived before anything was written is no failure; the same bytes are
        // tried again.
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure too, since repeating it might never end.
        if (wrote <= 0)
            return FLT_ERR_WRITE;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return FLT_SUCCESS;
}

// Carries the caller's function and its user pointer through the single pointer that a
// psd::WriteFunction receives.
struct CallbackOutput {
    psdfilter_write_callback callback;
    void* user;
};

// Any value other than 0 from the callback ends the copying and reaches the caller as
// PSDFILTER_ERR_STOPPED.
int32_t writeCallback(void* user, const uint8_t* data, size_t size)
{
    const CallbackOutput& output = *static_cast<const CallbackOutput*>(user);
    return output.callback(output.user, data, size) == 0 ? int32_t{FLT_SUCCESS} : int32_t{PSDFILTER_ERR_STOPPED};
}

// Runs one save between two checks of the opened file and turns its result into a public code.
// Running out of memory becomes a result here, so that the exception does not leave through the C
// interface. A change found by the second check replaces a success only; an earlier error is kept.
template <typename Save>
int saveChecked(psdfilter_writer* writer, Save&& save)
{
    if (!unchangedSinceOpen(*writer))
        return PSDFILTER_ERR_CHANGED;
    int32_t result = FLT_SUCCESS;
    try {
        result = save();
    } catch (const std::bad_alloc&) {
        result = FLT_ERR_NO_MEMORY;
    }
    // What was read while writing must still be what was opened.
    if (result == FLT_SUCCESS && !unchangedSinceOpen(*writer))
        result = PSDFILTER_ERR_CHANGED;
    return valueResult(result);
}

}  // namespace

extern "C" {

// The options' size field says how much of the struct the caller's build knows, so it is tested
// before the other fields are read. *writer stays null unless PSDFILTER_OK is returned.
int psdfilter_writer_new(const psdfilter_new_options* options, psdfilter_writer** writer)
{
    if (!writer)
        return PSDFILTER_ERR_ARGUMENT;
    *writer = nullptr;
    // The fields up to the compression are every caller's; the palette came later.
    if (!options || options->size < offsetof(psdfilter_new_options, palette) ||
        (options->icc_profile_bytes > 0 && !options->icc_profile) || options->compression < -1 ||
        options->compression > 3)
        return PSDFILTER_ERR_ARGUMENT;
    // Read only when the caller's struct reaches past the whole field. A shorter struct gives
    // null, which matters only for an indexed document.
    const uint8_t* palette = options->size >= offsetof(psdfilter_new_options, palette) + sizeof options->palette
                                 ? options->palette
                                 : nullptr;
    try {
        // Held by a unique_ptr until the end, so the early returns below free it.
        auto made = std::make_unique<psdfilter_writer>();
        psd::NewDocument settings;
        settings.width = options->width;
        settings.height = options->height;
        settings.mode = static_cast<uint16_t>(options->mode);
        settings.depth = static_cast<uint16_t>(options->depth);
        // Zero or a negative resolution means 72.
        settings.resolution = options->resolution > 0 ? options->resolution : 72;
        const auto* icc = static_cast<const uint8_t*>(options->icc_profile);
        // With no profile the range is empty and the profile stays empty.
        settings.iccProfile.assign(icc, icc + options->icc_profile_bytes);
        if (settings.mode == psd::kModeIndexed) {
            if (!palette)
                return PSDFILTER_ERR_ARGUMENT;
            // The file keeps every red, then every green, then every blue.
            settings.palette.resize(768);
            // The caller's palette is red, green, blue per entry. The green of entry 5 moves from
            // 5 * 3 + 1 = 16 to 1 * 256 + 5 = 261.
            for (size_t i = 0; i < 256; ++i)
                for (size_t c = 0; c < 3; ++c)
                    settings.palette[c * 256 + i] = palette[i * 3 + c];
        }
        const int32_t result = psd::EditableDocument::create(settings, &made->document);
        if (result != FLT_SUCCESS)
            return valueResult(result);
        made->compression = options->compression;
        *writer = made.release();
        return PSDFILTER_OK;
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

// Opens a file for editing and keeps it open, since the document reads from it later. As with a
// new writer, *writer is set only on success.
int psdfilter_writer_open(const char* path, psdfilter_writer** writer)
{
    if (!writer)
        return PSDFILTER_ERR_ARGUMENT;
    *writer = nullptr;
    if (!path)
        return PSDFILTER_ERR_ARGUMENT;
    try {
        auto made = std::make_unique<psdfilter_writer>();
        int fd = -1;
        uint64_t size = 0;
        int32_t result = psd::DescriptorSource::openPath(path, &fd, &size);
        if (result != FLT_SUCCESS)
            return api::publicResult(result);
        made->source = std::make_unique<psd::DescriptorSource>(fd, size, true);
        // Taken from the descriptor before the document is parsed, so a change made during parsing
        // also differs from this state and is found at the save.
        if (fstat(fd, &made->opened) != 0)
            return PSDFILTER_ERR_OPEN;
        made->path = path;
        // The source is on the heap, so its address holds when the writer is handed over to the
        // caller.
        result = psd::EditableDocument::open(*made->source, &made->document);
        if (result != FLT_SUCCESS)
            return api::publicResult(result);
        *writer = made.release();
        return PSDFILTER_OK;
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

void psdfilter_writer_close(psdfilter_writer* writer)
{
    // Closing a null writer does nothing.
    delete writer;
}

int psdfilter_writer_layer_count(const psdfilter_writer* writer)
{
    return writer ? static_cast<int>(writer->document.layers().size()) : PSDFILTER_ERR_ARGUMENT;
}

// Searches from the highest index down, so of several layers with the same name the one with the
// highest index is found. The entry that ends a group is skipped even if its name matches. The
// comparison is exact, byte by byte.
int psdfilter_writer_find_layer(const psdfilter_writer* writer, const char* utf8)
{
    if (!writer || !utf8)
        return PSDFILTER_ERR_ARGUMENT;
    const auto& layers = writer->document.layers();
    for (size_t i = layers.size(); i-- > 0;)
        if (layers[i].name == utf8 && layers[i].fields.kind != psd::LayerKind::GroupEnd)
            return static_cast<int>(i);
    return PSDFILTER_ERR_INDEX;
}

int psdfilter_writer_set_name(psdfilter_writer* writer, int index, const char* utf8)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    if (!utf8)
        return PSDFILTER_ERR_ARGUMENT;
    return valueResult(writer->document.rename(static_cast<size_t>(index), utf8));
}

int psdfilter_writer_set_visible(psdfilter_writer* writer, int index, int visible)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    writer->document.setVisible(static_cast<size_t>(index), visible != 0);
    return PSDFILTER_OK;
}

int psdfilter_writer_set_opacity(psdfilter_writer* writer, int index, int opacity)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    // Checked while still an int: the cast below would turn 256 into 0.
    if (opacity < 0 || opacity > 255)
        return PSDFILTER_ERR_VALUE;
    writer->document.setOpacity(static_cast<size_t>(index), static_cast<uint8_t>(opacity));
    return PSDFILTER_OK;
}

int psdfilter_writer_set_fill_opacity(psdfilter_writer* writer, int index, int opacity)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    if (opacity < 0 || opacity > 255)
        return PSDFILTER_ERR_VALUE;
    writer->document.setFillOpacity(static_cast<size_t>(index), static_cast<uint8_t>(opacity));
    return PSDFILTER_OK;
}

int psdfilter_writer_set_blend(psdfilter_writer* writer, int index, const char* blend)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    const psd::BlendKeyName* found = blendOf(blend);
    // A missing text is a wrong argument, an unknown mode a wrong value.
    if (!found)
        return blend ? PSDFILTER_ERR_VALUE : PSDFILTER_ERR_ARGUMENT;
    return valueResult(writer->document.setBlendKey(static_cast<size_t>(index), found->key));
}

int psdfilter_writer_set_clipping(psdfilter_writer* writer, int index, int clipped)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    writer->document.setClipping(static_cast<size_t>(index), clipped != 0);
    return PSDFILTER_OK;
}

int psdfilter_writer_move_by(psdfilter_writer* writer, int index, int dx, int dy)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    // Only the layer's rectangle is tested here, as it stands before the move.
    const psd::Rect& rect = writer->document.layers()[static_cast<size_t>(index)].fields.rect;
    const auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    // All four edges are tested in 64 bits before anything moves, so a refused move leaves the
    // layer in place. A right edge of 2147483600 moved by 100 would be 2147483700, past INT32_MAX.
    if (!fits(int64_t{rect.left} + dx) || !fits(int64_t{rect.right} + dx) || !fits(int64_t{rect.top} + dy) ||
        !fits(int64_t{rect.bottom} + dy))
        return PSDFILTER_ERR_VALUE;
    writer->document.moveBy(static_cast<size_t>(index), dx, dy);
    return PSDFILTER_OK;
}

int psdfilter_writer_set_pixels(psdfilter_writer* writer, int index, int left, int top, uint32_t width,
                                uint32_t height, int format, const void* pixels, size_t stride)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    // Has to come before rectAt, which narrows the far edges without checking them.
    if (!fitsCoordinates(left, top, width, height))
        return PSDFILTER_ERR_VALUE;
    try {
        std::vector<std::shared_ptr<const psd::SampleRows>> channels;
        // A format that does not fit the document returns as PSDFILTER_ERR_UNSUPPORTED from here,
        // while a refusal by replacePixels below passes through valueResult and becomes
        // PSDFILTER_ERR_VALUE.
        PSD_TRY(channelsOf(writer->document.header(), width, height, format, pixels, stride, false, &channels));
        return valueResult(writer->document.replacePixels(static_cast<size_t>(index),
                                                          rectAt(left, top, width, height), std::move(channels)));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

int psdfilter_writer_add_layer(psdfilter_writer* writer, int index, const char* name, int left, int top,
                               uint32_t width, uint32_t height, int format, const void* pixels, size_t stride)
{
    if (!writer || !name)
        return PSDFILTER_ERR_ARGUMENT;
    // An index equal to the number of layers is allowed and adds the layer after the last one,
    // which is why validIndex is not used.
    if (index < 0 || static_cast<size_t>(index) > writer->document.layers().size())
        return PSDFILTER_ERR_INDEX;
    if (!fitsCoordinates(left, top, width, height))
        return PSDFILTER_ERR_VALUE;
    try {
        std::vector<std::shared_ptr<const psd::SampleRows>> channels;
        PSD_TRY(channelsOf(writer->document.header(), width, height, format, pixels, stride, false, &channels));
        return valueResult(writer->document.insertLayer(static_cast<size_t>(index), name,
                                                        rectAt(left, top, width, height), std::move(channels)));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

int psdfilter_writer_add_group(psdfilter_writer* writer, int index, const char* name, int open, const char* blend,
                               int* group)
{
    if (!writer || !name)
        return PSDFILTER_ERR_ARGUMENT;
    if (index < 0 || static_cast<size_t>(index) > writer->document.layers().size())
        return PSDFILTER_ERR_INDEX;
    // Without a blend mode the group gets "pass", so a null here is no error, unlike in
    // psdfilter_writer_set_blend.
    const psd::BlendKeyName* found = blendOf(blend ? blend : "pass");
    if (!found)
        return PSDFILTER_ERR_VALUE;
    size_t at = 0;
    try {
        // The core reports in `at` where the group ended up. It is passed on only after success,
        // and only if the caller asked for it.
        const int32_t result =
            writer->document.insertGroup(static_cast<size_t>(index), name, open != 0, found->key, &at);
        if (result != FLT_SUCCESS)
            return valueResult(result);
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
    if (group)
        *group = static_cast<int>(at);
    return PSDFILTER_OK;
}

int psdfilter_writer_delete_layer(psdfilter_writer* writer, int index)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    writer->document.remove(static_cast<size_t>(index));
    return PSDFILTER_OK;
}

int psdfilter_writer_move_layer(psdfilter_writer* writer, int from, int to)
{
    if (!validIndex(writer, from))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    // The target may equal the number of layers, while the layer being moved must exist.
    if (to < 0 || static_cast<size_t>(to) > writer->document.layers().size())
        return PSDFILTER_ERR_INDEX;
    try {
        writer->document.move(static_cast<size_t>(from), static_cast<size_t>(to));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
    return PSDFILTER_OK;
}

int psdfilter_writer_set_layer_block(psdfilter_writer* writer, int index, const char* key, const void* data,
                                     size_t size)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    // A key is exactly four characters, spaces included. A size of 0 may come with null data and
    // stores an empty block.
    if (!key || std::strlen(key) != 4 || (size > 0 && !data))
        return PSDFILTER_ERR_ARGUMENT;
    try {
        // Just the four characters, without the terminating zero.
        const char k[4] = {key[0], key[1], key[2], key[3]};
        const auto* bytes = static_cast<const uint8_t*>(data);
        return valueResult(
            writer->document.setLayerTag(static_cast<size_t>(index), k, std::vector<uint8_t>(bytes, bytes + size)));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

int psdfilter_writer_set_merged(psdfilter_writer* writer, int format, const void* pixels, size_t stride)
{
    if (!writer)
        return PSDFILTER_ERR_ARGUMENT;
    try {
        const psd::Header& header = writer->document.header();
        std::vector<std::shared_ptr<const psd::SampleRows>> channels;
        PSD_TRY(channelsOf(header, header.width, header.height, format, pixels, stride, true, &channels));
        // channelsOf does not return whether the format had an alpha, but the count shows it: RGBA
        // gives 4 channels against 3 colours. From here on renders() is expected to see the image
        // as given, so the save uses it instead of a render.
        const bool alpha = channels.size() > static_cast<size_t>(writer->document.colourChannels());
        return valueResult(writer->document.setMergedImage(std::move(channels), alpha));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

int psdfilter_writer_version(const psdfilter_writer* writer)
{
    return writer ? static_cast<int>(writer->document.savedVersion()) : static_cast<int>(PSDFILTER_ERR_ARGUMENT);
}

int psdfilter_blend_key(const char* mode, char key[5])
{
    if (!mode || !key)
        return PSDFILTER_ERR_ARGUMENT;
    // A key of fewer than four characters is padded with spaces, as "mul " is stored.
    std::string text(mode);
    // The text is tried as it stands first and padded only if that finds nothing, so a known short
    // name is not altered. "mul" becomes "mul "; empty text is left alone.
    if (!text.empty() && text.size() < 4 && !psd::findBlendKey(text))
        text.resize(4, ' ');
    const psd::BlendKeyName* found = psd::findBlendKey(text);
    if (!found)
        return PSDFILTER_ERR_VALUE;
    // Four characters and the terminator fill the caller's five bytes, which stay untouched when
    // an error is returned.
    std::memcpy(key, found->key, 4);
    key[4] = '\0';
    return PSDFILTER_OK;
}

int psdfilter_writer_set_threads(psdfilter_writer* writer, int threads)
{
    if (!writer || threads < 0)
        return PSDFILTER_ERR_ARGUMENT;
    // Used only when a save renders the merged image.
    writer->threads = threads;
    return PSDFILTER_OK;
}

int psdfilter_writer_save(psdfilter_writer* writer, const char* path)
{
    if (!writer || !path || !*path)
        return PSDFILTER_ERR_ARGUMENT;
    // Checked here as well as in saveChecked, so that a file already changed is reported before a
    // temporary one is created.
    if (!unchangedSinceOpen(*writer))
        return PSDFILTER_ERR_CHANGED;
    std::string temporary;
    const int fd = makeTemporary(path, &temporary);
    if (fd < 0)
        return PSDFILTER_ERR_OPEN;
    // The target keeps its old content until the rename, so a failed save does not damage it. The
    // sink lives inside the lambda and is gone before the descriptor is closed.
    int result = saveChecked(writer, [&]() -> int32_t {
        psd::DescriptorSink sink(fd);
        PSD_TRY(writeTo(*writer, sink));
        // The data is forced to disk before the rename, so that after a crash the name does not
        // point at a file whose content was never stored.
        return fsync(fd) == 0 ? FLT_SUCCESS : FLT_ERR_WRITE;
    });
    // close can report a late write error, so it counts as well, but it does not hide an earlier
    // one.
    if (close(fd) != 0 && result == PSDFILTER_OK)
        result = PSDFILTER_ERR_WRITE;
    if (result == PSDFILTER_OK && rename(temporary.c_str(), path) != 0)
        result = PSDFILTER_ERR_WRITE;
    if (result != PSDFILTER_OK) {
        // Reached after a failure in any of the steps above, the rename included, so the temporary
        // file is not left behind.
        unlink(temporary.c_str());
        return result;
    }
    // The name now holds what was written; the writer goes on reading the
    // file it opened, which the rename did not touch.
    if (writer->path == path)
        writer->path.clear();
    return PSDFILTER_OK;
}

// Writes at the descriptor's current position and leaves the descriptor open for the caller.
int psdfilter_writer_save_fd(psdfilter_writer* writer, int fd)
{
    if (!writer || fd < 0)
        return PSDFILTER_ERR_ARGUMENT;
    return saveChecked(writer, [&]() -> int32_t {
        // Filled with the current position when the descriptor can be used directly. The document
        // then begins there, so bytes already before it are kept.
        uint64_t offset = 0;
        if (!psd::DescriptorSink::canSeekAndRead(fd, &offset))
            return writeThroughTemporary(*writer, writeDescriptor, &fd);
        psd::DescriptorSink sink(fd, offset);
        PSD_TRY(writeTo(*writer, sink));
        // The descriptor then stands after what was written, as a write leaves it.
        return lseek(fd, static_cast<off_t>(offset + sink.size()), SEEK_SET) < 0 ? FLT_ERR_WRITE : FLT_SUCCESS;
    });
}

int psdfilter_writer_save_to(psdfilter_writer* writer, psdfilter_write_callback write, void* user)
{
    if (!writer || !write)
        return PSDFILTER_ERR_ARGUMENT;
    // On the stack, which is enough because the save has finished with it before this function
    // returns.
    CallbackOutput output{write, user};
    return saveChecked(writer, [&]() -> int32_t { return writeThroughTemporary(*writer, writeCallback, &output); });
}

}  // extern "C"
