// psdfilter info: a table (or JSON) describing each file.
#include <cstdio>
#include <sstream>

#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/library.h"
#include "cli/parallel.h"
#include "cli/text.h"

namespace cli {

namespace {

std::string blendText(const LayerDescription& layer)
{
    return layer.propertiesKnown ? printable(layer.blendKey) : "-";
}

std::string table(const FileDescription& file, bool withLayers)
{
    const FileInfo& info = file.info;
    std::ostringstream out;
    out << printable(file.path) << "\n";
    out << "  size          " << info.width << " x " << info.height << " pixels\n";
    out << "  bits/pixel    " << info.bitsPerPixel << "\n";
    out << "  colour mode   " << colourModeName(file.header.colourMode) << ", " << file.header.depth << " bits x "
        << file.header.channels << (file.header.channels == 1 ? " channel\n" : " channels\n");
    out << "  colour space  " << colourSpaceName(info.colourSpace) << "\n";
    out << "  compression   " << info.compression << "\n";
    if (info.xResolution > 0 || info.yResolution > 0)
        out << "  resolution    " << info.xResolution << " x " << info.yResolution << " pixels/inch\n";
    else
        out << "  resolution    not given\n";
    out << "  layers        " << info.layers << "\n";
    if (withLayers && !file.layers.empty()) {
        char line[512];
        std::snprintf(line, sizeof line, "  %5s  %-24s %6s %6s %6s %6s  %7s  %8s  %s\n", "index", "name", "left", "top",
                      "right", "bottom", "opacity", "clipping", "blend");
        out << line;
        for (const LayerDescription& layer : file.layers) {
            std::string name = layer.propertiesKnown ? printable(layer.name) : "(no pixels)";
            std::snprintf(line, sizeof line, "  %5d  %-24s %6d %6d %6d %6d  %7d  %8d  %s\n", layer.index, name.c_str(),
                          layer.left, layer.top, layer.left + layer.width, layer.top + layer.height, layer.opacity,
                          layer.clipping, blendText(layer).c_str());
            out << line;
        }
    }
    return out.str();
}

std::string json(const FileDescription& file, bool withLayers)
{
    const FileInfo& info = file.info;
    std::ostringstream out;
    out << "  {\"file\": " << jsonString(file.path) << ", \"width\": " << info.width << ", \"height\": " << info.height
        << ", \"bitsPerPixel\": " << info.bitsPerPixel << ", \"colourMode\": " << jsonString(colourModeName(file.header.colourMode))
        << ", \"bitsPerSample\": " << file.header.depth << ", \"channels\": " << file.header.channels
        << ", \"colourSpace\": " << jsonString(colourSpaceName(info.colourSpace))
        << ", \"compression\": " << jsonString(info.compression) << ", \"xResolution\": " << info.xResolution
        << ", \"yResolution\": " << info.yResolution << ", \"layerCount\": " << info.layers;
    if (withLayers) {
        out << ", \"layers\": [";
        for (size_t i = 0; i < file.layers.size(); ++i) {
            const LayerDescription& layer = file.layers[i];
            out << (i ? ",\n" : "\n") << "    {\"index\": " << layer.index << ", \"name\": "
                << (layer.propertiesKnown ? jsonString(layer.name) : "null") << ", \"left\": " << layer.left
                << ", \"top\": " << layer.top << ", \"right\": " << layer.left + layer.width
                << ", \"bottom\": " << layer.top + layer.height << ", \"opacity\": " << layer.opacity
                << ", \"clipping\": " << layer.clipping << ", \"blend\": "
                << (layer.propertiesKnown ? jsonString(layer.blendKey) : "null") << "}";
        }
        out << (file.layers.empty() ? "]" : "\n  ]");
    }
    out << "}";
    return out.str();
}

}  // namespace

int runInfo(const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor("info", args, options);
    std::vector<std::string> files;
    bool withLayers = false, asJson = false;
    while (cursor.next()) {
        if (cursor.isOperand())
            files.push_back(cursor.current());
        else if (cursor.is("--layers"))
            withLayers = true;
        else if (cursor.is("--json"))
            asJson = true;
        else
            cursor.unknown();
    }
    if (options.help) {
        std::fputs(commandHelp("info"), stdout);
        return 0;
    }
    if (files.empty())
        throw UsageError("info", "no file given");

    struct Result {
        std::string text;
        std::string failure;
        std::string failureJson;
    };
    std::vector<Result> results(files.size());
    {
        Progress progress("reading", files.size());
        runParallel(files.size(), options.jobs > 0 ? options.jobs : defaultJobs(), [&](size_t i) {
            try {
                FileDescription file = describeFile(files[i]);
                if (withLayers)
                    describeLayers(file);
                results[i].text = asJson ? json(file, withLayers) : table(file, withLayers);
            } catch (const Failure& failure) {
                results[i].failure = failure.line();
                const char* name = fltResultName(failure.code());
                results[i].failureJson = "  {\"file\": " + jsonString(files[i]) + ", \"error\": " +
                                         jsonString(failure.what()) + ", \"code\": " +
                                         (name ? jsonString(name) : std::to_string(failure.code())) + "}";
            } catch (const std::exception& error) {
                results[i].failure = files[i] + ": " + error.what();
                results[i].failureJson = "  {\"file\": " + jsonString(files[i]) + ", \"error\": " +
                                         jsonString(error.what()) + ", \"code\": null}";
            }
            progress.step(files[i]);
        });
    }

    int status = 0;
    if (asJson)
        std::fputs("[\n", stdout);
    bool first = true;
    for (const Result& result : results) {
        if (!result.failure.empty()) {
            reportFailure(result.failure);
            status = 1;
        }
        if (asJson) {
            std::fputs(first ? "" : ",\n", stdout);
            std::fputs((result.failure.empty() ? result.text : result.failureJson).c_str(), stdout);
            first = false;
        } else if (result.failure.empty()) {
            std::fputs(first ? "" : "\n", stdout);
            std::fputs(result.text.c_str(), stdout);
            first = false;
        }
    }
    if (asJson)
        std::fputs("\n]\n", stdout);
    std::fflush(stdout);
    return status;
}

}  // namespace cli
