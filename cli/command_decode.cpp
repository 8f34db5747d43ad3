// psdfilter decode: the merged image or one layer as a PNG file.
#include <climits>
#include <cstdio>

#include "cli/commands.h"
#include "cli/decode_image.h"
#include "cli/failure.h"
#include "cli/output_files.h"
#include "cli/row_format.h"

namespace cli {

int runDecode(const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor("decode", args, options);
    std::vector<std::string> operands;
    DecodeRequest request;
    while (cursor.next()) {
        if (cursor.isOperand()) {
            operands.push_back(cursor.current());
        } else if (cursor.is("--layer")) {
            request.layerIndex = static_cast<int32_t>(parseInteger("decode", cursor.value(), 0, INT32_MAX, "--layer"));
        } else if (cursor.is("--depth")) {
            const std::string text = cursor.value();
            request.outputDepth = static_cast<int32_t>(parseInteger("decode", text, 1, 48, "--depth"));
            if (!isOutputDepth(request.outputDepth))
                throw UsageError("decode", "--depth must be 1, 8, 16, 24, 32 or 48, not '" + text + "'");
        } else if (cursor.is("--compression")) {
            const std::string text = cursor.value();
            if (!compressionNamed(text, &request.png.compression))
                throw UsageError("decode", "--compression must be fast, default or small, not '" + text + "'");
        } else {
            cursor.unknown();
        }
    }
    request.png.threads = options.jobs > 0 ? options.jobs : defaultJobs();
    if (options.help) {
        std::fputs(commandHelp("decode"), stdout);
        return 0;
    }
    if (operands.size() != 2)
        throw UsageError("decode", operands.size() < 2 ? "needs an input PSD file and an output PNG file"
                                                       : "takes one input and one output file");
    const std::string& input = operands[0];
    const std::string& output = operands[1];
    request.maxPixels = options.maxPixels;
    try {
        refuseOutputOntoInput(output, {input});
        const FileDescription file = describeFile(input);
        OutputFile out(output);
        Progress progress("decoding", 1);
        LayerDescription layer;
        if (!decodeToPng(file, request, out.stream(), output, &layer, &progress))
            throw Failure(input, "layer " + std::to_string(request.layerIndex) +
                                     " has no pixels (an empty layer or a group marker)",
                          FLT_ERR_LAYER_REQUEST);
        progress.clear();
        out.commit();
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        return 1;
    }
    return 0;
}

}  // namespace cli
