// psdfilter info: a table (or JSON) describing each file, read through the
// public library: the structure only, no pixel, so that listing every layer
// costs time in proportion to the layer records.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/standard_output.h"
#include "cli/describe.h"
#include "cli/document.h"
#include "cli/failure.h"
#include "cli/parallel.h"
#include "cli/text.h"

namespace cli {

namespace {

std::string yesNo(int value)
{
    return value ? "yes" : "no";
}

// Levels of groups the table indents; a layer deeper than that says its
// level instead ("[17] name"), so that a row never grows with the depth
// and the table with the square of it.
constexpr int kIndentedLevels = 16;

// Works in two passes. The first builds the indented name of each layer and finds the widest one,
// the second prints the rows, since the column width must be known before the heading goes out.
// The vectors depths and names run parallel to file.layers, so one index serves all three.
std::string layerTable(const FileDescription& file)
{
    const std::vector<int> depths = groupDepths(file.layers);
    // Top layer first, each group's layers indented under it, as an editor
    // shows them; the markers that close groups are structure, not rows.
    std::vector<std::string> names(file.layers.size());
    // The width of the heading "name" itself, so that shorter layer names never leave the column
    // narrower than its title.
    size_t nameColumns = 4;
    for (size_t i = 0; i < file.layers.size(); ++i) {
        const LayerEntry& layer = file.layers[i];
        std::string name = layer.described ? printable(layer.name) : "(not readable)";
        if (layer.described && layer.name.empty())
            name = "(no name)";
        const int depth = depths[i];
        // Two spaces a level up to the limit: depth 3 gives 6 spaces, while depth 17 gives 32
        // spaces and then "[17] ".
        names[i] = std::string(2 * static_cast<size_t>(std::min(depth, kIndentedLevels)), ' ') +
                   (depth > kIndentedLevels ? "[" + std::to_string(depth) + "] " : std::string()) + name;
        // A group's closing marker gets no row, so its name must not widen the column.
        if (layer.record.kind != PSDFILTER_LAYER_GROUP_END)
            nameColumns = std::max(nameColumns, displayWidth(names[i]));
    }
    std::ostringstream out;
    // Holds only the columns of fixed layout. Layer names go straight to the stream, so a long one
    // is not cut at the buffer's size, and padToWidth can pad by display width where printf would
    // count bytes.
    char line[512];
    std::snprintf(line, sizeof line, "  %5s  ", "index");
    out << line << padToWidth("name", nameColumns);
    // These widths must stay equal to those of the row format further down, or the headings drift
    // away from their columns.
    std::snprintf(line, sizeof line, "  %-12s %-7s %7s %4s  %-5s %8s %6s %6s %6s %6s  %s\n", "kind", "visible",
                  "opacity", "fill", "blend", "clipping", "left", "top", "right", "bottom", "mask");
    out << line;
    // The test compares before it decrements, so three layers are visited as 2, 1, 0, and an empty
    // list ends at once although the index is unsigned.
    for (size_t k = file.layers.size(); k-- > 0;) {
        const LayerEntry& layer = file.layers[k];
        const psdfilter_layer& r = layer.record;
        // The kind is trusted only for a described layer; one that could not be read always keeps
        // its row, with the reason in it.
        if (layer.described && r.kind == PSDFILTER_LAYER_GROUP_END)
            continue;
        std::snprintf(line, sizeof line, "  %5d  ", layer.index);
        out << line << padToWidth(names[k], nameColumns);
        if (!layer.described) {
            out << "  " << printable(layer.error) << "\n";
            continue;
        }
        std::string mask = "-";
        // Left, top, right, bottom, as in "0,0,100,50 (disabled)". The mask is the last column, so
        // its varying length shifts nothing.
        if (r.has_mask) {
            mask = std::to_string(r.mask_left) + "," + std::to_string(r.mask_top) + "," +
                   std::to_string(r.mask_right) + "," + std::to_string(r.mask_bottom);
            if (r.mask_flags & PSDFILTER_MASK_DISABLED)
                mask += " (disabled)";
        }
        // The strings made by yesNo and printable are temporaries that live until the end of this
        // statement, which is as long as snprintf needs their pointers.
        std::snprintf(line, sizeof line, "  %-12s %-7s %7d %4d  %-5s %8s %6d %6d %6d %6d  %s\n", kindName(r.kind),
                      yesNo(r.visible).c_str(), r.opacity, r.fill_opacity, printable(r.blend).c_str(),
                      yesNo(r.clipping).c_str(), r.left, r.top, r.right, r.bottom, mask.c_str());
        out << line;
    }
    return out.str();
}

// A negative compression means that no merged image is stored, so it is tested before the fields
// that describe one.
std::string mergedWords(const psdfilter_info& info)
{
    if (info.compression < 0)
        return "none stored";
    std::string words = info.has_merged_data ? "real data" : "a placeholder (the layers are the picture)";
    if (info.merged_has_transparency)
        words += ", with transparency";
    return words;
}

std::string table(const FileDescription& file, bool withLayers)
{
    const psdfilter_info& info = file.info;
    std::ostringstream out;
    out << printable(file.path) << "\n";
    out << "  format        " << (info.version == 2 ? "PSB (large document)" : "PSD") << "\n";
    out << "  size          " << info.width << " x " << info.height << " pixels\n";
    out << "  colour mode   " << modeName(info.mode) << ", " << info.depth << " bits x " << info.channels
        << (info.channels == 1 ? " channel\n" : " channels\n");
    out << "  ICC profile   ";
    if (file.iccBytes == 0)
        out << "none\n";
    else
        out << (file.iccDescription.empty() ? std::string("(no description)") : printable(file.iccDescription))
            << " (" << file.iccBytes << " bytes)\n";
    out << "  compression   " << compressionName(info.compression) << "\n";
    out << "  merged image  " << mergedWords(info) << "\n";
    if (info.has_resolution)
        out << "  resolution    " << info.x_resolution << " x " << info.y_resolution << " pixels/inch\n";
    else
        out << "  resolution    not given\n";
    if (info.has_thumbnail)
        out << "  thumbnail     " << info.thumbnail_width << " x " << info.thumbnail_height << " pixels\n";
    out << "  layers        " << info.layer_count << "\n";
    // Only the first comp carries the label; the others get 16 spaces, which is the label's width.
    // A file without comps gets no line.
    for (size_t i = 0; i < file.comps.size(); ++i)
        out << (i == 0 ? "  layer comps   " : "                ") << printable(file.comps[i].name) << "\n";
    if (withLayers && !file.layers.empty())
        out << layerTable(file);
    return out.str();
}

// One element of the array that runInfo prints, without a newline at its end, because the
// separator or the closing bracket supplies it.
std::string json(const FileDescription& file, bool withLayers)
{
    return "  {\n" + fileJsonMembers(file, withLayers, "    ") + "\n  }";
}

}  // namespace

// Runs in three stages: the arguments are parsed, the files are read in parallel into one result
// each, and the results are then printed in input order by this thread alone.
int runInfo(const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor("info", args, options);
    std::vector<std::string> files;
    bool withLayers = false, asJson = false;
    BatchOptions batch;
    while (cursor.next()) {
        if (cursor.isOperand())
            files.push_back(cursor.current());
        else if (batch.take(cursor))
            continue;
        else if (cursor.isFlag("--layers"))
            withLayers = true;
        else if (cursor.isFlag("--json"))
            asJson = true;
        else
            cursor.unknown();
    }
    // Comes before the check for missing files, so that asking for help needs no operand.
    if (options.help) {
        writeStandardOutput(commandHelp("info"));
        return 0;
    }
    if (files.empty() && batch.filesFrom.empty())
        throw UsageError("info", "no file given");
    batch.check("info", files);
    refuseStandardInputTwice("info", files);
    std::unique_ptr<BatchReport> report;
    try {
        // Set up before any input is read, so that a failure here or in the list of inputs ends
        // the command with nothing printed to standard output.
        report = std::make_unique<BatchReport>(batch.report);
        appendListedInputs(batch, files);
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        return 1;
    }

    // An empty text marks a file that could not be described; failures may be filled beside a text
    // when only some layers were unreadable.
    struct Result {
        std::string text;
        std::vector<std::string> failures;  // lines for standard error
        std::string failureJson;            // the object of a file that could not be read
    };
    // Sized before the threads start: each task writes only to its own element, so the results
    // need no lock and keep the order of the inputs.
    std::vector<Result> results(files.size());
    {
        Progress progress("reading", files.size());
        const ReadSettings settings{options.maxPixels, 1};
        runParallel(files.size(), options.jobs > 0 ? options.jobs : defaultJobs(), [&](size_t i) {
            Result& result = results[i];
            const Stopwatch stopwatch;
            InputOutcome outcome;
            try {
                // Declared before the document that is built on it, and so destroyed after it.
                const InputFile input(files[i]);
                const Document document(input, settings);
                const FileDescription file = describeFile(document, withLayers);
                for (const LayerEntry& layer : file.layers) {
                    if (!layer.error.empty())
                        result.failures.push_back(
                            Failure(files[i], "layer " + std::to_string(layer.index) + ": " + layer.error, layer.code)
                                .line());
                }
                // Set last in the try block, so that an exception on the way leaves the text
                // empty.
                result.text = asJson ? json(file, withLayers) : table(file, withLayers);
            } catch (const Failure& failure) {
                outcome.status = InputStatus::Failed;
                outcome.error = failure.file() + ": " + failure.what();
                outcome.code = failure.code();
                // Replaces any layer lines gathered so far, since the failure now concerns the
                // whole file.
                result.failures = {failure.line()};
                result.failureJson = "  {\"schemaVersion\": " + std::to_string(kJsonSchemaVersion) +
                                     ", \"file\": " + jsonString(files[i]) + ", " +
                                     failureJsonMembers(failure.what(), failure.code()) + "}";
            } catch (const std::exception& error) {
                outcome.status = InputStatus::Failed;
                outcome.error = files[i] + ": " + error.what();
                result.failures = {Failure(files[i], error.what()).line()};
                result.failureJson = "  {\"schemaVersion\": " + std::to_string(kJsonSchemaVersion) +
                                     ", \"file\": " + jsonString(files[i]) + ", " +
                                     failureJsonMembers(error.what(), 0) + "}";
            }
            // A file that failed as a whole has its own words already, and the status test keeps
            // them. Here the description is still printed, but the report counts the file as
            // failed and gives the first layer's line.
            if (outcome.status != InputStatus::Failed && !result.failures.empty()) {
                // The file is described; some of its layers are not.
                outcome.status = InputStatus::Failed;
                outcome.error = result.failures.front();
            }
            outcome.seconds = stopwatch.seconds();
            report->record(files[i], outcome);
            progress.step(files[i]);
        });
    }

    int status = 0;
    if (asJson)
        writeStandardOutput("[\n");
    bool first = true;
    for (const Result& result : results) {
        for (const std::string& line : result.failures) {
            reportFailure(line);
            status = 1;
        }
        // In JSON a failed file keeps its place in the array through its failure object; in the
        // table form it appears on standard error only.
        const std::string& text = result.text.empty() ? result.failureJson : result.text;
        if (asJson) {
            // The separator goes before each element but the first, so two files give "A,\nB" with
            // no comma at the end.
            writeStandardOutput(first ? "" : ",\n");
            writeStandardOutput(text);
            first = false;
        } else if (!result.text.empty()) {
            // As first changes only once a table is printed, a failed file at the start leaves no
            // blank line above the next table.
            writeStandardOutput(first ? "" : "\n");
            writeStandardOutput(result.text);
            first = false;
        }
    }
    if (asJson)
        writeStandardOutput("\n]\n");
    try {
        // By now the descriptions are printed, so a report that cannot be written changes only the
        // exit status.
        report->commit();
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        status = 1;
    }
    return status;
}

}  // namespace cli
