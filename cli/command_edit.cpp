// psdfilter edit IN OUT OPERATION...: opens a PSD or PSB file for editing
// through the public library's writer, applies the operations in the order
// given and saves. Everything the operations do not touch is kept byte for
// byte; the merged image is rendered again when a layer changed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/standard_output.h"
#include "cli/failure.h"
#include "cli/png_io.h"
#include "cli/document.h"

namespace cli {

namespace {

// Filled by runEdit in command-line order and carried out one at a time by apply once the writer
// is open. The layer stays as text until then, so a selector is looked up in the document as the
// earlier operations left it: after "--rename 2 Sky", a later "--hide Sky" can find that layer.
struct Operation {
    std::string what;            // the option, e.g. "--rename"
    std::string layer;           // the layer it acts on, as given
    // Empty for --hide, --show and --delete, which take just a layer; --add is the reverse, with
    // everything here and the layer empty.
    std::string value;
};

// Ends the current operation by throwing, so callers need no return after it. The message joins
// what was being done with both the library's text and its name for the result.
[[noreturn]] void fail(const std::string& file, const std::string& what, int result)
{
    throw Failure(file, what + ": " + psdfilter_error_text(result) + " (" + psdfilter_error_name(result) + ")");
}

// A layer by index (digits) or by name (anything else; "=NAME" for a name
// made of digits): the topmost record with that name.
int findLayer(psdfilter_writer* writer, const std::string& file, const std::string& selector)
{
    // Index and name share one argument, and an empty selector counts as a name.
    const bool digits = !selector.empty() && selector.find_first_not_of("0123456789") == std::string::npos;
    // Nine digits make at most 999,999,999, which fits an int, so std::stoi cannot overflow here.
    // A longer run of digits falls through and is looked up as a name.
    if (digits && selector.size() < 10) {
        const int index = std::stoi(selector);
        // The count is taken now, so it includes layers added, and leaves out those deleted, by
        // earlier operations.
        if (index < psdfilter_writer_layer_count(writer))
            return index;
        throw Failure(file, "no layer " + selector + " (the file has " +
                                std::to_string(psdfilter_writer_layer_count(writer)) + " records)");
    }
    // The '=' is dropped once: "=12" looks for a layer called "12", and "==x" for one called "=x".
    const std::string name = !selector.empty() && selector[0] == '=' ? selector.substr(1) : selector;
    const int index = psdfilter_writer_find_layer(writer, name.c_str());
    if (index < 0)
        throw Failure(file, "no layer named '" + name + "'");
    return index;
}

// Takes 0 to 255, or a percentage scaled to that range. Adding 50 before the division rounds to
// the nearest step: "50%" gives (12750 + 50) / 100 = 128, and "100%" gives 25550 / 100 = 255.
int parseOpacity(const std::string& text, const std::string& what)
{
    if (!text.empty() && text.back() == '%')
        return static_cast<int>((parseInteger("edit", text.substr(0, text.size() - 1), 0, 100, what) * 255 + 50) / 100);
    return static_cast<int>(parseInteger("edit", text, 0, 255, what));
}

// A PNG's pixels in the form the document takes: gray or RGB, with alpha,
// at the document's depth.
struct PngPixels {
    PngImage image;
    // The library's name for the layout of image's samples; readPixels sets both from one
    // DocumentForm, and they must agree, since the writer is handed the raw bytes with this
    // format.
    int format = 0;
};

struct DocumentForm {
    // These defaults, RGB at 8 bits, stay in force when runEdit cannot read the document's info.
    bool gray = false;
    int depth = 8;
};

PngPixels readPixels(const std::string& path, const DocumentForm& form, uint64_t maxPixels)
{
    PngPixels out;
    const InputFile input(path);
    // Alpha is requested whether or not the PNG has any, which is why the formats chosen below are
    // just the four with an alpha sample. A change to this flag needs matching formats there.
    out.image = readPngImage(input, form.gray ? PngSamples::Gray : PngSamples::Rgb, true, form.depth, maxPixels);
    if (form.depth == 16)
        out.format = form.gray ? PSDFILTER_GRAYA16 : PSDFILTER_RGBA16;
    else
        out.format = form.gray ? PSDFILTER_GRAYA8 : PSDFILTER_RGBA8;
    return out;
}

// FILE.png[,x,y[,opacity[,name[,blend]]]], as encode's --layer.
struct AddSpec {
    std::string file, name, blend;
    int x = 0, y = 0, opacity = 255;
};

// For example, "art/logo.png,10,-5,50%" gives x 10, y -5, opacity 128, the name "logo" and no
// blend. Commas separate fields without any quoting, so neither the file nor the name can contain
// one.
AddSpec parseAdd(const std::string& text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(text.substr(start, comma - start));
    // The text after the last comma, or the whole text when there is none, so fields[0] exists
    // even for an empty argument.
    fields.push_back(text.substr(start));
    AddSpec spec;
    spec.file = fields[0];
    // Two fields would be an x without its y.
    if (spec.file.empty() || fields.size() == 2 || fields.size() > 6)
        throw UsageError("edit", "--add takes FILE.png[,x,y[,opacity[,name[,blend]]]], not '" + text + "'");
    if (fields.size() >= 3) {
        spec.x = static_cast<int>(parseInteger("edit", fields[1], -300000, 300000, "--add's x"));
        spec.y = static_cast<int>(parseInteger("edit", fields[2], -300000, 300000, "--add's y"));
    }
    if (fields.size() >= 4)
        spec.opacity = parseOpacity(fields[3], "--add's opacity");
    if (fields.size() >= 5)
        spec.name = fields[4];
    if (fields.size() >= 6)
        spec.blend = fields[5];
    // Reached for a missing name and for an empty one, as in "a.png,0,0,255,,mul".
    if (spec.name.empty()) {
        const size_t slash = spec.file.find_last_of('/');
        spec.name = spec.file.substr(slash == std::string::npos ? 0 : slash + 1);
        // The size test keeps a file called just ".png" from ending up with an empty name. The
        // comparison is case-sensitive, so "A.PNG" keeps its ending.
        if (spec.name.size() > 4 && spec.name.compare(spec.name.size() - 4, 4, ".png") == 0)
            spec.name.resize(spec.name.size() - 4);
    }
    return spec;
}

// Carries out one operation on the open writer. Values are parsed here rather than in runEdit, so
// a bad one is found after earlier operations have run; they changed the writer's document alone,
// as saving waits until the whole list is done.
void apply(psdfilter_writer* writer, const std::string& file, const Operation& op, const DocumentForm& form,
           uint64_t maxPixels, std::vector<std::unique_ptr<PngPixels>>* kept)
{
    // Drops the leading dashes for messages: "--rename" on layer "Sky" reads "rename Sky".
    const std::string what = op.what.substr(2) + " " + op.layer;
    auto checked = [&](int result) {
        if (result != PSDFILTER_OK)
            fail(file, what, result);
    };
    // Handled before findLayer because it has no layer to look up.
    if (op.what == "--add") {
        const AddSpec spec = parseAdd(op.value);
        // The pixels go into the caller's list, not a local, so the buffer passed to the writer is
        // still there after this function returns.
        kept->push_back(std::make_unique<PngPixels>(readPixels(spec.file, form, maxPixels)));
        const PngPixels& png = *kept->back();
        // The count before the addition is the index just past the topmost record, so the new
        // layer lands on top and the same index then names it for the opacity and blend calls.
        const int index = psdfilter_writer_layer_count(writer);
        checked(psdfilter_writer_add_layer(writer, index, spec.name.c_str(), spec.x, spec.y, png.image.width,
                                           png.image.height, png.format, png.image.pixels.data(),
                                           png.image.stride()));
        checked(psdfilter_writer_set_opacity(writer, index, spec.opacity));
        if (!spec.blend.empty())
            checked(psdfilter_writer_set_blend(writer, index, spec.blend.c_str()));
        return;
    }
    const int index = findLayer(writer, file, op.layer);
    if (op.what == "--rename") {
        checked(psdfilter_writer_set_name(writer, index, op.value.c_str()));
    } else if (op.what == "--hide" || op.what == "--show") {
        checked(psdfilter_writer_set_visible(writer, index, op.what == "--show"));
    } else if (op.what == "--opacity") {
        checked(psdfilter_writer_set_opacity(writer, index, parseOpacity(op.value, "--opacity")));
    } else if (op.what == "--fill") {
        checked(psdfilter_writer_set_fill_opacity(writer, index, parseOpacity(op.value, "--fill")));
    } else if (op.what == "--blend") {
        checked(psdfilter_writer_set_blend(writer, index, op.value.c_str()));
    } else if (op.what == "--move") {
        // Splits at the first comma; whatever follows it, further commas included, is handed to
        // parseInteger as the y.
        const size_t comma = op.value.find(',');
        if (comma == std::string::npos)
            throw UsageError("edit", "--move takes LAYER X,Y, not '" + op.value + "'");
        const int dx = static_cast<int>(parseInteger("edit", op.value.substr(0, comma), -300000, 300000, "--move's x"));
        const int dy = static_cast<int>(parseInteger("edit", op.value.substr(comma + 1), -300000, 300000, "--move's y"));
        checked(psdfilter_writer_move_by(writer, index, dx, dy));
    } else if (op.what == "--replace") {
        // Width and height come from the new PNG, not from the layer being replaced.
        kept->push_back(std::make_unique<PngPixels>(readPixels(op.value, form, maxPixels)));
        const PngPixels& png = *kept->back();
        checked(psdfilter_writer_set_pixels(writer, index, 0, 0, png.image.width, png.image.height, png.format,
                                            png.image.pixels.data(), png.image.stride()));
    } else if (op.what == "--delete") {
        // The chain has no final else: runEdit queues just the options named here and --add. A new
        // option needs a place in runEdit's lists as well as a branch here, or it would be
        // accepted and do nothing.
        checked(psdfilter_writer_delete_layer(writer, index));
    }
}

}  // namespace

int runEdit(const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor("edit", args, options);
    std::vector<std::string> operands;
    std::vector<Operation> operations;
    // Sorts the arguments into operands and operations without touching a file, so the two may be
    // mixed in any order and an unknown option stops the run before anything is opened.
    while (cursor.next()) {
        if (cursor.isOperand()) {
            operands.push_back(cursor.current());
            continue;
        }
        bool known = false;
        for (const char* name : {"--hide", "--show", "--delete"})
            if (cursor.is(name)) {
                operations.push_back({name, cursor.value(), ""});
                known = true;
            }
        for (const char* name : {"--rename", "--opacity", "--fill", "--blend", "--move", "--replace"})
            if (!known && cursor.is(name)) {
                Operation op{name, cursor.value(), ""};
                // The layer is taken by value() first and its new setting by secondValue() after
                // it; the order matches LAYER VALUE on the command line.
                op.value = cursor.secondValue();
                operations.push_back(op);
                known = true;
            }
        if (!known && cursor.is("--add")) {
            operations.push_back({"--add", "", cursor.value()});
            known = true;
        }
        if (!known)
            cursor.unknown();
    }
    // Tested before the operands are counted, so asking for help works without naming files.
    if (options.help) {
        writeStandardOutput(commandHelp("edit"));
        return 0;
    }
    if (operands.size() != 2)
        throw UsageError("edit", operands.size() < 2 ? "needs an input PSD file and an output PSD file"
                                                     : "takes one input and one output file");
    const std::string& input = operands[0];
    const std::string& output = operands[1];
    if (input == "-" || output == "-")
        throw UsageError("edit", "edits files: '-' is not taken here");
    try {
        psdfilter_writer* opened = nullptr;
        const int result = psdfilter_writer_open(input.c_str(), &opened);
        if (result != PSDFILTER_OK)
            fail(input, "cannot open for editing", result);
        // Closes the writer on every way out of the block, including a Failure thrown by an
        // operation.
        std::unique_ptr<psdfilter_writer, void (*)(psdfilter_writer*)> writer(opened, psdfilter_writer_close);
        // The document's mode decides the PNG pixels' form.
        psdfilter_document* reading = nullptr;
        DocumentForm form;
        // The file is opened a second time, for reading, just to learn its mode and depth. A
        // failure here does not end the run: form keeps its defaults.
        if (psdfilter_open(input.c_str(), &reading) == PSDFILTER_OK) {
            psdfilter_info info{};
            if (psdfilter_get_info(reading, &info) == PSDFILTER_OK) {
                form.gray = info.mode == PSDFILTER_MODE_GRAYSCALE;
                // Depths other than 16 are served with 8-bit pixels, and modes other than
                // grayscale with RGB.
                form.depth = info.depth == 16 ? 16 : 8;
            }
            psdfilter_close(reading);
        }
        // Lives until after the save below, so every PNG buffer given to the writer stays
        // allocated while the file is written.
        std::vector<std::unique_ptr<PngPixels>> kept;
        for (const Operation& op : operations)
            apply(writer.get(), input, op, form, options.maxPixels, &kept);
        // The one place where output is written; an operation that throws skips it.
        const int saved = psdfilter_writer_save(writer.get(), output.c_str());
        if (saved != PSDFILTER_OK)
            fail(output, "cannot save", saved);
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        return 1;
    }
    return 0;
}

}  // namespace cli
