// The tool over every sample file made by other software, as it is built:
// in the sanitizer build a report of AddressSanitizer or
// UndefinedBehaviorSanitizer (which end the tool) fails the test, as any
// crash does in every build. Every file gets its answer: a result, or one
// line that says why not.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/tool_run.h"

namespace {

using namespace tooltest;

// The corpus files ending in `extension`, sorted.
std::vector<std::string> corpusFiles(const std::string& directory, const std::string& extension)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file() && entry.path().extension() == extension)
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// A run that ended by itself (0, or 1 with a line for each failure), with
// nothing on standard error but the tool's own lines.
void expectCleanRun(const ToolRun& run, const std::string& what)
{
    EXPECT_TRUE(run.status == 0 || run.status == 1) << what << ": status " << run.status << "\n" << run.err;
    for (const std::string& line : run.errLines()) {
        EXPECT_EQ(line.find("runtime error"), std::string::npos) << what << ": " << line;
        EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << what << ": " << line;
        EXPECT_TRUE(line.find(": error: ") != std::string::npos || line.find(": note: ") != std::string::npos)
            << what << ": " << line;
    }
}

TEST(CorpusTool, EveryCommandRunsCleanlyOverEveryFile)
{
    PSD_REQUIRE_CORPUS(directory);
    WorkDir dir;
    // PSD and PSB files separately: some share a name, and with it an output.
    for (const std::string extension : {".psd", ".psb"}) {
        const std::vector<std::string> files = corpusFiles(directory, extension);
        ASSERT_FALSE(files.empty()) << extension;
        const std::string tag = extension.substr(1);
        std::vector<std::string> info = {"info", "--json", "--layers"};
        info.insert(info.end(), files.begin(), files.end());
        const ToolRun described = runTool(info);
        expectCleanRun(described, "info " + tag);
        size_t objects = 0;
        for (size_t at = 0; (at = described.out.find("\"schemaVersion\"", at)) != std::string::npos; ++at)
            ++objects;
        EXPECT_EQ(objects, files.size()) << "one JSON object for each file";
        for (const std::string command : {"decode", "render"}) {
            std::vector<std::string> args = {"-j", "4", command, "-o", dir / (command + "-" + tag)};
            args.insert(args.end(), files.begin(), files.end());
            expectCleanRun(runTool(args), command + " " + tag);
        }
        std::vector<std::string> extract = {"-j", "4", "extract"};
        extract.insert(extract.end(), files.begin(), files.end());
        extract.push_back(dir / ("extract-" + tag));
        expectCleanRun(runTool(extract), "extract " + tag);
    }
}

}  // namespace

#endif
