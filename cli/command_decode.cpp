// psdfilter decode and psdfilter render: the merged image, one layer or the
// layers composited, of one file to a PNG (or standard output), or of
// several files into a folder.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "cli/batch.h"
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

// What the command line asked for, filled by runPictureCommand and then read by each decode. An
// empty folder means one input to one output; otherwise runBatch derives the output names and
// output is unused.
struct PictureCommand {
    std::string name;  // "decode" or "render"
    DecodeRequest request;
    // Set for an index as well as a name; it keeps decodeOne from replacing the chosen layer with
    // a render of the whole file.
    bool layerGiven = false;
    std::string layerName;      // --layer NAME: found in each input
    std::string compName;       // render --comp NAME: found in each input
    std::vector<std::string> inputs;
    std::string output;         // one input: the output file
    std::string folder;         // -o DIR: the folder of a batch
    int jobs = 1;
};

// Whether --layer's value is an index: digits, with a sign (which the
// index's range then refuses).
bool isIndex(const std::string& text)
{
    // "-1" counts as an index so that parseInteger can refuse it, while "+" alone and "12a" are
    // names. A layer whose name is "12" can therefore be reached only by its index.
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
    // A single match wins even without pixels; pixels decide only between several. If layers 2, 5
    // and 7 share the name and only 5 has pixels, 5 is returned.
    if (named.size() == 1)
        return named[0];
    if (withPixels.size() == 1)
        return withPixels[0];
    if (named.empty())
        throw Failure(document.path(), "no layer is named \"" + name + "\"", FLT_ERR_LAYER_INDEX);
    std::string indexes;
    // Lists just the candidates still in doubt: "5, 7" when those two of three have pixels, or all
    // of them when none has. The count in the message follows the same choice.
    for (int i : withPixels.empty() ? named : withPixels)
        indexes += (indexes.empty() ? "" : ", ") + std::to_string(i);
    throw Failure(document.path(),
                  std::to_string(withPixels.empty() ? named.size() : withPixels.size()) +
                      " layers are named \"" + name + "\" (" + indexes + "); give the index of one",
                  FLT_ERR_LAYER_INDEX);
}

// Makes the document's renders draw its layer comp of that name. Throws
// Failure when it has none of the name.
void chooseComp(Document& document, const std::string& name)
{
    int count = 0;
    int result = psdfilter_get_comp_count(document.handle(), &count);
    if (result != PSDFILTER_OK)
        throw document.failure(result, "layer comps");
    for (int i = 0; i < count; ++i) {
        psdfilter_layer_comp comp{};
        comp.size = sizeof comp;
        if ((result = psdfilter_get_comp(document.handle(), i, &comp)) != PSDFILTER_OK)
            throw document.failure(result, "layer comps");
        // Built from name_length, so the comparison does not depend on a terminator. When several
        // comps share the name, the first one is used.
        if (std::string(comp.name, comp.name_length) == name) {
            // The choice is stored in the document's handle, not in the request, so it has to be
            // made before the document is rendered.
            if ((result = psdfilter_set_render_comp(document.handle(), i)) != PSDFILTER_OK)
                throw document.failure(result, "layer comps");
            return;
        }
    }
    throw Failure(document.path(),
                  count == 0 ? "the file has no layer comps" : "no layer comp is named \"" + name + "\"",
                  FLT_ERR_LAYER_INDEX);
}

// Decodes one input into one output. Throws Failure.
void decodeOne(const PictureCommand& command, const std::string& input, const std::string& output, int threads,
               Progress* progress)
{
    // Both refusals come before the input is opened, so a bad output path costs no reading.
    refuseOutputOntoInput(output, {input});
    requireExtension(output, ".png");
    const InputFile file(input);
    Document document(file, ReadSettings{command.request.maxPixels, threads});
    // A copy, because the command is shared by all inputs of a batch, while a layer's index is
    // found anew in each document and the picture may change below.
    DecodeRequest request = command.request;
    if (!command.layerName.empty())
        request.layerIndex = layerNamed(document, command.layerName);
    if (!command.compName.empty())
        chooseComp(document, command.compName);
    const psdfilter_info& info = document.info();
    bool fallback = false;
    // Applies to a plain decode only: render already draws the layers, and --layer asks for one of
    // them. A file without layers keeps its stored image, as there is nothing to render instead.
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
    // Created after the document is open and the layer or comp is found, so a failure in those
    // steps happens before there is any output to discard.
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
    // Reached only when the whole PNG was written; an exception leaves the function before the
    // output is committed. The notice about skipped content follows, so it is given only for a
    // finished file.
    out.commit();
    const std::string skipped = skippedWords(outcome.skipped);
    if (!skipped.empty())
        reportNotice(input, skipped);
}

bool exists(const std::string& path)
{
    struct stat status {};
    // Any failure of stat counts as absent, including a folder that may not be searched. Links are
    // followed, so a dangling link is absent too.
    return ::stat(path.c_str(), &status) == 0;
}

// One input to one output, with what the report says of it. Never throws.
InputOutcome decodeReported(const PictureCommand& command, const std::string& input, const std::string& output,
                            bool skipExisting, int threads, Progress* progress, InputIdentities* identities)
{
    const Stopwatch stopwatch;
    InputOutcome outcome;
    try {
        // Decided by the output's path alone, before the input is opened, so even an unreadable
        // input is skipped. Standard output is never skipped. The early return leaves seconds at
        // 0.
        if (skipExisting && output != "-" && exists(output)) {
            outcome.status = InputStatus::Skipped;
            outcome.outputs = {output};
            return outcome;
        }
        // decodeOne compares the output with its own input only; in a batch it could also be the
        // file of another input. A single decode passes null and needs just the first check.
        if (identities)
            identities->refuseOutput(output);
        decodeOne(command, input, output, threads, progress);
        // Set after decodeOne returns, so a failed input reports no outputs.
        outcome.outputs = {output};
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        outcome.status = InputStatus::Failed;
        outcome.error = failure.file() + ": " + failure.what();
        outcome.code = failure.code();
    } catch (const std::exception& error) {
        // Other exceptions carry neither a file nor a result code, so the input's name stands in
        // and code stays 0, which the report writes as null.
        reportFailure(Failure(input, error.what()).line());
        outcome.status = InputStatus::Failed;
        outcome.error = input + ": " + error.what();
    }
    outcome.seconds = stopwatch.seconds();
    return outcome;
}

// A batch: each input to FOLDER/NAME.png (named so that no two collide),
// several at a time, within -j threads in all: as many files at once as
// there are threads (or files), each decoded and compressed on its share of
// the threads. The exit status.
int runBatch(PictureCommand& command, const BatchOptions& batch, int jobs, BatchReport& report)
{
    // The inner max calls keep the division valid for an empty list, which --files-from can
    // produce. With 8 jobs and 3 files, 3 run at once on 2 threads each; with 4 jobs and 10 files,
    // 4 run at once on 1 thread each. Rounding down keeps the total within jobs.
    const size_t atOnce = std::min(command.inputs.size(), static_cast<size_t>(std::max(jobs, 1)));
    const int share = std::max(1, jobs / static_cast<int>(std::max<size_t>(atOnce, 1)));
    // Replaces the full number of jobs that runPictureCommand set, which would otherwise apply to
    // every file running at once.
    command.request.png.threads = share;
    std::vector<std::string> collisions;
    // All names are settled before any decode starts, so they depend on the order of the inputs
    // and not on which thread finishes first.
    const std::vector<std::string> names = batchNames(command.inputs, command.folder, ".png", &collisions);
    for (const std::string& line : collisions)
        reportNotice(command.name, line);
    // Creates only the last folder of the path; its parents must exist. One that is already there
    // is used as it is.
    if (::mkdir(command.folder.c_str(), 0777) != 0 && errno != EEXIST)
        throw Failure(command.folder, std::string("cannot create the folder: ") + std::strerror(errno), FLT_ERR_CREATE);
    const bool several = command.inputs.size() > 1;
    InputIdentities identities(command.inputs);
    // Atomic because several workers may store to it. It only ever changes from 0 to 1, so one
    // failure decides the exit status whatever the order.
    std::atomic<int> status{0};
    Progress progress(command.name == "render" ? "rendering" : "decoding", command.inputs.size());
    runParallel(command.inputs.size(), jobs, [&](size_t i) {
        const std::string& input = command.inputs[i];
        // Progress within a file is shown only when there is a single file; with several, the
        // workers would compete for one display, so it advances by whole files through step.
        const InputOutcome outcome = decodeReported(command, input, command.folder + "/" + names[i], batch.skipExisting,
                                                    share, several ? nullptr : &progress, &identities);
        report.record(input, outcome);
        if (outcome.status == InputStatus::Failed)
            status = 1;
        progress.step(input);
    });
    return status;
}

// Runs either command from start to end: it reads all arguments, answers --help, checks the
// combination, then decodes and commits the report. The name decides the default picture and
// whether --layer or --comp is accepted; the other one ends in unknown().
int runPictureCommand(const std::string& name, const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor(name, args, options);
    PictureCommand command;
    command.name = name;
    command.request.picture = name == "render" ? Picture::Render : Picture::Merged;
    std::vector<std::string> operands;
    BatchOptions batch;
    while (cursor.next()) {
        if (cursor.isOperand()) {
            operands.push_back(cursor.current());
        } else if (batch.take(cursor)) {
            continue;
        } else if (name == "decode" && cursor.is("--layer")) {
            const std::string text = cursor.value();
            if (text.empty())
                throw UsageError(name, "--layer needs a layer's index or its name");
            // The last --layer wins. Without this, "--layer Sky --layer 3" would keep the name,
            // and decodeOne would look it up and overwrite index 3.
            command.layerName.clear();
            if (isIndex(text))
                command.request.layerIndex = static_cast<int>(parseInteger(name, text, 0, INT32_MAX, "--layer"));
            else
                command.layerName = text;
            command.request.picture = Picture::Layer;
            command.layerGiven = true;
        } else if (name == "render" && cursor.is("--comp")) {
            command.compName = cursor.value();
            if (command.compName.empty())
                throw UsageError(name, "--comp needs a layer comp's name");
        } else if (cursor.is("--depth")) {
            const std::string text = cursor.value();
            // The range alone lets 7 through; isOutputDepth then refuses it with the list of
            // accepted depths.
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
    // Tested before the operands are checked, so --help works without any. An option mistake
    // anywhere on the line is still thrown first, from the loop above.
    if (options.help) {
        writeStandardOutput(commandHelp(name));
        return 0;
    }
    batch.check(name, operands);
    const int jobs = options.jobs > 0 ? options.jobs : defaultJobs();
    // Right for a single file, which may use every thread; runBatch lowers it to each file's
    // share.
    command.request.png.threads = jobs;
    command.request.maxPixels = options.maxPixels;
    if (command.folder.empty()) {
        if (!batch.filesFrom.empty())
            throw UsageError(name, "the inputs of --files-from go to a folder: give -o FOLDER");
        // Without a folder the second operand is the output, so exactly two are needed. With -o
        // every operand is an input.
        if (operands.size() != 2)
            throw UsageError(name, operands.size() < 2
                                       ? "needs an input PSD file and an output PNG file (or -o FOLDER)"
                                       : "takes one input and one output file; several inputs go to a folder with -o FOLDER");
        command.inputs = {operands[0]};
        command.output = operands[1];
    } else {
        command.inputs = operands;
        if (operands.empty() && batch.filesFrom.empty())
            throw UsageError(name, "needs one or more PSD files (or --files-from LIST)");
    }
    refuseStandardInputTwice(name, command.inputs);

    try {
        // Made before the list is read and anything is decoded, so an unusable report target ends
        // the run before that work.
        BatchReport report(batch.report);
        appendListedInputs(batch, command.inputs);
        int status = 0;
        if (command.folder.empty()) {
            Progress progress(name == "render" ? "rendering" : "decoding", 1);
            // decodeReported turns a decode failure into an outcome instead of throwing, so the
            // report is still recorded and committed when the input fails.
            const InputOutcome outcome =
                decodeReported(command, command.inputs[0], command.output, batch.skipExisting, jobs, &progress, nullptr);
            report.record(command.inputs[0], outcome);
            status = outcome.status == InputStatus::Failed ? 1 : 0;
        } else {
            status = runBatch(command, batch, jobs, report);
        }
        // A report that cannot be written throws here, so the exit status is 1 even when every
        // input succeeded.
        report.commit();
        return status;
    } catch (const Failure& failure) {
        // Reached for failures of the run as a whole, such as the report, the list or the folder.
        // A UsageError is not caught here and goes on to the caller.
        reportFailure(failure.line());
        return 1;
    }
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
