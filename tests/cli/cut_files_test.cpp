// Files cut short, as an interrupted download or copy leaves them: the
// merged image, stored last, is lost first, and extract still writes every
// layer that reads, with the render of the layers in the merged image's
// place and the loss said in the manifest and on standard error.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/support/corpus.h"
#include "tests/support/tool_run.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

TEST(CliCutFiles, ExtractWritesTheLayersAndTheRenderWhenTheMergedImageIsCut)
{
    WorkDir dir;
    fixture::Psd psd = fixture::Psd::rgb(6, 4);
    psd.compression = 1;
    psd.flatPlanes(77);
    psd.layers.push_back(
        fixture::Layer::at(0, 0, 4, 6).flatChannel(-1, 255).flatChannel(0, 10).flatChannel(1, 20).flatChannel(2, 30).named(
            "Paper"));
    psd.layers.push_back(
        fixture::Layer::at(1, 1, 3, 4).flatChannel(-1, 255).flatChannel(0, 200).flatChannel(1, 0).flatChannel(2, 0).named(
            "Red"));
    fixture::Bytes bytes = psd.build();
    bytes.resize(bytes.size() - 10);  // into the merged image's last rows
    fixture::writeFile(dir / "cut.psd", bytes);

    const ToolRun run = runTool({"extract", "cut.psd", "out"}, dir.path().string());
    EXPECT_EQ(run.status, 1);
    const auto lines = run.errLines();
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("cut.psd: error: merged image: ", 0), 0u) << lines[0];
    for (const char* name : {"out/layer-000.png", "out/layer-001.png", "out/render.png", "out/manifest.json",
                             "out/index.html"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "out/merged.png"));
    const std::string manifest = slurp(dir / "out/manifest.json");
    EXPECT_NE(manifest.find("\"merged\": null,\n  \"mergedError\": \""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"mergedCode\": \"FLT_ERR_READ\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"render\": \"render.png\""), std::string::npos) << manifest;
}

// Every layered sample file cut by 2 %: each whose structure still reads
// (a small file's cut may reach its layer records) gets its folder.
TEST(CliCutFiles, EveryLayeredCorpusFileCutShortIsExtracted)
{
    PSD_REQUIRE_CORPUS(directory);
    WorkDir dir;
    std::vector<std::string> args = {"-j", "4", "extract"};
    std::set<std::string> readable;
    for (const fixture::CatalogRow& row : fixture::readCatalog(directory)) {
        const auto layers = row.find("layer_count");
        if (layers == row.end() || std::atoi(layers->second.c_str()) <= 0)
            continue;
        fixture::Bytes bytes = fixture::readFile(directory + "/" + row.at("path"));
        bytes.resize(bytes.size() * 98 / 100);
        // Named after its whole path, so that no two share a folder.
        std::string name = row.at("path");
        for (char& c : name)
            c = c == '/' || c == '.' ? '-' : c;
        fixture::writeFile(dir / (name + ".psd"), bytes);
        args.push_back(dir / (name + ".psd"));
        psdfilter_document* doc = nullptr;
        if (psdfilter_open((dir / (name + ".psd")).c_str(), &doc) == PSDFILTER_OK)
            readable.insert(name);
        psdfilter_close(doc);
    }
    ASSERT_GT(readable.size(), 10u);
    args.push_back(dir / "out");
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 1);
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        if (entry.is_directory() && fs::exists(entry.path() / "manifest.json"))
            folders.insert(entry.path().filename().string());
    EXPECT_EQ(folders, readable) << run.err;
}

}  // namespace

#endif
