// The tool's batches, driven as a script drives them: inputs listed in a
// file or on standard input (--files-from, -0), outputs named so that none
// collide, --skip-existing over a batch run before, the per-input report
// (--report), and PSDFILTER_JOBS.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/tool_run.h"
#include "testing/psd_builder.h"

namespace {

namespace fs = std::filesystem;
using tooltest::slurp;
using tooltest::ToolRun;

void spit(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder, removed with everything in it at the end; holds the
// inputs of a batch: the two samples under names that collide, and a file
// that is no Photoshop file.
class BatchFolder {
public:
    BatchFolder() : path_(dir_.path())
    {
        fs::create_directories(path_ / "a");
        fs::create_directories(path_ / "b");
        const std::string samples = std::string(PSDFILTER_SOURCE_DIR) + "/samples/";
        fs::copy_file(samples + "poster.psd", path_ / "a/x.psd");
        fs::copy_file(samples + "boat.psd", path_ / "b/x.psd");
        fs::copy_file(samples + "boat.psd", path_ / "a/x.psb");
        fs::copy_file(samples + "poster.psd", path_ / "a/with space.psd");
        spit(path_ / "a/bad.psd", "not a Photoshop file at all");
    }
    const fs::path& path() const { return path_; }

    // The tool run in the folder by the shell: `args` as a command line's
    // words after the tool's name (redirections too), `environment` before it.
    ToolRun tool(const std::string& args, const std::string& environment = "") const
    {
        return tooltest::runToolInShell(environment + " \"$0\" " + args + "; exit $?", {}, path_.string());
    }

private:
    tooltest::WorkDir dir_;
    fs::path path_;
};

// The report's lines as "input status code outputs..." each, sorted, read by
// Python's JSON parser (so every line must be one JSON object).
std::string reportSummary(const fs::path& report)
{
    const ToolRun run = tooltest::runToolInShell(
        "/usr/bin/python3 -c 'import json, sys\n"
        "rows = []\n"
        "for line in open(sys.argv[1]):\n"
        "    r = json.loads(line)\n"
        "    assert set(r) == {\"input\", \"status\", \"error\", \"code\", \"outputs\", \"seconds\"}, r\n"
        "    assert (r[\"error\"] is None) == (r[\"status\"] != \"failed\"), r\n"
        "    assert r[\"seconds\"] >= 0\n"
        "    rows.append(\" \".join([r[\"input\"], r[\"status\"], str(r[\"code\"])] + r[\"outputs\"]))\n"
        "print(\"\\n\".join(sorted(rows)))' \"$1\"; exit $?",
        {report.string()}, "/");
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

TEST(CliBatch, InputsFromAListByLinesOrNulBytes)
{
    struct Case {
        std::string command;  // the tool's arguments; the list is the file "list", or standard input for "-"
        bool nul;
        std::vector<std::string> outputs;
    };
    const std::vector<Case> cases = {
        {"decode --files-from list -o out", false, {"out/with space.png", "out/x.png"}},
        {"decode --files-from - -0 -o out", true, {"out/with space.png", "out/x.png"}},
        {"render --files-from list -0 -o out", true, {"out/with space.png", "out/x.png"}},
        {"extract --files-from - out", false, {"out/with space/manifest.json", "out/x/merged.png"}},
        {"info --files-from list", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        BatchFolder folder;
        // An empty line, and a last name without its separator, are fine.
        const std::string list = c.nul ? std::string("a/with space.psd\0\0a/x.psb", 26) : "a/with space.psd\n\na/x.psb";
        spit(folder.path() / "list", list);
        const ToolRun run = folder.tool(c.command + " < list");
        EXPECT_EQ(run.status, 0) << run.err;
        for (const std::string& output : c.outputs)
            EXPECT_TRUE(fs::exists(folder.path() / output)) << output;
        if (c.command.rfind("info", 0) == 0) {
            EXPECT_NE(run.out.find("a/with space.psd\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("a/x.psb\n"), std::string::npos) << run.out;
        }
    }
}

// Inputs whose outputs would share a name keep their extension, and are
// numbered in the order given where that is not enough; a notice names each
// group; every output is the picture of its own input.
TEST(CliBatch, CollidingNamesAreKeptApartAndSaid)
{
    BatchFolder folder;
    const ToolRun run = folder.tool("decode a/x.psd b/x.psd a/x.psb -o out");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a/x.psd", "out/x.psd.png"}, {"b/x.psd", "out/x.psd-2.png"}, {"a/x.psb", "out/x.psb.png"}};
    for (const auto& [input, output] : expected) {
        SCOPED_TRACE(input);
        ASSERT_EQ(folder.tool("decode " + input + " alone.png").status, 0);
        EXPECT_EQ(slurp(folder.path() / output), slurp(folder.path() / "alone.png"));
        EXPECT_NE(run.err.find(input + " -> " + output), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(folder.path() / "out/x.png"));
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("out/x.png"), std::string::npos) << run.err;

    // A folder each for extract, named the same way.
    const ToolRun extract = folder.tool("extract a/x.psd b/x.psd a/x.psb folders");
    ASSERT_EQ(extract.status, 0) << extract.err;
    for (const char* name : {"x.psd", "x.psd-2", "x.psb"})
        EXPECT_TRUE(fs::exists(folder.path() / "folders" / name / "manifest.json")) << name;
    EXPECT_EQ(slurp(folder.path() / "folders/x.psd-2/merged.png"), slurp(folder.path() / "out/x.psd-2.png"));
}

// A second run with --skip-existing leaves what the first made and makes
// what is missing; the report says which was which, and a file that fails
// is reported without stopping the others.
TEST(CliBatch, SkipExistingAndTheReport)
{
    BatchFolder folder;
    spit(folder.path() / "list", "a/x.psd\na/bad.psd\nb/x.psd\na/x.psb\n");
    const ToolRun first = folder.tool("decode --files-from list -o out --report first.jsonl");
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.err.find("a/bad.psd: "), std::string::npos) << first.err;
    EXPECT_EQ(reportSummary(folder.path() / "first.jsonl"),
              "a/bad.psd failed FLT_ERR_READ\n"
              "a/x.psb done None out/x.psb.png\n"
              "a/x.psd done None out/x.psd.png\n"
              "b/x.psd done None out/x.psd-2.png\n");

    spit(folder.path() / "out/x.psd.png", "left as it was");
    fs::remove(folder.path() / "out/x.psb.png");
    const ToolRun second = folder.tool("decode --files-from list -o out --skip-existing --report second.jsonl");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(reportSummary(folder.path() / "second.jsonl"),
              "a/bad.psd failed FLT_ERR_READ\n"
              "a/x.psb done None out/x.psb.png\n"
              "a/x.psd skipped None out/x.psd.png\n"
              "b/x.psd skipped None out/x.psd-2.png\n");
    EXPECT_EQ(slurp(folder.path() / "out/x.psd.png"), "left as it was");
    EXPECT_TRUE(fs::exists(folder.path() / "out/x.psb.png"));

    // extract: a folder with its manifest is done.
    ASSERT_EQ(folder.tool("extract a/x.psd a/x.psb ex").status, 0);
    fs::remove_all(folder.path() / "ex/x.psb");
    const ToolRun extract = folder.tool("extract a/x.psd a/x.psb ex --skip-existing --report - ");
    EXPECT_EQ(extract.status, 0) << extract.err;
    spit(folder.path() / "extract.jsonl", extract.out);
    EXPECT_EQ(reportSummary(folder.path() / "extract.jsonl"),
              "a/x.psb done None ex/x.psb\n"
              "a/x.psd skipped None ex/x.psd\n");
}

// A report that cannot be written fails the run, and a failed run leaves
// no report behind, as no other output.
TEST(CliBatch, ReportsAppearWholeOrNotAtAll)
{
    BatchFolder folder;
    const ToolRun missing = folder.tool("info a/x.psd --report no/such/folder/r.jsonl");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.errLines().size(), 1u) << missing.err;
    EXPECT_TRUE(missing.out.empty());
    const ToolRun listless = folder.tool("decode --files-from no-such-list -o out --report r.jsonl");
    EXPECT_EQ(listless.status, 1);
    EXPECT_NE(listless.err.find("no-such-list"), std::string::npos) << listless.err;
    EXPECT_FALSE(fs::exists(folder.path() / "r.jsonl"));
    EXPECT_FALSE(fs::exists(folder.path() / "out"));
}

TEST(CliBatch, MistakesAreUsageErrors)
{
    BatchFolder folder;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"decode a/x.psd -0 -o out", ""},
        {"info --skip-existing a/x.psd", ""},
        {"info --report - a/x.psd", ""},
        {"decode --files-from - - -o out", ""},
        {"decode --files-from list out.png", ""},
        {"extract --files-from", ""},
        {"info a/x.psd", "PSDFILTER_JOBS=0"},
        {"info a/x.psd", "PSDFILTER_JOBS=many"},
    };
    spit(folder.path() / "list", "a/x.psd\n");
    for (const auto& [args, environment] : cases) {
        SCOPED_TRACE(environment + " " + args);
        const ToolRun run = folder.tool(args, environment);
        EXPECT_EQ(run.status, 2);
        ASSERT_EQ(run.errLines().size(), 1u) << run.err;
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    }
    // A share given to the process is taken, and -j wins over it.
    EXPECT_EQ(folder.tool("info a/x.psd", "PSDFILTER_JOBS=2").status, 0);
    EXPECT_EQ(folder.tool("info -j 3 a/x.psd", "PSDFILTER_JOBS=many").status, 0);
    EXPECT_EQ(folder.tool("decode a/x.psd out.png -j 1", "PSDFILTER_JOBS=1").status, 0);
}

}  // namespace

#endif  // PSDFILTER_CLI
