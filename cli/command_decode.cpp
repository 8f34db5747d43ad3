// psdfilter decode and psdfilter render: the merged image, one layer or the
// layers composited, of one file to a PNG (or standard output), or of
// several files into a folder.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "cli/commands.h"
#include "cli/standard_output.h"
#include "cli/decode_image.h"
#include "cli/describe.h"
#include "cli/document.h"
#include "cli/failure.h"
#include "cli/output_files.h"
#include "filter/filter.h"

namespace cli {
namespace {

struct PictureCommand {
    std::string name;  // "decode" or "render"
    DecodeRequest request;
    bool layerGiven = false;
    std::string layerName;      // --layer NAME: found in each input
    std::vector<std::string> inputs;
    std::string output;         // one input: the output file
    std::string folder;         // -o DIR: the folder of a batch
    int jobs = 1;
};

// The PNG's name in a batch's folder: the input's name with .png.
std::string batchName(const std::string& input)
{
    return (input == "-" ? std::string("stdin") : fileStem(input)) + ".png";
}

// Whether --layer's value is an index: digits, with a sign (which the
// index's range then refuses).
bool isIndex(const std::string& text)
{
    const size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
    return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// The layer named `name`: the one record of that name, or of several the
// one with pixels. Throws Failure when there is none or no one.
int layerNamed(const Document& document, const std::string& name)
{
    std::vector<int> named, withPixels;
    for (int i = 0; i < document.layerCount(); ++i) {
        if (document.layerName(i) != name)
            continue;
        named.push_back(i);
        if (document.layer(i).has_pixels)
            withPixels.push_back(i);
    }
    if (named.size() == 1)
        return named[0];
    if (withPixels.size() == 1)
        return withPixels[0];
    if (named.empty())
        throw Failure(document.path(), "no layer is named \"" + name + "\"", FLT_ERR_LAYER_INDEX);
    std::string indexes;
    for (int i : withPixels.empty() ? named : withPixels)
        indexes += (indexes.empty() ? "" : ", ") + std::to_string(i);
    throw Failure(document.path(),
                  std::to_string(withPixels.empty() ? named.size() : withPixels.size()) +
                      " layers are named \"" + name + "\" (" + indexes + "); give the index of one",
                  FLT_ERR_LAYER_INDEX);
}

// Decodes one input into one output. Throws Failure.
void decodeOne(const PictureCommand& command, const std::string& input, const std::string& output, int threads,
               Progress* progress)
{
    refuseOutputOntoInput(output, {input});
    requireExtension(output, ".png");
    const InputFile file(input);
    Document document(file, ReadSettings{command.request.maxPixels, threads});
    DecodeRequest request = command.request;
    if (!command.layerName.empty())
        request.layerIndex = layerNamed(document, command.layerName);
    const psdfilter_info& info = document.info();
    bool fallback = false;
    if (command.name == "decode" && !command.layerGiven && info.layer_count > 0 &&
        (!info.has_merged_data || info.compression < 0)) {
        // The merged image is a placeholder (the file was saved without a
        // composite) or missing: the layers are the picture.
        request.picture = Picture::Render;
        fallback = true;
        reportNotice(input, (info.compression < 0 ? std::string("the file holds no merged image")
                                                  : std::string("the file's merged image is only a placeholder")) +
                                "; rendering it from its layers");
    }
    OutputFile out(output);
    DecodeOutcome outcome;
    try {
        outcome = decodeToPng(document, request, out.stream(), output, progress);
    } catch (const Failure& failure) {
        // A document the renderer cannot draw (Lab, indexed, bitmap, groups
        // nested too deep) still has its stored image.
        if (!fallback || failure.code() != FLT_ERR_UNSUPPORTED || info.compression < 0)
            throw;
        reportNotice(input, "the layers cannot be rendered (" + renderRefusalWords(document) +
                                "); writing the stored placeholder image");
        request.picture = Picture::Merged;
        outcome = decodeToPng(document, request, out.stream(), output, progress);
    }
    if (progress)
        progress->clear();
    out.commit();
    const std::string skipped = skippedWords(outcome.skipped);
    if (!skipped.empty())
        reportNotice(input, skipped);
}

int runPictureCommand(const std::string& name, const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor(name, args, options);
    PictureCommand command;
    command.name = name;
    command.request.picture = name == "render" ? Picture::Render : Picture::Merged;
    std::vector<std::string> operands;
    while (cursor.next()) {
        if (cursor.isOperand()) {
            operands.push_back(cursor.current());
        } else if (name == "decode" && cursor.is("--layer")) {
            const std::string text = cursor.value();
            if (text.empty())
                throw UsageError(name, "--layer needs a layer's index or its name");
            command.layerName.clear();
            if (isIndex(text))
                command.request.layerIndex = static_cast<int>(parseInteger(name, text, 0, INT32_MAX, "--layer"));
            else
                command.layerName = text;
            command.request.picture = Picture::Layer;
            command.layerGiven = true;
        } else if (cursor.is("--depth")) {
            const std::string text = cursor.value();
            command.request.outputDepth = static_cast<int32_t>(parseInteger(name, text, 1, 48, "--depth"));
            if (!isOutputDepth(command.request.outputDepth))
                throw UsageError(name, "--depth must be 1, 8, 16, 24, 32 or 48, not '" + text + "'");
        } else if (cursor.is("--compression")) {
            const std::string text = cursor.value();
            if (!compressionNamed(text, &command.request.png.compression))
                throw UsageError(name, "--compression must be fast, default or small, not '" + text + "'");
        } else if (cursor.is("-o") || cursor.is("--output-folder")) {
            command.folder = cursor.value();
            if (command.folder.empty())
                throw UsageError(name, "-o needs a folder");
        } else {
            cursor.unknown();
        }
    }
    if (options.help) {
        writeStandardOutput(commandHelp(name));
        return 0;
    }
    const int jobs = options.jobs > 0 ? options.jobs : defaultJobs();
    command.request.png.threads = jobs;
    command.request.maxPixels = options.maxPixels;
    if (command.folder.empty()) {
        if (operands.size() != 2)
            throw UsageError(name, operands.size() < 2
                                       ? "needs an input PSD file and an output PNG file (or -o FOLDER)"
                                       : "takes one input and one output file; several inputs go to a folder with -o FOLDER");
        command.inputs = {operands[0]};
        command.output = operands[1];
    } else {
        if (operands.empty())
            throw UsageError(name, "needs one or more PSD files");
        command.inputs = operands;
    }
    refuseStandardInputTwice(name, command.inputs);

    if (command.folder.empty()) {
        try {
            Progress progress(name == "render" ? "rendering" : "decoding", 1);
            decodeOne(command, command.inputs[0], command.output, jobs, &progress);
        } catch (const Failure& failure) {
            reportFailure(failure.line());
            return 1;
        }
        return 0;
    }

    // A batch: each input to FOLDER/NAME.png, several at a time.
    std::set<std::string> names;
    for (const std::string& input : command.inputs) {
        if (!names.insert(batchName(input)).second)
            throw UsageError(name, "two input files would share the output '" + command.folder + "/" +
                                       batchName(input) + "'");
    }
    if (::mkdir(command.folder.c_str(), 0777) != 0 && errno != EEXIST) {
        reportFailure(Failure(command.folder, std::string("cannot create the folder: ") + std::strerror(errno),
                              FLT_ERR_CREATE)
                          .line());
        return 1;
    }
    const bool several = command.inputs.size() > 1;
    std::atomic<int> status{0};
    Progress progress(name == "render" ? "rendering" : "decoding", command.inputs.size());
    runParallel(command.inputs.size(), jobs, [&](size_t i) {
        const std::string& input = command.inputs[i];
        try {
            const std::string output = command.folder + "/" + batchName(input);
            refuseOutputOntoInput(output, command.inputs);
            decodeOne(command, input, output, several ? 1 : jobs, several ? nullptr : &progress);
        } catch (const Failure& failure) {
            reportFailure(failure.line());
            status = 1;
        } catch (const std::exception& error) {
            reportFailure(Failure(input, error.what()).line());
            status = 1;
        }
        progress.step(input);
    });
    return status;
}

}  // namespace

int runDecode(const std::vector<std::string>& args, Options& options)
{
    return runPictureCommand("decode", args, options);
}

int runRender(const std::vector<std::string>& args, Options& options)
{
    return runPictureCommand("render", args, options);
}

}  // namespace cli
