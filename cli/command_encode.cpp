// psdfilter encode: a PNG, with optional layers and groups from further
// PNGs, as a PSD file written by the public library's writer (a PSB file
// when a side is beyond 30,000 pixels or the file may pass 2 GiB). 16-bit
// PNGs make 16-bit documents; transparency is kept; a layered file's merged
// image is the writer's render of its layers, unless one is given with
// --merged.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "cli/commands.h"
#include "cli/document.h"
#include "cli/failure.h"
#include "cli/output_files.h"
#include "cli/parallel.h"
#include "cli/png_io.h"
#include "cli/standard_output.h"
#include "psd/limits.h"

namespace cli {
namespace {

// One entry of the stack, bottom first: a layer from a PNG, or the start or
// end of a group.
struct Entry {
    // Groups are kept as brackets in a flat list: entries between a GroupStart and its GroupEnd
    // are inside that group. writeDocument balances the brackets, and an entry's index there is
    // also the index of its file, summary and decoded image.
    enum class Kind { Layer, GroupStart, GroupEnd } kind = Kind::Layer;
    std::string file;             // a layer's PNG
    int32_t left = 0, top = 0;
    int32_t opacity = 255;
    std::string name;
    std::string blend;            // a key or a name; empty: normal (pass-through for a group)

    // A bare marker: addEntries looks at its kind and nothing else, so the other fields keep their
    // defaults.
    static Entry groupEnd()
    {
        Entry end;
        end.kind = Kind::GroupEnd;
        return end;
    }
};

// Empty fields are kept, so "a,,b" gives three and an empty text gives one. Callers rely on
// fields[0] existing and on an empty field meaning "use the default" in the places where they test
// for it.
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

// Percentages are rounded to the nearest of 255 steps: "50%" gives (12750 + 50) / 100 = 128, "1%"
// gives 305 / 100 = 3.
int32_t parseOpacity(const std::string& text)
{
    if (!text.empty() && text.back() == '%') {
        const int64_t percent =
            parseInteger("encode", text.substr(0, text.size() - 1), 0, 100, "the opacity in percent");
        return static_cast<int32_t>((percent * 255 + 50) / 100);
    }
    return static_cast<int32_t>(parseInteger("encode", text, 0, 255, "the opacity"));
}

// Turns a key or a name into the key that the writer calls receive. Doing it while the arguments
// are read makes a misspelt mode a usage error before any PNG is opened.
std::string parseBlend(const std::string& text)
{
    // Room for a four-character key and its terminating zero.
    char key[5];
    if (psdfilter_blend_key(text.c_str(), key) != PSDFILTER_OK)
        throw UsageError("encode", "unknown blend mode '" + text +
                                       "' (a key such as norm, mul, scrn, over, or a name such as multiply, screen, "
                                       "overlay, color-burn)");
    return key;
}

// A layer's name when none is given: its file's, or "stdin".
std::string defaultName(const std::string& file)
{
    return file == "-" ? "stdin" : fileStem(file);
}

// For example, "a.png,10,20,50%,,multiply" places a.png at 10,20 with opacity 128, the name "a"
// taken from the file, and the key for multiply. Fields left off the end keep Entry's defaults.
Entry parseLayer(const std::string& text)
{
    const std::vector<std::string> fields = splitFields(text);
    if (fields.size() > 6)
        throw UsageError("encode", "--layer takes at most FILE,x,y,opacity,name,blend: '" + text + "'");
    // Refused by itself because two fields are an x with no y; one field, or three and more, are
    // fine.
    if (fields.size() == 2)
        throw UsageError("encode", "--layer needs both x and y: '" + text + "'");
    Entry layer;
    layer.file = fields[0];
    if (layer.file.empty())
        throw UsageError("encode", "--layer needs a PNG file: '" + text + "'");
    if (fields.size() >= 3) {
        // Anywhere on (or off) the largest canvas a file holds.
        const int64_t most = psd::kMaxSideVersion2;
        layer.left = static_cast<int32_t>(parseInteger("encode", fields[1], -most, most, "the layer's x"));
        layer.top = static_cast<int32_t>(parseInteger("encode", fields[2], -most, most, "the layer's y"));
    }
    // An empty opacity is skipped, leaving 255, so a name or blend can be given after it without
    // choosing an opacity.
    if (fields.size() >= 4 && !fields[3].empty())
        layer.opacity = parseOpacity(fields[3]);
    layer.name = fields.size() >= 5 && !fields[4].empty() ? fields[4] : defaultName(layer.file);
    if (fields.size() >= 6)
        layer.blend = parseBlend(fields[5]);
    return layer;
}

// NAME[,opacity[,blend]]
Entry parseGroup(const std::string& text)
{
    const std::vector<std::string> fields = splitFields(text);
    // The name is required, unlike a layer's, as there is no file to take one from.
    if (fields.size() > 3 || fields[0].empty())
        throw UsageError("encode", "--group takes NAME[,opacity[,blend]]: '" + text + "'");
    Entry group;
    group.kind = Entry::Kind::GroupStart;
    group.name = fields[0];
    if (fields.size() >= 2 && !fields[1].empty())
        group.opacity = parseOpacity(fields[1]);
    if (fields.size() >= 3)
        group.blend = parseBlend(fields[2]);
    return group;
}

// What the document is, from the command line and the PNGs' headers.
struct Shape {
    // RGB at 8 bits is the starting point; shapeOf relies on it for 24 and 48 bits, where it sets
    // just the depth.
    int mode = PSDFILTER_MODE_RGB;
    int depth = 8;
    bool indexed() const { return mode == PSDFILTER_MODE_INDEXED; }
    bool bitmap() const { return mode == PSDFILTER_MODE_BITMAP; }
    // The sample kind every PNG is decoded to. It has to agree with formatOf, which describes the
    // same pixels to the writer.
    PngSamples colour() const
    {
        if (bitmap())
            return PngSamples::Bits;
        if (indexed())
            return PngSamples::Index;
        return mode == PSDFILTER_MODE_RGB ? PngSamples::Rgb : PngSamples::Gray;
    }
};

// Chooses one mode and depth for the whole document, since its layers and merged image share them.
// An explicit --bits decides alone, apart from the palette case; with bits at 0 the widest need
// among all the PNGs, the --merged one included, decides.
Shape shapeOf(int32_t bits, bool layered, const PngSummary& main, const std::vector<PngSummary>& all)
{
    bool anyColour = false, anyWide = false;
    for (const PngSummary& png : all) {
        anyColour |= png.colour;
        anyWide |= png.bitDepth == 16;
    }
    Shape shape;
    // A palette survives just for a single picture without transparency: with layers or alpha the
    // pixels are decoded to gray or RGB instead.
    const bool stayIndexed = !layered && main.palette && !main.alpha;
    switch (bits) {
    case 1:
        shape.mode = PSDFILTER_MODE_BITMAP;
        shape.depth = 1;
        return shape;
    case 8:
    case 16:
        // 8 and 16 are bits per pixel with one channel, so a colour PNG becomes grayscale here,
        // except that --bits 8 keeps an eligible palette.
        shape.mode = bits == 8 && stayIndexed ? PSDFILTER_MODE_INDEXED : PSDFILTER_MODE_GRAYSCALE;
        shape.depth = bits;
        return shape;
    case 24:
    case 48:
        // Bits per pixel over three channels: 24 gives depth 8 and 48 gives 16.
        shape.depth = bits / 3;
        return shape;
    default:
        if (stayIndexed) {
            shape.mode = PSDFILTER_MODE_INDEXED;
            return shape;
        }
        // One colour PNG makes the document RGB, and one 16-bit PNG makes it 16-bit. Two gray
        // layers and an 8-bit colour one therefore give RGB at 8 bits.
        shape.mode = anyColour ? PSDFILTER_MODE_RGB : PSDFILTER_MODE_GRAYSCALE;
        shape.depth = anyWide ? 16 : 8;
        return shape;
    }
}

int formatOf(const Shape& shape, bool alpha)
{
    // Both kinds are handed over in the same 8-bit format, and alpha is ignored because neither is
    // decoded with it.
    if (shape.bitmap() || shape.indexed())
        return PSDFILTER_INDEX8;
    const bool rgb = shape.mode == PSDFILTER_MODE_RGB;
    if (shape.depth == 16)
        return rgb ? (alpha ? PSDFILTER_RGBA16 : PSDFILTER_RGB16) : (alpha ? PSDFILTER_GRAYA16 : PSDFILTER_GRAY16);
    return rgb ? (alpha ? PSDFILTER_RGBA8 : PSDFILTER_RGB8) : (alpha ? PSDFILTER_GRAYA8 : PSDFILTER_GRAY8);
}

// What the file cannot keep of a PNG, said on standard error once it is
// written.
using Notes = std::vector<std::pair<std::string, std::string>>;  // subject, words

void noteLosses(Notes& notes, const std::string& file, const PngSummary& png, const Shape& shape, bool alphaKept)
{
    // Without --bits, a 16-bit PNG makes shapeOf choose depth 16, so this arises from --bits 1, 8
    // or 24. The note names whichever of them fits the shape.
    if (png.bitDepth == 16 && shape.depth < 16)
        notes.emplace_back(file, "16-bit samples are written at " + std::to_string(shape.depth) +
                                     (shape.depth == 1 ? " bit" : " bits") + " (--bits " +
                                     (shape.bitmap() ? "1" : shape.mode == PSDFILTER_MODE_RGB ? "24" : "8") + ")");
    if (png.alpha && !alphaKept)
        notes.emplace_back(file, "its transparency is laid over white: a black-and-white file has no transparency");
}

// Throws instead of returning, so the lines after a call can count on success. The library's
// result also goes along as a tool code.
[[noreturn]] void failed(const std::string& file, const std::string& what, int result)
{
    throw Failure(file, what + ": " + psdfilter_error_text(result), toolCode(result));
}

using WriterHandle = std::unique_ptr<psdfilter_writer, void (*)(psdfilter_writer*)>;

// Adds the entries to the writer, bottom first: each layer's record on top
// of what is there, inside the groups open at that point.
void addEntries(psdfilter_writer* writer, const std::vector<Entry>& entries, const std::vector<PngImage>& images,
                const Shape& shape)
{
    // Outer groups have higher indices than inner ones, so back() is the lowest. The pop_back
    // below needs a matching start, which writeDocument guarantees by refusing a stray
    // --end-group.
    std::vector<int> open;  // the records of the open groups, innermost last
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (entry.kind == Entry::Kind::GroupEnd) {
            open.pop_back();
            continue;
        }
        // A new record goes just below the innermost open group's record,
        // which moves up with every outer one.
        const int at = open.empty() ? psdfilter_writer_layer_count(writer) : open.back();
        // A layer's record is the index it was added at; for a group the call below overwrites
        // this with the group's own record.
        int record = at;
        int result = PSDFILTER_OK;
        if (entry.kind == Entry::Kind::GroupStart) {
            result = psdfilter_writer_add_group(writer, at, entry.name.c_str(), 1,
                                                entry.blend.empty() ? "pass" : entry.blend.c_str(), &record);
        } else {
            const PngImage& image = images[i];
            // An even number of samples per pixel means alpha is present: 2 for gray with alpha, 4
            // for RGB with alpha, against 1 and 3 without.
            result = psdfilter_writer_add_layer(writer, at, entry.name.c_str(), entry.left, entry.top, image.width,
                                                image.height, formatOf(shape, image.samples % 2 == 0),
                                                image.pixels.data(), image.stride());
            // A layer's blend needs a call of its own, while a group's goes in with add_group,
            // where an empty one becomes "pass".
            if (result == PSDFILTER_OK && !entry.blend.empty())
                result = psdfilter_writer_set_blend(writer, record, entry.blend.c_str());
        }
        if (result == PSDFILTER_OK && entry.opacity != 255)
            result = psdfilter_writer_set_opacity(writer, record, entry.opacity);
        if (result != PSDFILTER_OK)
            failed(entry.kind == Entry::Kind::Layer ? entry.file : entry.name,
                   entry.kind == Entry::Kind::Layer ? "cannot add the layer" : "cannot add the group", result);
        // A group takes two records, a layer one. With a group's record at 2, a layer added at 2
        // pushes it to 3, and the next layer goes in at 3, above the first and still inside the
        // group.
        const int added = entry.kind == Entry::Kind::GroupStart ? 2 : 1;
        for (int& r : open)
            r += added;
        // Pushed after the shift, because the index just returned already counts the records this
        // group added.
        if (entry.kind == Entry::Kind::GroupStart)
            open.push_back(record);
    }
}

// Works in stages: read all arguments, open and inspect the PNGs, settle the document's shape,
// decode, fill the writer, then save. Usage errors raised before the try block leave the function;
// a Failure inside it is reported and gives 1.
int writeDocument(const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor("encode", args, options);
    std::vector<std::string> operands;
    std::vector<Entry> entries;
    std::string mergedFile;
    // Zero means --bits was not given, and shapeOf then chooses from the PNGs.
    int32_t bits = 0;
    int depth = 0;  // open groups
    while (cursor.next()) {
        if (cursor.isOperand()) {
            operands.push_back(cursor.current());
        } else if (cursor.is("--bits")) {
            const std::string text = cursor.value();
            bits = static_cast<int32_t>(parseInteger("encode", text, 1, 48, "--bits"));
            // The range check above lets through values such as 12, so the exact set is tested
            // here.
            if (bits != 1 && bits != 8 && bits != 16 && bits != 24 && bits != 48)
                throw UsageError("encode", "--bits must be 1, 8, 16, 24 or 48, not '" + text + "'");
        } else if (cursor.is("--layer")) {
            entries.push_back(parseLayer(cursor.value()));
        } else if (cursor.is("--group")) {
            entries.push_back(parseGroup(cursor.value()));
            ++depth;
        } else if (cursor.is("--end-group")) {
            // Keeps the count from going below zero, so every GroupEnd in the list has a
            // GroupStart before it.
            if (depth == 0)
                throw UsageError("encode", "--end-group without a --group before it");
            entries.push_back(Entry::groupEnd());
            --depth;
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
    // Must be taken before IN.png is put into entries, which would make the list non-empty for a
    // plain single picture too.
    const bool layered = !entries.empty();
    if (bits == 1 && layered)
        throw UsageError("encode", "a 1-bit (--bits 1) file cannot carry layers");
    if (!mergedFile.empty() && !layered)
        throw UsageError("encode", "--merged gives the merged image of a file with layers (--layer); without "
                                   "layers IN.png is the merged image");
    // Counts group starts and ends along with layers, before the closing ends and the bottom layer
    // are added.
    if (entries.size() > 4000)
        throw UsageError("encode", "too many layers");
    const std::string& input = operands[0];
    const std::string& output = operands[1];
    // Closes the groups left open on the command line, so a trailing --end-group may be omitted.
    while (depth-- > 0)
        entries.push_back(Entry::groupEnd());
    // IN.png is the bottom layer, at 0,0, named after its file.
    Entry bottom;
    bottom.file = input;
    bottom.name = defaultName(input);
    // Index 0 is now IN.png, which summaries[0] and images[0] below depend on.
    entries.insert(entries.begin(), bottom);

    std::vector<std::string> inputs;
    for (const Entry& entry : entries)
        if (entry.kind == Entry::Kind::Layer)
            inputs.push_back(entry.file);
    if (!mergedFile.empty())
        inputs.push_back(mergedFile);
    try {
        // Both checks come before any file is opened and cover every PNG named, the bottom one and
        // --merged included.
        refuseStandardInputTwice("encode", inputs);
        refuseOutputOntoInput(output, inputs);
        // The inputs, each read once (standard input into memory).
        std::vector<std::unique_ptr<InputFile>> files(entries.size() + 1);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].kind == Entry::Kind::Layer)
                files[i] = std::make_unique<InputFile>(entries[i].file);
        if (!mergedFile.empty())
            files.back() = std::make_unique<InputFile>(mergedFile);
        std::vector<PngSummary> summaries(files.size());
        std::vector<PngSummary> all;
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i]) {
                // Inspects each PNG before any is decoded, because the common mode and depth
                // depend on all of them.
                summaries[i] = inspectPng(*files[i], options.maxPixels);
                all.push_back(summaries[i]);
            }
        const PngSummary& main = summaries[0];
        // A transparent picture alone keeps its transparency as a layer of
        // its own (the merged image's transparency needs one), the picture
        // again as the merged image.
        const Shape shape = shapeOf(bits, layered, main, all);
        // A 1-bit or indexed document takes no such layer, so a transparent picture written with
        // --bits 1 has just its merged image.
        const bool asLayer = layered || (main.alpha && !shape.bitmap() && !shape.indexed());
        const PngSummary& canvas = main;
        // The canvas has IN.png's size whatever the other layers measure. Checking it here refuses
        // a wrong file name before the costly decoding; the check after the writer is filled
        // covers files that are large for other reasons.
        if (uint32_t(canvas.width) > psd::kMaxSideVersion1 || uint32_t(canvas.height) > psd::kMaxSideVersion1)
            requireExtension(output, ".psb",
                             "a " + std::to_string(canvas.width) + " x " + std::to_string(canvas.height) +
                                 " image is written as a large document (PSB): ");
        Notes notes;
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i] && (i == 0 || files[i]->path() != input))
                noteLosses(notes, files[i]->path(), summaries[i], shape, !shape.bitmap());

        // Every PNG decoded at once, on up to -j threads.
        const int jobs = options.jobs > 0 ? options.jobs : defaultJobs();
        std::vector<PngImage> images(files.size());
        std::vector<std::unique_ptr<Failure>> failures(files.size());
        // Each index writes to its own element of images and failures, both sized beforehand, so
        // the threads need no lock.
        runParallel(files.size(), jobs, [&](size_t i) {
            if (!files[i])
                return;
            try {
                // Alpha is decoded just where the PNG has it and the shape can hold it; the sample
                // count that results is what later tells formatOf about alpha.
                const bool alpha = summaries[i].alpha && !shape.bitmap() && !shape.indexed();
                images[i] = readPngImage(*files[i], shape.colour(), alpha, shape.depth == 16 ? 16 : 8,
                                         options.maxPixels);
            } catch (const Failure& failure) {
                // Stored rather than thrown onward, so that the remaining PNGs are still decoded
                // and the error is raised on the calling thread.
                failures[i] = std::make_unique<Failure>(failure);
            }
        });
        // Throws the failure with the lowest index, so the PNG reported does not depend on which
        // thread finished first.
        for (const auto& failure : failures)
            if (failure)
                throw *failure;

        psdfilter_new_options settings{};
        settings.size = sizeof settings;
        settings.width = static_cast<uint32_t>(canvas.width);
        settings.height = static_cast<uint32_t>(canvas.height);
        settings.mode = shape.mode;
        settings.depth = shape.depth;
        // 72 pixels per inch stands in when the PNG gives no positive resolution.
        settings.resolution = canvas.pixelsPerInch > 0 ? canvas.pixelsPerInch : 72;
        settings.compression = -1;
        // Points into images[0], so images must not be resized or freed while settings is in use.
        settings.palette = &images[0].palette[0][0];
        psdfilter_writer* made = nullptr;
        if (const int result = psdfilter_writer_new(&settings, &made); result != PSDFILTER_OK)
            failed(input, "cannot make the document", result);
        // Closes the writer on every later exit. It is declared after images and so is destroyed
        // before the pixel buffers.
        WriterHandle writer(made, psdfilter_writer_close);
        psdfilter_writer_set_threads(writer.get(), jobs);
        if (asLayer)
            addEntries(writer.get(), entries, images, shape);
        // A --merged picture comes first; with layers and no such picture the pointer is null and
        // the writer is left to render; a single picture, also one stored as a transparent layer,
        // is its own merged image.
        const PngImage* merged = !mergedFile.empty() ? &images.back() : asLayer && layered ? nullptr : &images[0];
        if (merged) {
            const int result = psdfilter_writer_set_merged(writer.get(), formatOf(shape, merged->samples % 2 == 0),
                                                           merged->pixels.data(), merged->stride());
            if (result != PSDFILTER_OK)
                failed(mergedFile.empty() ? input : mergedFile, "cannot take the merged image", result);
        }
        // The writer turns to a large document (PSB) past 30,000 pixels a
        // side or when the file may pass 2 GiB; the name says which it is.
        if (psdfilter_writer_version(writer.get()) == 2)
            requireExtension(output, ".psb", "the file may pass 2 GiB and is written as a large document (PSB): ");
        else
            requireExtension(output, ".psd");

        OutputFile out(output);
        if (const int result = psdfilter_writer_save_fd(writer.get(), ::fileno(out.stream()));
            result != PSDFILTER_OK)
            failed(output, "cannot write the file", result);
        // Reached when the save has succeeded; a failed save throws past it. The notices follow
        // it, so they describe a file that was really written.
        out.commit();
        for (const auto& [subject, words] : notes)
            reportNotice(subject, words);
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        return 1;
    }
    return 0;
}

}  // namespace

int runEncode(const std::vector<std::string>& args, Options& options)
{
    return writeDocument(args, options);
}

}  // namespace cli
