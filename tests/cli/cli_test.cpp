// The psdfilter tool, driven as a person or a script would: the built
// binary with arguments, its exit status, its standard output and error,
// and the files it leaves. Peer comparisons (psd-tools, ImageMagick, GIMP,
// Chromium) run through tests/peers/cli_peers.py.
#ifdef PSDFILTER_CLI

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO_WARNINGS
#include <stb/stb_image.h>

#include "tests/support/corpus.h"
#include "tests/support/peer_process.h"
#include "tests/support/png_bytes.h"
#include "tests/support/tool_run.h"
#include "testing/hostile_files.h"
#include "testing/psd_builder.h"

namespace {

namespace fs = std::filesystem;

using namespace tooltest;

// A decoded PNG: width, height, channels and 8- or 16-bit samples.
struct Picture {
    // A file that cannot be opened or decoded leaves the picture empty, so a test asserts width,
    // height or channels before it indexes the samples.
    int width = 0, height = 0, channels = 0;
    bool wide = false;
    // Held as int so that 8-bit values up to 255 and 16-bit values up to 65535 compare directly
    // with worked-out numbers.
    std::vector<int> samples;
    // Rows from the top, pixels from the left, channels interleaved. In a picture 3 wide with 4
    // channels, the alpha of pixel (1, 1) is at (1 * 3 + 1) * 4 + 3 = 19. Nothing checks the range
    // here: x, y and c must lie within a picture that was read.
    int at(int x, int y, int c) const { return samples[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

// Looks at the PNG's own sample size first and then decodes with the matching stb_image loader, so
// that 16-bit samples are not cut down to 8 and a test can tell which of the two the tool wrote.
Picture readPicture(const std::string& path)
{
    Picture picture;
    int channels = 0;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return picture;
    picture.wide = stbi_is_16_bit_from_file(file);
    // The decode has to begin at the PNG signature, so the position is set back explicitly after
    // the look at the sample size.
    std::fseek(file, 0, SEEK_SET);
    if (picture.wide) {
        // The last argument, 0, asks for as many channels as the file has. A fixed number would
        // make stb_image convert, and gray, gray with alpha, RGB and RGBA could no longer be told
        // apart.
        stbi_us* data = stbi_load_from_file_16(file, &picture.width, &picture.height, &channels, 0);
        if (data)
            picture.samples.assign(data, data + static_cast<size_t>(picture.width) * picture.height * channels);
        stbi_image_free(data);
    } else {
        stbi_uc* data = stbi_load_from_file(file, &picture.width, &picture.height, &channels, 0);
        // A failed decode gives null: the samples then stay empty, and freeing null below does
        // nothing.
        if (data)
            picture.samples.assign(data, data + static_cast<size_t>(picture.width) * picture.height * channels);
        stbi_image_free(data);
    }
    std::fclose(file);
    picture.channels = channels;
    return picture;
}

// A small layered RGB file: a 6 x 4 merged image and two layers, the second
// with transparency.
fixture::Bytes layeredRgb()
{
    fixture::Psd psd = fixture::Psd::rgb(6, 4);
    // Compression 1 is PackBits run-length coding, which info shows as "Run Length" in the table
    // test.
    psd.compression = 1;
    // One byte for each of the 6 x 4 pixels. With i up to 23 the formulas below stay within a
    // byte: red ends at 230, green at 25 and blue at 123, so no value wraps.
    fixture::Bytes red(24), green(24), blue(24);
    for (int i = 0; i < 24; ++i) {
        red[i] = static_cast<uint8_t>(i * 10);
        green[i] = static_cast<uint8_t>(255 - i * 10);
        blue[i] = static_cast<uint8_t>(100 + i);
    }
    psd.planes = {red, green, blue};
    // Layer::at takes top, left, bottom, right, with bottom and right exclusive. This layer covers
    // the whole 6 x 4 canvas and is index 0, the bottom one.
    psd.layers.push_back(fixture::Layer::at(0, 0, 4, 6)
                             .flatChannel(-1, 255)
                             .flatChannel(0, 10)
                             .flatChannel(1, 20)
                             .flatChannel(2, 30)
                             .named("Paper"));
    // Top 1, left 2, bottom 3, right 5: a layer 3 wide and 2 high, hence the six values in each
    // channel below. The manifest and JSON tests look for exactly these four edges.
    fixture::Layer star = fixture::Layer::at(1, 2, 3, 5);
    // Channel -1 is the layer's transparency. Its values run from 0 over 128 to 255, and red
    // differs in each pixel, so a shifted or swapped sample shows.
    star.channel(-1, {0, 128, 255, 255, 128, 0}, 1)
        .channel(0, {200, 201, 202, 203, 204, 205}, 1)
        .flatChannel(1, 50, 1)
        .flatChannel(2, 60)
        .named("Star");
    // 153 of 255 is 60 percent. A decode of the layer alone must not apply it, while info and the
    // manifest must report it.
    star.opacity = 153;
    // A blend key is four characters, so the space at the end belongs to it; JSON output is
    // checked with that space.
    star.blendKey = "mul ";
    psd.layers.push_back(star);
    return psd.build();
}

// The shape of a failure about one file: status 1 and a single line on standard error, which
// begins with the file's name and a colon and ends with the result code in brackets. The text
// between the two is left free. Tests that care about the wording look at run.err themselves.
void expectOneLineFailure(const ToolRun& run, const std::string& file, const std::string& code)
{
    const std::vector<std::string> lines = run.errLines();
    EXPECT_EQ(run.status, 1) << run.err;
    // Stops before lines[0] is read when there is no line. ASSERT leaves only this helper; the
    // calling test goes on with its own checks.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind(file + ": ", 0), 0u) << lines[0];
    const std::string tail = "(" + code + ")";
    // The length is compared first because size() - tail.size() is unsigned: for a line shorter
    // than the code it would wrap to a huge position and compare would throw.
    EXPECT_TRUE(lines[0].size() > tail.size() && lines[0].compare(lines[0].size() - tail.size(), tail.size(), tail) == 0)
        << lines[0];
}

// ------------------------------------------------------------ usage

TEST(CliUsage, HelpForTheToolAndEachCommand)
{
    // Both spellings of the option, alone and after a command, and the help command with a
    // command's name. Asking for help is a success: status 0, with the text on standard output and
    // nothing on standard error.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"info", "--help"}, {"decode", "--help"}, {"encode", "-h"}, {"extract", "--help"},
             {"render", "--help"}, {"help", "decode"}, {"help", "render"}}) {
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 0) << args[0];
        // rfind with position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(run.out.rfind("Usage: psdfilter", 0), 0u) << run.out;
        EXPECT_TRUE(run.err.empty()) << run.err;
    }
    const ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("psdfilter ", 0), 0u);
}

// Status 2 is kept for command lines that make no sense, apart from status 1 for a run that
// failed. The files named here are not made by this test, so a case that came as far as opening
// them would end with another status and another message.
TEST(CliUsage, MistakesGiveOneLineAndStatus2)
{
    // Unknown options and commands, missing operands, values out of range, values given to options
    // that take none, options of another command, and standard input named twice.
    const std::vector<std::vector<std::string>> cases = {
        {"decode", "--frob", "a.psd", "b.png"},
        {"--frob"},
        {"frobnicate", "a.psd"},
        {"decode", "only-one.psd"},
        {"decode", "a.psd", "b.png", "--depth", "5"},
        {"decode", "a.psd", "b.png", "--layer", "-1"},
        {"encode", "a.png", "b.psd", "--bits", "7"},
        {"encode", "a.png", "b.psd", "--bits", "1", "--layer", "c.png"},
        {"encode", "a.png", "b.psd", "--layer", "c.png,1"},
        {"encode", "a.png", "b.psd", "--layer", "c.png,1,2,300"},
        {"encode", "a.png", "b.psd", "--layer", "c.png,1,2,50%,name,toolong"},
        {"info"},
        {"info", "--json", "--layers", "--frob", "a.psd"},
        {"info", "--json=no", "a.psd"},
        {"info", "--layers=yes", "a.psd"},
        {"decode", "a.psd", "-o", "out", "--skip-existing=no"},
        {"-j", "0", "info", "a.psd"},
        {"extract", "a.psd"},
        {"decode", "a.psd", "b.png", "--compression", "tiny"},
        {"extract", "a.psd", "out", "--compression"},
        {"render", "a.psd", "--layer", "1", "b.png"},
        {"decode", "a.psd", "b.psd", "-o"},
        {"encode", "a.png", "b.psd", "--merged", "c.png"},
        {"extract", "-", "-", "out"},
    };
    for (const auto& args : cases) {
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        const auto lines = run.errLines();
        // Stops the whole test at the first case with another number of lines, since the checks
        // below read lines[0].
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("psdfilter", 0), 0u) << lines[0];
        // The line points to the help instead of printing it, which keeps a mistake in a script
        // down to one line in its log.
        EXPECT_NE(lines[0].find("--help"), std::string::npos) << lines[0];
        EXPECT_TRUE(run.out.empty());
    }
}

// ------------------------------------------------------------ bad input

TEST(CliErrors, BadInputGivesOneLineAndLeavesNoOutput)
{
    WorkDir dir;
    const fixture::Bytes good = layeredRgb();
    // A PSD header is 26 bytes long, so a file of 20 ends inside it.
    fixture::writeFile(dir / "header-only.psd", fixture::Bytes(good.begin(), good.begin() + 20));
    // The merged image comes last in a PSD file. Cutting 12 bytes from the end damages that image
    // alone and leaves the header and the layers whole.
    fixture::writeFile(dir / "cut.psd", fixture::Bytes(good.begin(), good.end() - 12));
    fixture::writeFile(dir / "good.psd", good);
    // A PNG under a .psd name: the tool has to judge an input by its content, and the code must be
    // the one for a wrong format, not for a damaged file.
    fs::copy_file(sample("background.png"), dir / "picture.psd");
    // A plain file that some cases use as if it were a folder, so that creating the output fails
    // for another reason than a missing folder.
    fixture::writeFile(dir / "not-a-folder", {1, 2, 3});

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string file;  // the file the line names
        const char* code;
    };
    // The line names the file at fault: the input when reading fails, the output when it cannot be
    // created, and the layer's own PNG when that is the one missing.
    const std::vector<Case> cases = {
        {"truncated header, info", {"info", dir / "header-only.psd"}, dir / "header-only.psd", "FLT_ERR_READ"},
        {"truncated header, decode", {"decode", dir / "header-only.psd", dir / "out.png"}, dir / "header-only.psd",
         "FLT_ERR_READ"},
        {"truncated image data, decode", {"decode", dir / "cut.psd", dir / "out.png"}, dir / "cut.psd", "FLT_ERR_READ"},
        {"PNG as PSD, info", {"info", dir / "picture.psd"}, dir / "picture.psd", "FLT_ERR_FORMAT"},
        {"PNG as PSD, decode", {"decode", dir / "picture.psd", dir / "out.png"}, dir / "picture.psd",
         "FLT_ERR_FORMAT"},
        {"PNG as PSD, extract", {"extract", dir / "picture.psd", dir / "layers"}, dir / "picture.psd",
         "FLT_ERR_FORMAT"},
        {"PSD as PNG, encode", {"encode", dir / "good.psd", dir / "out.psd"}, dir / "good.psd", "FLT_ERR_FORMAT"},
        {"missing file, info", {"info", dir / "missing.psd"}, dir / "missing.psd", "FLT_ERR_OPEN"},
        {"missing file, decode", {"decode", dir / "missing.psd", dir / "out.png"}, dir / "missing.psd",
         "FLT_ERR_OPEN"},
        {"missing file, encode", {"encode", dir / "missing.png", dir / "out.psd"}, dir / "missing.png",
         "FLT_ERR_OPEN"},
        {"missing layer file, encode",
         {"encode", sample("background.png"), dir / "out.psd", "--layer", dir / "missing.png"},
         dir / "missing.png", "FLT_ERR_OPEN"},
        {"output folder missing, decode", {"decode", dir / "good.psd", dir / "no-such-folder/out.png"},
         dir / "no-such-folder/out.png", "FLT_ERR_CREATE"},
        {"output folder is a file, decode", {"decode", dir / "good.psd", dir / "not-a-folder/out.png"},
         dir / "not-a-folder/out.png", "FLT_ERR_CREATE"},
        {"output folder missing, encode", {"encode", sample("background.png"), dir / "no-such-folder/out.psd"},
         dir / "no-such-folder/out.psd", "FLT_ERR_CREATE"},
        {"output folder missing, extract", {"extract", dir / "good.psd", dir / "no-such-folder/layers"},
         dir / "no-such-folder/layers", "FLT_ERR_CREATE"},
        {"layer out of range, decode", {"decode", dir / "good.psd", dir / "out.png", "--layer", "9"},
         dir / "good.psd", "FLT_ERR_LAYER_INDEX"},
    };
    // Taken once the inputs are in place. Each case must leave the folder exactly so, which also
    // catches a temporary file that was begun and not removed.
    const std::set<std::string> before = dir.listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(c.args);
        expectOneLineFailure(run, c.file, c.code);
        EXPECT_EQ(dir.listing(), before);
    }
    // An extract of the file cut in its merged image writes the layers and
    // their render in its place (tests/cli/cut_files_test.cpp), with one line.
    SCOPED_TRACE("truncated image data, extract");
    // Kept out of the loop because this failed run does leave files, and the listing would no
    // longer match.
    const ToolRun run = runTool({"extract", dir / "cut.psd", dir / "layers"});
    expectOneLineFailure(run, dir / "cut.psd", "FLT_ERR_READ");
    EXPECT_TRUE(fs::exists(dir / "layers/render.png"));
}

TEST(CliErrors, FailedRunKeepsAnExistingOutput)
{
    WorkDir dir;
    const fixture::Bytes good = layeredRgb();
    fixture::writeFile(dir / "cut.psd", fixture::Bytes(good.begin(), good.end() - 12));
    // Stands for the result of an earlier run. Its four bytes can be told from anything the tool
    // would write.
    fixture::writeFile(dir / "out.png", {'k', 'e', 'e', 'p'});
    fixture::writeFile(dir / "out.psd", {'k', 'e', 'e', 'p'});
    EXPECT_EQ(runTool({"decode", dir / "cut.psd", dir / "out.png"}).status, 1);
    // Encode expects a PNG, so a PSD as its input is enough to make it fail, cut or not.
    EXPECT_EQ(runTool({"encode", dir / "cut.psd", dir / "out.psd"}).status, 1);
    EXPECT_EQ(slurp(dir / "out.png"), "keep");
    EXPECT_EQ(slurp(dir / "out.psd"), "keep");
    // The old files are still there, and no temporary file lies beside them.
    EXPECT_EQ(dir.listing(), (std::set<std::string>{"cut.psd", "out.png", "out.psd"}));
}

TEST(CliErrors, UnwritableFolderGivesOneLine)
{
    // Root may write to a folder whatever its permission bits say, so the failure this test waits
    // for would not come.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    WorkDir dir;
    fixture::writeFile(dir / "good.psd", layeredRgb());
    fs::create_directory(dir / "locked");
    // Read and execute without write: the folder can be entered and listed, but no file can be
    // made in it, not even a temporary one.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const ToolRun run = runTool({"decode", dir / "good.psd", dir / "locked/out.png"});
    // Given back before the checks, so that an expectation that fails cannot leave a folder behind
    // that its owner cannot empty.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    expectOneLineFailure(run, dir / "locked/out.png", "FLT_ERR_CREATE");
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

// ------------------------------------------------------------ decode

TEST(CliDecode, MergedImagesKeepTheirForm)
{
    WorkDir dir;
    // Each case gives the file, and the channels and sample size that a decode without --depth
    // must choose for it by itself.
    struct Case {
        const char* name;
        fixture::Psd psd;
        int channels;
        bool wide;
    };
    fixture::Psd gray = fixture::Psd::gray(5, 3);
    gray.planes = {fixture::Bytes{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 255}};
    fixture::Psd gray16 = fixture::Psd::gray(2, 2, 16);
    // Big-endian pairs: 0x1234, 0xFFFF, 0x0001 and 0x8000. The values 1 and 0x1234 would be lost
    // or altered if the samples passed through 8 bits.
    gray16.planes = {fixture::Bytes{0x12, 0x34, 0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00}};
    fixture::Psd rgb = fixture::Psd::rgb(3, 2);
    rgb.compression = 1;
    rgb.planes = {fixture::Bytes{1, 2, 3, 4, 5, 6}, fixture::Bytes{7, 8, 9, 10, 11, 12},
                  fixture::Bytes{250, 251, 252, 253, 254, 255}};
    // Ten pixels take two bytes a row, with the last six bits unused. In the first row 0xA0 and
    // 0x40 set pixels 0, 2 and 9; in the second, 0xFF and 0xC0 set all ten.
    fixture::Psd bits = fixture::Psd::bitmap(10, 2);
    bits.planes = {fixture::Bytes{0xA0, 0x40, 0xFF, 0xC0}};  // set bits are black
    const std::vector<Case> cases = {{"gray", gray, 1, false},
                                     {"gray16", gray16, 1, true},
                                     {"rgb", rgb, 3, false},
                                     {"bitmap", bits, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / (std::string(c.name) + ".psd");
        const std::string out = dir / (std::string(c.name) + ".png");
        fixture::writeFile(in, c.psd.build());
        const ToolRun run = runTool({"decode", in, out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.err.empty()) << "no progress line when standard error is not a terminal";
        const Picture picture = readPicture(out);
        // The size and channels are asserted before the loops, as Picture::at does not check its
        // arguments.
        ASSERT_EQ(picture.width, static_cast<int>(c.psd.width));
        ASSERT_EQ(picture.height, static_cast<int>(c.psd.height));
        ASSERT_EQ(picture.channels, c.channels);
        EXPECT_EQ(picture.wide, c.wide);
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                for (int ch = 0; ch < c.channels; ++ch) {
                    int expected = 0;
                    if (c.psd.depth == 16) {
                        // Two bytes a sample. Pixel (1, 1) of the 2 x 2 file is at (1 * 2 + 1) * 2
                        // = 6, where 0x80 0x00 gives 32768. Only plane 0 is read, because the one
                        // 16-bit case is gray.
                        const size_t at = (static_cast<size_t>(y) * picture.width + x) * 2;
                        expected = (c.psd.planes[0][at] << 8) | c.psd.planes[0][at + 1];
                    } else if (c.psd.depth == 1) {
                        // The step of 2 bytes a row fits the 10-pixel bitmap of this test; a wider
                        // one would need (width + 7) / 8.
                        const uint8_t byte = c.psd.planes[0][static_cast<size_t>(y) * 2 + x / 8];
                        // The leftmost pixel is the highest bit. For x = 9 in the first row the
                        // byte is 0x40, shifted right by 7 - 1 = 6 to give 1, so the pixel is
                        // black, 0.
                        expected = (byte >> (7 - x % 8)) & 1 ? 0 : 255;
                    } else {
                        // Planes are stored one channel after the other, while the picture read
                        // back has them interleaved; both are indexed by the same x, y and ch.
                        expected = c.psd.planes[ch][static_cast<size_t>(y) * picture.width + x];
                    }
                    EXPECT_EQ(picture.at(x, y, ch), expected) << x << "," << y << "," << ch;
                }
            }
        }
    }
}

TEST(CliDecode, LayerKeepsItsTransparency)
{
    WorkDir dir;
    fixture::writeFile(dir / "layers.psd", layeredRgb());
    // Layers are counted from 0 at the bottom, in the order they were pushed, so 1 is Star.
    const ToolRun run = runTool({"decode", dir / "layers.psd", dir / "star.png", "--layer", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Picture star = readPicture(dir / "star.png");
    // The picture has the size of the layer, 3 x 2, not that of the 6 x 4 canvas.
    ASSERT_EQ(star.width, 3);
    ASSERT_EQ(star.height, 2);
    ASSERT_EQ(star.channels, 4);
    const int alpha[6] = {0, 128, 255, 255, 128, 0};
    for (int i = 0; i < 6; ++i) {
        // The colours come back as stored even where alpha is 0, and neither the opacity of 153
        // nor the blend mode is applied. For i = 5 this is pixel (2, 1), with red 205 and alpha 0.
        EXPECT_EQ(star.at(i % 3, i / 3, 0), 200 + i);
        EXPECT_EQ(star.at(i % 3, i / 3, 1), 50);
        EXPECT_EQ(star.at(i % 3, i / 3, 2), 60);
        EXPECT_EQ(star.at(i % 3, i / 3, 3), alpha[i]);
    }
}

TEST(CliDecode, DepthOption)
{
    WorkDir dir;
    fixture::writeFile(dir / "layers.psd", layeredRgb());
    struct Case {
        const char* depth;
        int channels;
        bool wide;
    };
    // The depth is bits per pixel: 16 is one 16-bit gray channel, 48 is three 16-bit colours, 32
    // is RGB with alpha. For 1 the picture reports 8-bit samples, because stb_image expands
    // smaller ones.
    for (const Case& c : {Case{"8", 1, false}, Case{"16", 1, true}, Case{"32", 4, false}, Case{"48", 3, true},
                          Case{"1", 1, false}}) {
        SCOPED_TRACE(c.depth);
        // Each round writes to the same out.png, so each run after the first also has to replace
        // an existing file.
        const ToolRun run = runTool({"decode", dir / "layers.psd", dir / "out.png", "--depth", c.depth});
        ASSERT_EQ(run.status, 0) << run.err;
        const Picture picture = readPicture(dir / "out.png");
        EXPECT_EQ(picture.width, 6);
        EXPECT_EQ(picture.channels, c.channels);
        EXPECT_EQ(picture.wide, c.wide);
    }
}

// ------------------------------------------------------------ info

TEST(CliInfo, TableAndJsonDescribeFileAndLayers)
{
    WorkDir dir;
    fixture::writeFile(dir / "layers.psd", layeredRgb());
    // The signature and the version, and then nothing: recognisable as a Photoshop file, but ended
    // inside its header.
    fixture::writeFile(dir / "broken.psd", {'8', 'B', 'P', 'S', 0, 1});
    const ToolRun table = runTool({"info", "--layers", dir / "layers.psd"});
    ASSERT_EQ(table.status, 0) << table.err;
    for (const char* text : {"6 x 4", "RGB", "Run Length", "layers        2", "Paper", "Star", "mul", "153"})
        EXPECT_NE(table.out.find(text), std::string::npos) << text << "\n" << table.out;

    // One good file and one broken, with -j after the inputs: options are taken there too.
    const ToolRun json = runTool({"info", "--json", "--layers", dir / "layers.psd", dir / "broken.psd", "-j", "2"});
    // One failed input makes the status 1, though the other is described in full.
    EXPECT_EQ(json.status, 1);
    // The failure is said twice, in one line on standard error for a person and as a code within
    // the JSON for a program; the list below looks for the latter.
    EXPECT_EQ(json.errLines().size(), 1u) << json.err;
    for (const char* text : {"\"width\": 6", "\"layerCount\": 2", "\"name\": \"Star\"", "\"blend\": \"mul \"",
                             "\"opacity\": 153", "\"left\": 2", "\"code\": \"FLT_ERR_READ\""})
        EXPECT_NE(json.out.find(text), std::string::npos) << text << "\n" << json.out;
}

TEST(CliInfo, SeveralFilesInOrderInParallel)
{
    WorkDir dir;
    // Four workers for nine inputs: results can be ready in another order than the inputs were
    // given.
    std::vector<std::string> args = {"info", "-j", "4"};
    for (int i = 0; i < 8; ++i) {
        const std::string name = dir / ("f" + std::to_string(i) + ".psd");
        // The width tells the files apart in the output: f0.psd is 1 pixel wide and f7.psd is 8.
        fixture::Psd psd = fixture::Psd::gray(static_cast<uint32_t>(i + 1), 1);
        psd.flatPlanes(7);
        fixture::writeFile(name, psd.build());
        args.push_back(name);
    }
    args.push_back(dir / "missing.psd");
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errLines().size(), 1u) << run.err;
    // Each description must start no earlier than the one before it, which holds only if the
    // output follows the order of the arguments. Widths of a single digit keep "1 x 1 pixels" from
    // matching inside a longer number.
    size_t last = 0;
    for (int i = 0; i < 8; ++i) {
        const size_t at = run.out.find(std::to_string(i + 1) + " x 1 pixels");
        ASSERT_NE(at, std::string::npos) << run.out;
        EXPECT_GE(at, last);
        last = at;
    }
}

// ------------------------------------------------------------ encode, extract

TEST(CliEncode, RoundTripThroughDecode)
{
    WorkDir dir;
    // The input PNG is the bottom layer; --merged gives the merged image.
    const ToolRun encode = runTool({"encode", sample("background.png"), dir / "poster.psd", "--merged",
                                    sample("background.png"), "--layer", sample("sun.png") + ",104,8,255,Sun",
                                    "--layer", sample("boat.png") + ",30,78,50%,Boat,scrn"});
    ASSERT_EQ(encode.status, 0) << encode.err;
    // The run leaves its output and nothing else, so no temporary file stays behind.
    EXPECT_EQ(dir.listing(), (std::set<std::string>{"poster.psd"}));
    ASSERT_EQ(runTool({"decode", dir / "poster.psd", dir / "merged.png"}).status, 0);
    const Picture original = readPicture(sample("background.png"));
    const Picture merged = readPicture(dir / "merged.png");
    // The merged image was given with --merged, so it comes back unchanged, without the two layers
    // drawn over it.
    EXPECT_EQ(merged.samples, original.samples);

    // Index 1, because the input PNG itself takes index 0 and the layers given with --layer follow
    // it in order.
    const ToolRun sun = runTool({"decode", dir / "poster.psd", dir / "sun.png", "--layer", "1"});
    ASSERT_EQ(sun.status, 0) << sun.err;
    const Picture sunOriginal = readPicture(sample("sun.png"));
    EXPECT_EQ(readPicture(dir / "sun.png").samples, sunOriginal.samples);

    // The bottom layer has no name on the command line and takes that of its file without the
    // extension, "background".
    const ToolRun info = runTool({"info", "--layers", dir / "poster.psd"});
    EXPECT_NE(info.out.find("background"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Sun"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Boat"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("scrn"), std::string::npos) << info.out;
    // The 50% asked for Boat is stored in a byte: 0.5 * 255 = 127.5, kept as 128.
    EXPECT_NE(info.out.find("128"), std::string::npos) << info.out;
}

// Without --merged the merged image is the render of the layers: here a
// red layer at half opacity over a blue one, worked out from the normal
// blend: 0.5 x 255 + 0.5 x 0 for red and blue.
TEST(CliEncode, MergedImageIsTheRenderOfTheLayers)
{
    WorkDir dir;
    std::vector<uint8_t> blue, red;
    for (int i = 0; i < 4 * 3; ++i) {
        // Twelve pixels of three bytes each, all of one colour, for pictures of 4 x 3.
        blue.insert(blue.end(), {0, 0, 255});
        red.insert(red.end(), {255, 0, 0});
    }
    // The arguments 8 and 2 are the PNG bit depth and colour type: 8-bit RGB without alpha.
    fixture::writeFile(dir / "blue.png", fixture::makePng(4, 3, 8, 2, blue));
    fixture::writeFile(dir / "red.png", fixture::makePng(4, 3, 8, 2, red));
    // Placed 2 pixels from the left and 0 from the top. The red picture is 4 wide, so its right
    // half falls outside the canvas and only columns 2 and 3 are covered.
    const ToolRun encode =
        runTool({"encode", dir / "blue.png", dir / "out.psd", "--layer", dir / "red.png" + ",2,0,50%,Red"});
    ASSERT_EQ(encode.status, 0) << encode.err;
    EXPECT_TRUE(encode.err.empty()) << encode.err;
    ASSERT_EQ(runTool({"decode", dir / "out.psd", dir / "merged.png"}).status, 0);
    const Picture merged = readPicture(dir / "merged.png");
    // The layers leave no pixel uncovered, and the merged image comes back as plain RGB.
    ASSERT_EQ(merged.channels, 3);
    for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE(x);
        const bool covered = x >= 2;
        // An opacity of 128 out of 255 gives red 128 and leaves blue at 255 - 128 = 127. The
        // tolerance of 1 allows for rounding either way.
        EXPECT_NEAR(merged.at(x, 1, 0), covered ? 128 : 0, 1);
        EXPECT_EQ(merged.at(x, 1, 1), 0);
        EXPECT_NEAR(merged.at(x, 1, 2), covered ? 127 : 255, 1);
    }
    // A layer without a name in its argument is called after its file, "blue"; the one with a name
    // keeps it.
    const ToolRun info = runTool({"info", "--json", "--layers", dir / "out.psd"});
    EXPECT_NE(info.out.find("\"name\": \"blue\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"name\": \"Red\""), std::string::npos) << info.out;
}

// What a PSD file cannot keep is said on standard error, one line each,
// and the file is written; what it keeps is said nothing of.
TEST(CliEncode, LossesAreSaidOnStandardError)
{
    WorkDir dir;
    // Four 16-bit samples, high byte first.
    const std::vector<uint8_t> ramp = {0x00, 0x00, 0x20, 0x20, 0x40, 0x40, 0x80, 0x80};
    fixture::writeFile(dir / "gray16.png", fixture::makePng(4, 1, 16, 0, ramp));
    // Two RGBA pixels, the first half transparent and the second opaque, so that there is some
    // transparency to lose.
    fixture::writeFile(dir / "rgba.png", fixture::makePng(2, 1, 8, 6, {10, 20, 30, 128, 40, 50, 60, 255}));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> said;  // a piece of each line on standard error
    };
    // An empty list means that standard error must stay silent. A notice does not change the
    // status: all of these runs end with 0.
    const std::vector<Case> cases = {
        {"16-bit input: kept", {"encode", dir / "gray16.png", dir / "out.psd"}, {}},
        {"16-bit input at 8 bits", {"encode", dir / "gray16.png", dir / "out.psd", "--bits", "8"},
         {"gray16.png: note: 16-bit samples are written at 8 bits"}},
        {"transparent picture: kept", {"encode", dir / "rgba.png", dir / "out.psd"}, {}},
        {"transparent layer: kept", {"encode", dir / "rgba.png", dir / "out.psd", "--layer", dir / "rgba.png"}, {}},
        {"transparent merged image given: kept",
         {"encode", dir / "rgba.png", dir / "out.psd", "--merged", dir / "rgba.png", "--layer", dir / "rgba.png"},
         {}},
        {"black and white", {"encode", dir / "rgba.png", dir / "out.psd", "--bits", "1"},
         {"rgba.png: note: its transparency is laid over white"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one output name. Without this the check that the file exists would pass
        // on what the case before had written.
        fs::remove(dir / "out.psd");
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::exists(dir / "out.psd"));
        const std::vector<std::string> lines = run.errLines();
        // Must come before the loop, which reads c.said by the index of the line.
        ASSERT_EQ(lines.size(), c.said.size()) << run.err;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find(c.said[i]), std::string::npos) << lines[i];
    }
    // The name's extension has to fit what encode writes: a .png output is refused, and the line
    // names the output, not the input.
    const ToolRun wrongName = runTool({"encode", dir / "rgba.png", dir / "out.png"});
    expectOneLineFailure(wrongName, dir / "out.png", "FLT_ERR_CREATE");
}

TEST(CliEncode, GrayAndBlackAndWhite)
{
    WorkDir dir;
    // The same picture once in its own form and once at 1 bit, to see both reported by one info
    // run.
    ASSERT_EQ(runTool({"encode", sample("boat.png"), dir / "boat8.psd"}).status, 0);
    ASSERT_EQ(runTool({"encode", sample("boat.png"), dir / "boat1.psd", "--bits", "1"}).status, 0);
    const ToolRun info = runTool({"info", "--json", dir / "boat8.psd", dir / "boat1.psd"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"mode\": \"grayscale\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"mode\": \"bitmap\""), std::string::npos) << info.out;

    // A gray file with a gray layer: the layer comes back as gray with alpha.
    ASSERT_EQ(runTool({"encode", sample("boat.png"), dir / "gray.psd", "--layer", sample("boat.png") + ",3,4"}).status,
              0);
    // Index 0 is the picture given as the input, which encode keeps as the bottom layer when
    // layers are given.
    const ToolRun layer = runTool({"decode", dir / "gray.psd", dir / "layer.png", "--layer", "0"});
    ASSERT_EQ(layer.status, 0) << layer.err;
    const Picture decoded = readPicture(dir / "layer.png");
    const Picture original = readPicture(sample("boat.png"));
    // Gray and alpha. The comparison below also covers the alpha, as the sample lists hold both
    // channels interleaved.
    EXPECT_EQ(decoded.channels, 2);
    EXPECT_EQ(decoded.samples, original.samples);
}

TEST(CliEncode, IndexedImageStaysIndexed)
{
    WorkDir dir;
    // The arguments are the colour mode (2, indexed), the number of channels, the width and the
    // height.
    fixture::Psd psd = fixture::Psd::withMode(2, 1, 4, 2);
    // A PSD palette is 768 bytes: the 256 reds, then the 256 greens, then the 256 blues, not one
    // triple after another as a PNG stores them.
    psd.colourModeData.assign(768, 0);
    for (int i = 0; i < 256; ++i) {
        psd.colourModeData[i] = static_cast<uint8_t>(i);              // red
        psd.colourModeData[256 + i] = static_cast<uint8_t>(255 - i);  // green
        psd.colourModeData[512 + i] = static_cast<uint8_t>(i / 2);    // blue
    }
    // Indices from both ends of the palette. The last pixel, (3, 1), has index 255 and is the one
    // looked up by hand at the end.
    psd.planes = {fixture::Bytes{0, 1, 2, 3, 250, 251, 252, 255}};
    fixture::writeFile(dir / "indexed.psd", psd.build());
    ASSERT_EQ(runTool({"decode", dir / "indexed.psd", dir / "indexed.png"}).status, 0);
    // From the PNG that decode wrote. Only if decode kept the palette can encode find an indexed
    // picture here.
    const ToolRun encode = runTool({"encode", dir / "indexed.png", dir / "again.psd"});
    ASSERT_EQ(encode.status, 0) << encode.err;
    const ToolRun info = runTool({"info", "--json", dir / "again.psd"});
    EXPECT_NE(info.out.find("\"mode\": \"indexed\""), std::string::npos) << info.out;
    ASSERT_EQ(runTool({"decode", dir / "again.psd", dir / "again.png"}).status, 0);
    const Picture first = readPicture(dir / "indexed.png");
    const Picture second = readPicture(dir / "again.png");
    ASSERT_EQ(first.channels, 3);  // stb_image expands the palette
    EXPECT_EQ(second.samples, first.samples);
    // Index 255 has red 255, green 255 - 255 = 0 and blue 255 / 2 = 127. These numbers make sure
    // that the two pictures are not merely equal but right.
    EXPECT_EQ(first.at(3, 1, 0), 255);
    EXPECT_EQ(first.at(3, 1, 1), 0);
    EXPECT_EQ(first.at(3, 1, 2), 127);
}

TEST(CliExtract, LayersManifestAndPage)
{
    WorkDir dir;
    fixture::writeFile(dir / "layers.psd", layeredRgb());
    fixture::writeFile(dir / "other.psd", layeredRgb());
    // With several inputs each gets a folder of its own under the target, named after the file
    // without its extension.
    const ToolRun run = runTool({"extract", "-j", "3", dir / "layers.psd", dir / "other.psd", dir / "out"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::set<std::string> expected = {"out",
                                            "out/layers",
                                            "out/layers/merged.png",
                                            "out/layers/layer-000.png",
                                            "out/layers/layer-001.png",
                                            "out/layers/manifest.json",
                                            "out/layers/index.html",
                                            "out/other",
                                            "out/other/merged.png",
                                            "out/other/layer-000.png",
                                            "out/other/layer-001.png",
                                            "out/other/manifest.json",
                                            "out/other/index.html",
                                            "layers.psd",
                                            "other.psd"};
    // The whole tree is compared, so a missing picture and an additional file both fail the test.
    EXPECT_EQ(dir.listing(), expected);
    // The four edges are those of Layer::at(1, 2, 3, 5) in layeredRgb: top 1, left 2, bottom 3,
    // right 5.
    const std::string manifest = slurp(dir / "out/layers/manifest.json");
    for (const char* text : {"\"file\": \"layer-001.png\"", "\"name\": \"Star\"", "\"left\": 2", "\"top\": 1",
                             "\"right\": 5", "\"bottom\": 3", "\"opacity\": 153", "\"blend\": \"mul \""})
        EXPECT_NE(manifest.find(text), std::string::npos) << text << "\n" << manifest;
    const std::string page = slurp(dir / "out/layers/index.html");
    EXPECT_NE(page.find("src=\"layer-001.png\""), std::string::npos);
    EXPECT_NE(page.find("src=\"merged.png\""), std::string::npos);

    // Again into the same folder: the files are replaced in place.
    const ToolRun again = runTool({"extract", dir / "layers.psd", dir / "out/layers"});
    // A single input fills the folder it is given directly. A further "layers" folder inside it
    // would change the listing.
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(dir.listing(), expected);
}

// ------------------------------------------------------------ PNG output and input

// Images large enough for several bands of the PNG writer, in the forms that
// take different paths through it: filtered 8- and 16-bit rows, and the
// unfiltered rows of 1-bit and palette images.
struct BandedCase {
    const char* name;
    // The file to be decoded; the test writes it out once for each case and runs the tool on it
    // with each setting.
    fixture::Psd psd;
    // The samples stb_image gives for the PNG of each pixel, in order.
    std::vector<int> expected;
};

// Builds each file together with the samples its PNG must give. Both come from the same formulas,
// so the expected values do not depend on any decoder.
std::vector<BandedCase> bandedCases()
{
    std::vector<BandedCase> cases;
    // A pattern that is neither flat nor simply repeated, cut to a byte. For x = 1, y = 0, c = 0
    // it gives 3 + (7 % 11) * 3 = 24; the term y / 64 changes it further down the picture.
    auto wave = [](uint32_t x, uint32_t y, uint32_t c) {
        return static_cast<uint8_t>((x * (3 + c) + y * 2 + ((x * 7 + y * 13 + c) % 11) * 3) ^ (y / 64));
    };
    {
        fixture::Psd psd = fixture::Psd::rgb(1000, 800);
        std::vector<int> expected;
        // One plane for each colour, a byte for each pixel.
        psd.planes.assign(3, fixture::Bytes(1000 * 800));
        for (uint32_t y = 0; y < 800; ++y)
            for (uint32_t x = 0; x < 1000; ++x)
                for (uint32_t c = 0; c < 3; ++c) {
                    // The file stores planes while the PNG interleaves. With c as the innermost
                    // loop, expected receives red, green and blue of one pixel in a row.
                    psd.planes[c][y * 1000 + x] = wave(x, y, c);
                    expected.push_back(wave(x, y, c));
                }
        cases.push_back({"RGB", psd, expected});
    }
    {
        fixture::Psd psd = fixture::Psd::gray(900, 700, 16);
        std::vector<int> expected;
        psd.planes.assign(1, fixture::Bytes(900 * 700 * 2));
        for (uint32_t i = 0; i < 900 * 700; ++i) {
            // Wraps at 65536 on purpose, so that the high and low bytes both vary. For i = 900,
            // the first pixel of the second row, it is 33300 + 1000 = 34300.
            const uint16_t v = static_cast<uint16_t>(i * 37 + (i / 900) * 1000);
            // High byte first, as a PSD file stores 16-bit samples.
            psd.planes[0][2 * i] = static_cast<uint8_t>(v >> 8);
            psd.planes[0][2 * i + 1] = static_cast<uint8_t>(v);
            expected.push_back(v);
        }
        cases.push_back({"16-bit gray", psd, expected});
    }
    {
        fixture::Psd psd = fixture::Psd::bitmap(3000, 3000);
        std::vector<int> expected;
        // 3000 pixels are 375 whole bytes, so the rows have no padding bits.
        psd.planes.assign(1, fixture::Bytes(375 * 3000));
        for (uint32_t y = 0; y < 3000; ++y)
            for (uint32_t i = 0; i < 375; ++i)
                psd.planes[0][y * 375 + i] = wave(i, y, 0);
        // Worked out in a second pass over the pixels, because the pass above fills eight of them
        // at a time. A set bit is black, 0.
        for (uint32_t y = 0; y < 3000; ++y)
            for (uint32_t x = 0; x < 3000; ++x)
                expected.push_back((psd.planes[0][y * 375 + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
        cases.push_back({"black and white", psd, expected});
    }
    {
        // Mode 2 with a single channel: each pixel is an index into the palette filled in below.
        fixture::Psd psd = fixture::Psd::withMode(2, 1, 1200, 1000);
        psd.colourModeData.assign(768, 0);
        for (int i = 0; i < 256; ++i) {
            psd.colourModeData[i] = static_cast<uint8_t>(i);
            psd.colourModeData[256 + i] = static_cast<uint8_t>(255 - i);
            psd.colourModeData[512 + i] = static_cast<uint8_t>(i / 3);
        }
        std::vector<int> expected;
        psd.planes.assign(1, fixture::Bytes(1200 * 1000));
        for (uint32_t y = 0; y < 1000; ++y)
            for (uint32_t x = 0; x < 1200; ++x) {
                const uint8_t index = wave(x, y, 1);
                psd.planes[0][y * 1200 + x] = index;
                // stb_image gives three samples for an index. For 200 they are 200, 255 - 200 = 55
                // and 200 / 3 = 66, as in the palette above.
                expected.insert(expected.end(), {index, 255 - index, index / 3});
            }
        cases.push_back({"indexed", psd, expected});
    }
    return cases;
}

TEST(CliPngOutput, BandedImagesAreOneSoundStreamAndTheSameWhateverTheThreads)
{
    WorkDir dir;
    for (const BandedCase& c : bandedCases()) {
        SCOPED_TRACE(c.name);
        // The same in.psd is overwritten for each case, while the outputs carry the compression
        // and the number of jobs in their names.
        fixture::writeFile(dir / "in.psd", c.psd.build());
        for (const char* compression : {"fast", "default", "small"}) {
            SCOPED_TRACE(compression);
            // The file made with -j 1, for this compression only: other settings may well give
            // other bytes.
            std::string first;
            for (const char* jobs : {"1", "2", "7"}) {
                const std::string out = dir / (std::string("out-") + compression + "-" + jobs + ".png");
                const ToolRun run = runTool({"-j", jobs, "decode", "--compression", compression, dir / "in.psd", out});
                ASSERT_EQ(run.status, 0) << run.err;
                const std::string bytes = slurp(out);
                // Only the first file is parsed and decoded. The others have to equal it byte for
                // byte, which carries the result over to them.
                if (first.empty()) {
                    first = bytes;
                    const fixture::PngStructure png = fixture::parsePng(fixture::Bytes(bytes.begin(), bytes.end()));
                    EXPECT_EQ(png.error, "");
                    // Bands show as separate IDAT chunks, so more than one proves that the picture
                    // was cut up at all.
                    EXPECT_GT(std::count_if(png.chunks.begin(), png.chunks.end(),
                                            [](const fixture::PngChunk& k) { return k.type == "IDAT"; }),
                              1)
                        << "one band only: the image does not test the joining of bands";
                    EXPECT_EQ(readPicture(out).samples, c.expected);
                } else {
                    // Compared inside EXPECT_TRUE, a difference prints the short message and not
                    // both files.
                    EXPECT_TRUE(bytes == first) << "-j " << jobs << " gives other bytes than -j 1";
                }
            }
        }
    }
}

// Each row's filter, checked against the rule written out here: the filter
// whose bytes have the smallest sum of magnitudes (a byte v counts as
// min(v, 256 - v)), the earlier filter on a tie (None, Sub, Up, Average,
// Paeth), and for the first row None or Sub. Widths that are not a multiple
// of the writer's vector width, every pixel size the tool writes, and rows
// made so that every filter wins somewhere.
uint8_t referencePaeth(int a, int b, int c)
{
    // The prediction is whichever of left, above and upper left is nearest to a + b - c, with ties
    // going to a, then b. For a = 10, b = 20, c = 10 it is 20: the distances are 10, 0 and 10, so
    // b is taken.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Applies one PNG filter to a row and returns the filtered bytes without the leading type byte.
// The types are 0 None, 1 Sub, 2 Up, 3 Average and 4 Paeth. bpp is the number of bytes in a pixel,
// the distance back to the same byte of the pixel on the left. For the first row above is null.
std::vector<uint8_t> referenceFilter(int type, const uint8_t* row, const uint8_t* above, size_t n, size_t bpp)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Neighbours outside the picture count as 0, as the PNG format has it: the left ones for
        // the first pixel, the upper ones for the first row.
        const int a = i >= bpp ? row[i - bpp] : 0, b = above ? above[i] : 0, c = above && i >= bpp ? above[i - bpp] : 0;
        // The average is taken in int and rounded down: 255 and 254 give 254, where a sum kept in
        // a byte would have wrapped.
        const int predicted = type == 0 ? 0 : type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : referencePaeth(a, b, c);
        // Differences wrap modulo 256. A byte of 3 with a prediction of 5 is stored as 254, which
        // the choice of the filter then counts as a magnitude of 2.
        out[i] = static_cast<uint8_t>(row[i] - predicted);
    }
    return out;
}

TEST(CliPngOutput, EachRowTakesTheFilterWithTheSmallestSumOfMagnitudes)
{
    struct Case {
        const char* name;
        uint32_t width;
        uint16_t depth;
        int channels;            // stored colour channels: 1 gray, 3 RGB
        const char* pixelDepth;  // --depth, or null for the file's own form
        // Bytes of one pixel in the PNG, alpha included. It can be more than the file stores:
        // --depth 32 makes 4 out of three 8-bit channels.
        size_t pixelBytes;
    };
    // The rows come to 1001, 666, 1551, 2068 and 1218 bytes, none a multiple of 8, so that each
    // leaves a remainder after whole vectors.
    const Case cases[] = {
        {"gray", 1001, 8, 1, nullptr, 1},   {"16-bit gray", 333, 16, 1, nullptr, 2},
        {"RGB", 517, 8, 3, nullptr, 3},     {"RGBA", 517, 8, 3, "32", 4},
        {"16-bit RGB", 203, 16, 3, nullptr, 6},
    };
    // Five kinds of rows in blocks of six, the whole set twice.
    constexpr uint32_t kRows = 60;
    // Noise, ramps across and down, smooth shading, steps: rows where each
    // filter predicts best.
    auto sample = [](uint32_t x, uint32_t y, int c) -> uint16_t {
        // Mixes the position and the channel into bits that look random but are the same on each
        // run. Unsigned arithmetic wraps without harm.
        const uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ (static_cast<uint32_t>(c) * 97u);
        // Rows 0 to 5 take the first kind, 6 to 11 the second and so on, until row 30 starts over.
        // A block of several rows gives the filters that look upwards a row of the same kind above
        // them.
        switch ((y / 6) % 5) {
        case 0: return static_cast<uint16_t>((h >> 7) * 2654435761u >> 16);
        case 1: return static_cast<uint16_t>(x * 211 + c * 5000);
        case 2: return static_cast<uint16_t>(y * 1777 + c * 300 + (x % 3));
        case 3: return static_cast<uint16_t>((x + y) * 389 + ((h >> 9) & 3));
        default: return static_cast<uint16_t>((x / 7) * 9000 + (y / 2) * 130 + c);
        }
    };
    WorkDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::Psd psd = c.channels == 1 ? fixture::Psd::gray(c.width, kRows, c.depth)
                                           : fixture::Psd::rgb(c.width, kRows, c.depth);
        const size_t sampleBytes = c.depth / 8;
        psd.planes.assign(static_cast<size_t>(c.channels), fixture::Bytes(size_t{c.width} * kRows * sampleBytes));
        // The rows as the PNG stores them: samples interleaved, big-endian,
        // and an opaque alpha where the PNG has one.
        const size_t rowBytes = c.width * c.pixelBytes;
        // Filled with 0xFF so that the alpha bytes of the RGBA case, which the loop below does not
        // touch, are already opaque.
        std::vector<uint8_t> rows(rowBytes * kRows, 0xFF);
        for (uint32_t y = 0; y < kRows; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                for (int ch = 0; ch < c.channels; ++ch) {
                    const uint16_t v = sample(x, y, ch);
                    // Offset within one plane, against the offset within the interleaved row on
                    // the next line. The same value goes to both places.
                    const size_t at = (size_t{y} * c.width + x) * sampleBytes;
                    uint8_t* png = &rows[y * rowBytes + x * c.pixelBytes + static_cast<size_t>(ch) * sampleBytes];
                    if (sampleBytes == 2) {
                        psd.planes[ch][at] = png[0] = static_cast<uint8_t>(v >> 8);
                        psd.planes[ch][at + 1] = png[1] = static_cast<uint8_t>(v);
                    } else {
                        // 8-bit pictures take the low byte of the sample. In the ramp across, x =
                        // 2 gives 422 in the first channel, stored as 422 - 256 = 166.
                        psd.planes[ch][at] = png[0] = static_cast<uint8_t>(v);
                    }
                }
        fixture::writeFile(dir / "in.psd", psd.build());
        std::vector<std::string> args = {"-j", "3", "decode", dir / "in.psd", dir / "out.png"};
        // Position 3 is just after "-j", "3" and "decode", so the option goes between the command
        // and its input.
        if (c.pixelDepth)
            args.insert(args.begin() + 3, {"--depth", c.pixelDepth});
        const ToolRun run = runTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string bytes = slurp(dir / "out.png");
        const fixture::PngStructure png = fixture::parsePng(fixture::Bytes(bytes.begin(), bytes.end()));
        ASSERT_EQ(png.error, "");
        // Each row is stored with one byte in front of it that names its filter.
        ASSERT_EQ(png.filtered.size(), (rowBytes + 1) * kRows);
        std::set<int> chosen;
        for (uint32_t y = 0; y < kRows; ++y) {
            const uint8_t* row = &rows[y * rowBytes];
            // The unfiltered row before this one. Filters predict from the original bytes, not
            // from the filtered ones.
            const uint8_t* above = y > 0 ? row - rowBytes : nullptr;
            int best = 0;
            // Larger than any sum, so the first candidate, None, is taken to begin with.
            uint64_t bestSum = UINT64_MAX;
            std::vector<uint8_t> bestBytes;
            // The first row is limited to None and Sub; with nothing above it, the other three
            // have no row to work from.
            for (int type = 0; type < (above ? 5 : 2); ++type) {
                const std::vector<uint8_t> candidate = referenceFilter(type, row, above, rowBytes, c.pixelBytes);
                uint64_t sum = 0;
                for (uint8_t v : candidate)
                    sum += std::min<unsigned>(v, 256u - v);
                // Strictly less: on a tie the filter tried earlier stays, and the loop runs from
                // None to Paeth. With <= the expected filter would be the last of the equal ones.
                if (sum < bestSum) {
                    bestSum = sum;
                    best = type;
                    bestBytes = candidate;
                }
            }
            const uint8_t* written = &png.filtered[y * (rowBytes + 1)];
            // Asserted before the bytes: with another filter chosen they would all differ, and one
            // line naming the row says more.
            ASSERT_EQ(written[0], best) << "row " << y;
            ASSERT_TRUE(std::equal(bestBytes.begin(), bestBytes.end(), written + 1)) << "row " << y;
            chosen.insert(best);
        }
        // Guards the test itself. If a change to the sample patterns left a filter without a row,
        // the comparison above would no longer cover it.
        EXPECT_EQ(chosen.size(), 5u) << "the rows do not make every filter win";
    }
}

TEST(CliPngOutput, ExtractCompressesLayersTheSameWay)
{
    WorkDir dir;
    fixture::writeFile(dir / "layers.psd", layeredRgb());
    // The reference is made with one job, then the same work with four. Merged image and layers
    // must come out as the same bytes.
    ASSERT_EQ(runTool({"-j", "1", "extract", "--compression", "fast", dir / "layers.psd", dir / "one"}).status, 0);
    ASSERT_EQ(runTool({"-j", "4", "extract", "--compression", "fast", dir / "layers.psd", dir / "four"}).status, 0);
    for (const char* name : {"merged.png", "layer-000.png", "layer-001.png"}) {
        const std::string one = slurp(dir / (std::string("one/") + name));
        EXPECT_EQ(fixture::parsePng(fixture::Bytes(one.begin(), one.end())).error, "") << name;
        // Parsing only the first file is enough, as the second has to be identical to it.
        EXPECT_TRUE(one == slurp(dir / (std::string("four/") + name))) << name;
    }
}

// The widest file a bitmap-mode header can declare (it once made the PNG
// writer fail in its constructor and leak what it had made): refused in one
// line, with nothing left allocated (the sanitizer build fails the run on a
// leak) and no output.
TEST(CliPngOutput, ImageTooWideIsOneLineAndLeavesNothing)
{
    WorkDir dir;
    // 2147483647 is the largest signed 32-bit number, so sums and products made from this width
    // overflow an int.
    fixture::Psd psd = fixture::Psd::bitmap(0x7FFFFFFF, 2);
    psd.compression = 1;
    // A few bytes stand in for the image data, which keeps the file small whatever its header
    // declares.
    psd.rawImageData = fixture::Bytes(64, 0);
    fixture::writeFile(dir / "wide.psd", psd.build());
    const ToolRun run = runTool({"decode", dir / "wide.psd", dir / "wide.png"});
    // The result code is left open here. What counts is that the refusal is an ordinary failure
    // with status 1, not a crash.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_FALSE(fs::exists(dir / "wide.png"));
}

// 16-bit samples are read as stored, whatever the file says of its gamma:
// they make a 16-bit file that decodes to the same samples, or, asked for
// 8 bits (--bits 8 or 24), become 8-bit ones as v * 255 / 65535.
TEST(CliPngInput, SixteenBitSamplesAreKeptOrScaledAsStored)
{
    WorkDir dir;
    // A gAMA chunk holds the gamma times 100000 as a 32-bit number: 0x000186A0 is 100000. A reader
    // that corrected for it would change the middle of the ramp.
    const fixture::PngChunk linearGamma{"gAMA", {0x00, 0x01, 0x86, 0xA0}};  // gamma 1.0
    // All of these are a byte written twice, v * 257, so scaling them to 8 bits is exact: 0x2020
    // gives 32 and 0xC0C0 gives 192.
    const std::vector<int> ramp = {0x0000, 0x2020, 0x4040, 0x8080, 0xC0C0, 0xFFFF};
    std::vector<int> gray = ramp;
    gray.insert(gray.end(), ramp.rbegin(), ramp.rend());  // the second row backwards
    // The last three have no exact 8-bit value and show that the fraction is dropped: 0xFF00
    // scales to 254.008 and gives 254, 0x00FF scales to 0.992 and gives 0, and 0x7FFF scales to
    // 127.498 and gives 127.
    const std::vector<int> rgb = {0x0000, 0x2020, 0x4040, 0x8080, 0xC0C0, 0xFFFF, 0xFF00, 0x00FF, 0x7FFF};
    // Writes the samples as a PNG stores them, high byte first.
    auto stored = [](const std::vector<int>& samples) {
        fixture::Bytes out;
        for (int v : samples)
            out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        return out;
    };
    struct Case {
        const char* name;
        fixture::Bytes png;
        std::vector<int> wide;    // decoded from the 16-bit file
        const char* narrowBits;   // the --bits that asks for 8 bits
        std::vector<int> narrow;  // decoded from that file
    };
    // The first two differ only in the gamma chunk and expect the same numbers, which is the point
    // of the second.
    const std::vector<Case> cases = {
        {"gray ramp", fixture::makePng(6, 2, 16, 0, stored(gray)), gray, "8",
         {0, 32, 64, 128, 192, 255, 255, 192, 128, 64, 32, 0}},
        {"gray ramp with a linear gamma", fixture::makePng(6, 2, 16, 0, stored(gray), {linearGamma}), gray, "8",
         {0, 32, 64, 128, 192, 255, 255, 192, 128, 64, 32, 0}},
        {"RGB", fixture::makePng(3, 1, 16, 2, stored(rgb)), rgb, "24", {0, 32, 64, 128, 192, 255, 254, 0, 127}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::writeFile(dir / "in.png", c.png);
        // Without --bits the depth of the input is kept, and since nothing is lost nothing may be
        // said on standard error.
        const ToolRun encode = runTool({"encode", dir / "in.png", dir / "out.psd"});
        ASSERT_EQ(encode.status, 0) << encode.err;
        EXPECT_TRUE(encode.err.empty()) << encode.err;
        const ToolRun info = runTool({"info", "--json", dir / "out.psd"});
        EXPECT_NE(info.out.find("\"bitsPerSample\": 16"), std::string::npos) << info.out;
        ASSERT_EQ(runTool({"decode", dir / "out.psd", dir / "back.png"}).status, 0);
        const Picture wide = readPicture(dir / "back.png");
        EXPECT_TRUE(wide.wide);
        EXPECT_EQ(wide.samples, c.wide);

        // Over the same out.psd, this time asking for fewer bits; that loss has to be announced.
        const ToolRun narrow = runTool({"encode", dir / "in.png", dir / "out.psd", "--bits", c.narrowBits});
        ASSERT_EQ(narrow.status, 0) << narrow.err;
        EXPECT_NE(narrow.err.find("in.png: note: 16-bit samples are written at 8 bits"), std::string::npos) << narrow.err;
        ASSERT_EQ(runTool({"decode", dir / "out.psd", dir / "back.png"}).status, 0);
        EXPECT_EQ(readPicture(dir / "back.png").samples, c.narrow);
    }
}

// Headers that declare more than a PSD file holds, or more than the file can
// carry, are refused in one line before the image is allocated.
TEST(CliPngInput, HostileSizesAreRefusedBeforeAllocating)
{
    WorkDir dir;
    // A 12-byte zlib stream: far too little for what the header declares.
    const fixture::Bytes tiny = {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        fixture::Bytes png;
        const char* code;
    };
    // The first two have sides within the limit of 300,000 and fail because so few bytes cannot
    // hold the pixels declared. The last two are one pixel past the limit and get the code for
    // that.
    const std::vector<Case> cases = {
        {"20,000 x 20,000 RGBA in 69 bytes", fixture::makePngWithData(20000, 20000, 8, 6, tiny), "FLT_ERR_FORMAT"},
        {"300,000 x 300,000 in 69 bytes", fixture::makePngWithData(300000, 300000, 8, 6, tiny), "FLT_ERR_FORMAT"},
        {"300,001 wide", fixture::makePngWithData(300001, 1, 8, 0, tiny), "FLT_ERR_TOO_WIDE"},
        {"300,001 tall", fixture::makePngWithData(1, 300001, 8, 0, tiny), "FLT_ERR_TOO_WIDE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::writeFile(dir / "in.png", c.png);
        const ToolRun run = runTool({"encode", dir / "in.png", dir / "out.psd"});
        expectOneLineFailure(run, dir / "in.png", c.code);
        // Decoded, 20,000 x 20,000 pixels of four bytes would be 1.6 GB. A peak below this bound
        // means that the refusal came before any such buffer was filled.
        EXPECT_LT(run.peakKilobytes, peakBoundKilobytes(100)) << "peak memory of the refusal";
        EXPECT_FALSE(fs::exists(dir / "out.psd"));
    }
    // Holds the case names to the truth: 8 bytes of signature, 25 of header chunk, 12 + 12 of
    // image data and 12 of end chunk are 69.
    EXPECT_EQ(fixture::makePngWithData(20000, 20000, 8, 6, tiny).size(), 69u);
}

// PNGs with a side beyond 30,000 pixels (up to 300,000) are written as
// large documents (PSB), named .psb, within the pixel limit; our library
// and psd-tools read back the same pixels, and layers go anywhere on the
// large canvas.
TEST(CliEncode, LargeDocumentsUpTo300000ASide)
{
    WorkDir dir;
    struct Case {
        const char* name;
        uint32_t width, height;
        uint8_t colourType;  // 0 gray, 2 RGB
    };
    // Beyond 30,000 once in width and once in height, and then the full 300,000.
    const Case cases[] = {
        {"40,000 x 2 RGB", 40000, 2, 2},
        {"2 x 40,000 gray", 2, 40000, 0},
        {"300,000 x 1 gray", 300000, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t channels = c.colourType == 2 ? 3 : 1;
        std::vector<uint8_t> rows(size_t{c.width} * c.height * channels);
        // i * 7 alone repeats after 256 bytes. Adding i / 251 shifts the pattern, so byte 256 is 1
        // where byte 0 is 0, and pixels moved by such a step do not pass unnoticed.
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i] = static_cast<uint8_t>((i * 7 + i / 251) % 256);
        fixture::writeFile(dir / "in.png", fixture::makePng(c.width, c.height, 8, c.colourType, rows));

        const ToolRun encode = runTool({"encode", dir / "in.png", dir / "out.psb"});
        ASSERT_EQ(encode.status, 0) << encode.err;
        // A large document keeps all of the picture, so there is nothing to give notice of.
        EXPECT_TRUE(encode.err.empty()) << encode.err;
        const ToolRun info = runTool({"info", "--json", dir / "out.psb"});
        EXPECT_NE(info.out.find("\"format\": \"psb\""), std::string::npos) << info.out;
        ASSERT_EQ(runTool({"decode", dir / "out.psb", dir / "back.png"}).status, 0);
        const Picture back = readPicture(dir / "back.png");
        ASSERT_EQ(back.width, int(c.width));
        ASSERT_EQ(back.height, int(c.height));
        ASSERT_EQ(back.channels, int(channels));
        // With both ends of both ranges given, std::equal also fails when the lengths differ. It
        // compares the bytes with the int samples by value.
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), back.samples.begin(), back.samples.end()));

        // The comparison with psd-tools is made only where it is installed; the checks above do
        // not need it.
        if (fixture::havePsdTools()) {
            int status = -1;
            // The script prints one line with the version, width and height from the header,
            // followed by the raw pixels, which makes the result a text head with binary data
            // behind it.
            const std::string seen = fixture::runProgram(
                {fixture::kPeerPython, "-c",
                 "import sys; from psd_tools import PSDImage; psd = PSDImage.open(sys.argv[1]); "
                 "image = psd.topil(); "
                 "sys.stdout.buffer.write(b'%d %d %d\\n' % (psd._record.header.version, psd.width, psd.height) + "
                 "image.convert('RGB' if image.mode == 'RGB' else 'L').tobytes())",
                 dir / "out.psb"},
                &status);
            EXPECT_EQ(status, 0);
            // Version 2 in the header marks a large document; an ordinary PSD file has 1.
            const std::string head = std::to_string(2) + " " + std::to_string(c.width) + " " +
                                     std::to_string(c.height) + "\n";
            ASSERT_EQ(seen.substr(0, head.size()), head);
            // char may be signed, in which case a byte of 200 would read as -56 and differ from
            // our 200. Hence the cast of their side.
            EXPECT_TRUE(std::equal(rows.begin(), rows.end(), seen.begin() + long(head.size()), seen.end(),
                                   [](uint8_t ours, char theirs) { return ours == uint8_t(theirs); }))
                << "psd-tools' pixels";
        }
    }

    // The name says which file it is, the pixel limit holds, and nothing is
    // left behind by a refusal.
    fixture::writeFile(dir / "wide.png", fixture::makePng(40000, 2, 8, 0, std::vector<uint8_t>(80000, 9)));
    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        std::string named;  // the file the failure names
        std::string output;
        const char* code;
    };
    // wide.png has 40,000 x 2 = 80,000 pixels, so 79,999 is the largest limit that refuses it. The
    // wrong name is blamed on the output and the size on the input.
    const std::vector<Refusal> refusals = {
        {"a large document named .psd", {"encode", dir / "wide.png", dir / "wide.psd"}, dir / "wide.psd",
         dir / "wide.psd", "FLT_ERR_CREATE"},
        {"above the pixel limit", {"--max-pixels", "79999", "encode", dir / "wide.png", dir / "wide.psb"},
         dir / "wide.png", dir / "wide.psb", "FLT_ERR_TOO_LARGE"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        expectOneLineFailure(runTool(r.args), r.named, r.code);
        EXPECT_FALSE(fs::exists(r.output));
    }
    // The refused run once more, this time for its wording. It left nothing behind, so it starts
    // from the same state.
    const ToolRun named = runTool({"encode", dir / "wide.png", dir / "wide.psd"});
    EXPECT_NE(named.err.find("40000 x 2 image is written as a large document (PSB)"), std::string::npos)
        << named.err;
    // A limit equal to the number of pixels lets the picture through: only more than the limit is
    // refused.
    EXPECT_EQ(runTool({"--max-pixels", "80000", "encode", dir / "wide.png", dir / "wide.psb"}).status, 0);

    // A layer placed beyond 30,000 on the large canvas.
    fixture::writeFile(dir / "dot.png", fixture::makePng(3, 2, 8, 2, std::vector<uint8_t>(18, 200)));
    // Left 39,990 and top 1. The dot is 3 wide, so its columns 39,990 to 39,992 lie on the canvas
    // of 40,000.
    const ToolRun layered =
        runTool({"encode", dir / "wide.png", dir / "layered.psb", "--layer", dir / "dot.png" + ",39990,1"});
    ASSERT_EQ(layered.status, 0) << layered.err;
    const ToolRun layers = runTool({"info", "--json", "--layers", dir / "layered.psb"});
    EXPECT_NE(layers.out.find("\"left\": 39990, \"top\": 1"), std::string::npos) << layers.out;
}

// ------------------------------------------------------------ limits and safety

// An RGB file whose merged image and one layer are noise, so that their PNG
// files are about as large as their pixels.
fixture::Bytes noiseRgb(uint32_t side)
{
    fixture::Psd psd = fixture::Psd::rgb(side, side);
    // A fixed start makes the same file on each run, so its compressed size does not vary either.
    uint32_t state = 12345;
    // The state is captured by reference and carries on from one call to the next, which gives
    // each plane other noise.
    auto noise = [&] {
        fixture::Bytes plane(size_t{side} * side);
        for (uint8_t& b : plane) {
            // A linear congruential step modulo 2 to the 32nd. The top byte is used because the
            // low bits of such a generator repeat after a short period.
            state = state * 1103515245u + 12345u;
            b = static_cast<uint8_t>(state >> 24);
        }
        return plane;
    };
    psd.planes = {noise(), noise(), noise()};
    // Covers the whole canvas. It gets no channel -1, so it has no transparency of its own.
    fixture::Layer layer = fixture::Layer::at(0, 0, static_cast<int32_t>(side), static_cast<int32_t>(side));
    layer.channel(0, noise()).channel(1, noise()).channel(2, noise());
    psd.layers = {layer};
    return psd.build();
}

TEST(CliLimits, ImagesAndLayersAboveTheirPixelLimitAreRefused)
{
    WorkDir dir;
    fixture::writeFile(dir / "small.psd", layeredRgb());  // 6 x 4, layers of 24 and 6 pixels
    fixture::writeFile(dir / "claims.psd", fixture::hostile::mergedZeroCounts(30000, 30000, false));
    fixture::writeFile(dir / "bomb.psd", fixture::hostile::layerBomb(true));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* code;  // the result in the failure line
    };
    // The limit counts pixels, not bytes: small.psd has 24 in its merged image and 6 in layer 1,
    // and the cases sit right at or just below these numbers. Both spellings of the option are
    // used, before the command and after it.
    const std::vector<Case> cases = {
        {"merged image within the limit", {"decode", "small.psd", "out.png", "--max-pixels", "24"}, 0, ""},
        {"merged image above the limit", {"decode", "small.psd", "out.png", "--max-pixels=23"}, 1,
         "FLT_ERR_TOO_LARGE"},
        {"layer above the limit", {"--max-pixels", "5", "decode", "small.psd", "out.png", "--layer", "1"}, 1,
         "FLT_ERR_TOO_LARGE"},
        {"no limit", {"decode", "small.psd", "out.png", "--max-pixels", "0"}, 0, ""},
        {"30,000 x 30,000 claimed, the default limit", {"decode", "claims.psd", "out.png"}, 1, "FLT_ERR_TOO_LARGE"},
        {"30,000 x 30,000 claimed, no limit", {"decode", "claims.psd", "out.png", "--max-pixels", "0"}, 1,
         "FLT_ERR_READ"},
        // Its channels hold their compression words and nothing else: a layer
        // without pixel data, whatever its rectangle claims.
        {"layer bomb, no limit", {"decode", "bomb.psd", "out.png", "--layer", "0", "--max-pixels", "0"}, 1,
         "FLT_ERR_LAYER_REQUEST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Run inside the folder with bare names, so that the name a failure line begins with is
        // simply the argument.
        const ToolRun run = runTool(c.args, dir.path().string());
        if (c.status == 0) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(fs::exists(dir / "out.png"));
            // Removed so that the listing below is the same for the cases that succeed and those
            // that fail.
            fs::remove(dir / "out.png");
        } else {
            // Finds the input among the arguments: index 3 after a leading "--max-pixels", its
            // number and the command, otherwise index 1, just after the command.
            expectOneLineFailure(run, c.args[c.args[0] == "--max-pixels" ? 3 : 1], c.code);
        }
        EXPECT_EQ(dir.listing(), (std::set<std::string>{"small.psd", "claims.psd", "bomb.psd"}));
    }
    {
        // An extract writes what is within the limit: the merged image and
        // layer 0 (24 pixels each) are above it, layer 1 (6) is written.
        SCOPED_TRACE("an extract's pictures above the limit");
        const ToolRun run = runTool({"extract", "small.psd", "layers", "--max-pixels", "23"}, dir.path().string());
        // Something asked for is missing from the folder, so the status is 1 although files were
        // written.
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> lines = run.errLines();
        // One line for each picture that was refused, the merged image first and then the layer.
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0].rfind("small.psd: error: merged image: 6 x 4 pixels, above the limit of 23 pixels", 0), 0u)
            << lines[0];
        EXPECT_EQ(lines[1].rfind("small.psd: error: layer 0 \"Paper\": 6 x 4 pixels, above the limit", 0), 0u)
            << lines[1];
        EXPECT_EQ(dir.listing(), (std::set<std::string>{"small.psd", "claims.psd", "bomb.psd", "layers",
                                                         "layers/layer-001.png", "layers/manifest.json",
                                                         "layers/index.html"}));
        fs::remove_all(dir / "layers");
    }
    {
        // An extract lists the bomb layer as one without pixel data (its
        // channels store none), allocates nothing for it, and writes the rest.
        SCOPED_TRACE("layer bomb in an extract");
        const ToolRun run = runTool({"extract", "bomb.psd", "layers"}, dir.path().string());
        // A layer without pixel data is a property of the file and not a failure, so the status
        // stays 0.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(dir.listing(), (std::set<std::string>{"small.psd", "claims.psd", "bomb.psd", "layers",
                                                         "layers/merged.png", "layers/manifest.json",
                                                         "layers/index.html"}));
        const std::string manifest = slurp(dir / "layers/manifest.json");
        // The layer is still listed under its name, with null where its file would be.
        EXPECT_NE(manifest.find("\"file\": null, \"name\": \"big\""), std::string::npos) << manifest;
        EXPECT_NE(manifest.find("\"hasPixels\": false"), std::string::npos) << manifest;
        // The layer claims 30,000 x 30,000 pixels; memory for them would go far beyond this bound.
        EXPECT_LT(run.peakKilobytes, peakBoundKilobytes(200));
        fs::remove_all(dir / "layers");
    }
    // Sides beyond the format's limit, whatever the tool's limit.
    fixture::writeFile(dir / "wide.psd", fixture::hostile::mergedZeroCounts(0x80000000u, 1, false));
    for (const char* command : {"info", "decode"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "wide.psd", "--max-pixels", "0"};
        // Decode needs an output name where info takes none. Both must refuse the file from its
        // header.
        if (std::string(command) == "decode")
            args.push_back("out.png");
        const ToolRun run = runTool(args, dir.path().string());
        expectOneLineFailure(run, "wide.psd", "FLT_ERR_FORMAT");
        // 2147483648 is one more than a signed 32-bit number can hold. The message has to show it
        // as it is, not as a negative width.
        EXPECT_NE(run.err.find("2147483648 x 1 pixels, more than a Photoshop file can hold (30000 x 30000)"),
                  std::string::npos)
            << run.err;
    }
    fs::remove(dir / "wide.psd");
    const ToolRun info = runTool({"info", "--layers", "bomb.psd"}, dir.path().string());
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("30000  30000"), std::string::npos) << info.out;
    // A limit that is not a number from 0 up is a mistake in the command line, hence status 2 and
    // not 1.
    EXPECT_EQ(runTool({"decode", "small.psd", "out.png", "--max-pixels", "-1"}).status, 2);
    EXPECT_EQ(runTool({"--max-pixels", "many", "info", "small.psd"}).status, 2);
}

TEST(CliOutputs, AnOutputThatIsAnInputIsRefused)
{
    WorkDir dir;
    const fixture::Bytes psd = layeredRgb();
    fixture::writeFile(dir / "x.psd", psd);
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "x.psd", dir / "link.psd");
    // A hard link is a second name for the same file. Comparing paths, even with links resolved,
    // cannot find that out; the file itself has to be identified.
    fs::create_hard_link(dir / "x.psd", dir / "hard.psd");
    fs::copy_file(sample("background.png"), dir / "p.png");
    // Kept from before the runs. The listing shows only names and would not change if a file were
    // overwritten.
    const std::string png = slurp(dir / "p.png");
    // An extract's input where the extract would write its index page.
    fs::create_directory(dir / "out");
    // A PSD file under the name of the page. An input is judged by its content, so the extract
    // would get as far as replacing its own input.
    fixture::writeFile(dir / "out/index.html", psd);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Spelled as it was given on the command line, such as "sub/../x.psd", not in a resolved
        // form.
        std::string output;  // the file the line names
    };
    const std::vector<Case> cases = {
        {"decode onto itself", {"decode", "x.psd", "x.psd"}, "x.psd"},
        {"decode through a link", {"decode", "link.psd", "x.psd"}, "x.psd"},
        {"decode onto a hard link", {"decode", "x.psd", "hard.psd"}, "hard.psd"},
        {"decode through ..", {"decode", "x.psd", "sub/../x.psd", "--layer", "0"}, "sub/../x.psd"},
        {"encode onto itself", {"encode", "p.png", "p.png"}, "p.png"},
        {"encode onto a layer's file", {"encode", "p.png", "./p.png", "--layer", "p.png"}, "./p.png"},
        {"extract onto its input", {"extract", "out/index.html", "out"}, "out/index.html"},
    };
    const std::set<std::string> before = dir.listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = runTool(c.args, dir.path().string());
        expectOneLineFailure(run, c.output, "FLT_ERR_CREATE");
        // The code is the same as for an output that cannot be created, so the text has to say
        // that the reason is the input.
        EXPECT_NE(run.err.find("input"), std::string::npos) << run.err;
        EXPECT_EQ(dir.listing(), before);
        // All inputs are compared after each case, whichever of them the case used.
        EXPECT_EQ(fixture::readFile(dir / "x.psd"), psd);
        EXPECT_EQ(fixture::readFile(dir / "out/index.html"), psd);
        EXPECT_EQ(slurp(dir / "p.png"), png);
    }
}

// Past the file-size limit a write fails with EFBIG like any other write:
// one line, status 1, and no partial file or folder is left.
TEST(CliOutputs, FileSizeLimitFailsTheWriteAndLeavesNothing)
{
    WorkDir dir;
    fixture::writeFile(dir / "noise.psd", noiseRgb(200));  // 120 KB of pixels in the image and the layer
    // Made before the limit applies; the last command needs a PNG of noise as its input.
    ASSERT_EQ(runTool({"decode", "noise.psd", "noise.png"}, dir.path().string()).status, 0);
    const std::set<std::string> before = dir.listing();
    const std::vector<std::vector<std::string>> commands = {
        {"decode", "noise.psd", "out.png"},
        {"decode", "noise.psd", "out.png", "--layer", "0"},
        {"extract", "noise.psd", "layers"},
        {"encode", "noise.png", "out.psd"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        // The limit is set in the shell that starts the tool. Counted in blocks of 512 or 1024
        // bytes it is at most 64 KB, well below the 120,000 bytes of noise, which compression
        // hardly shrinks.
        const ToolRun run = runToolInShell("ulimit -f 64", args, dir.path().string());
        // Past the limit the system by default ends a process with SIGXFSZ. An ordinary status 1
        // shows that the tool saw a failed write and could clean up after it.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.errLines().size(), 1u) << run.err;
        EXPECT_EQ(dir.listing(), before);
    }
}

// SIGQUIT, like SIGINT, removes what the tool had begun to write.
TEST(CliOutputs, QuitAndInterruptLeaveNothing)
{
    WorkDir dir;
    // Large enough that the decode is still at work when the signal arrives. Flat planes with
    // run-length coding keep the file itself small.
    fixture::Psd big = fixture::Psd::rgb(8000, 8000);
    big.compression = 1;
    big.flatPlanes(90);
    fixture::writeFile(dir / "big.psd", big.build());
    for (int signal : {SIGQUIT, SIGINT}) {
        SCOPED_TRACE(signal);
        // Started by hand and not through runTool, because the test needs the process number while
        // the tool is running.
        const pid_t child = ::fork();
        // The child makes only system calls and leaves by exec or _exit, so that it does not run
        // the test program's own cleanup.
        if (child == 0) {
            if (::chdir(dir.path().c_str()) != 0)
                ::_exit(126);
            // Standard error goes to /dev/null, which keeps anything the tool prints on the way
            // out of the test's log.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            const rlimit noCore{0, 0};  // SIGQUIT would otherwise leave a core file here
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::execl(PSDFILTER_CLI, PSDFILTER_CLI, "decode", "big.psd", "out.png", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Signalled once its temporary file exists: the decode of 64 M
        // pixels is then under way.
        bool begun = false;
        // Looks about every 100 microseconds and gives up after 100,000 rounds, ten seconds or
        // more, so that a tool that does not start cannot hang the test.
        for (int i = 0; i < 100000 && !begun; ++i) {
            for (const std::string& name : dir.listing())
                begun = begun || name.find(".part-") != std::string::npos;
            if (!begun)
                ::usleep(100);
        }
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Checked after the child has been signalled and collected, so that a failure here leaves
        // no process behind.
        EXPECT_TRUE(begun);
        // The tool has to end by the signal itself, not with an exit status of its own: this is
        // how a shell or script learns that the run was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // Neither the temporary file nor a finished out.png.
        EXPECT_EQ(dir.listing(), (std::set<std::string>{"big.psd"}));
    }
}

TEST(CliText, NamesReachTheTerminalWithoutControlCharacters)
{
    WorkDir dir;
    // ESC [ 31 m (SGR), a C1 CSI (U+009B), a right-to-left override (U+202E)
    // and BEL, in a layer name and in a file name.
    const std::string hostile = "a\x1b[31mb\xc2\x9b" "2Jc\xe2\x80\xae" "d\x07";
    fixture::Psd psd = fixture::Psd::rgb(4, 4);
    psd.flatPlanes(1);
    fixture::Layer layer = fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3).named(
        hostile);
    // The name as Photoshop stores any name beyond its legacy one: UTF-16 in
    // the Unicode name block.
    layer.additional = fixture::unicodeNameBlock(u"a\x1b[31mb\u009b" u"2Jc\u202e" u"d\x07");
    psd.layers.push_back(layer);
    // The file name carries the same characters as the layer name, since both end up in the tables
    // and messages.
    const std::string file = "f" + hostile + ".psd";
    fixture::writeFile(dir / file, psd.build());
    fixture::writeFile(dir / ("bad" + hostile + ".psd"), {1, 2, 3});
    // True when none of the four characters is left. U+009B and U+202E are looked for as the UTF-8
    // bytes they would be printed as.
    auto clean = [](const std::string& text) {
        return text.find('\x1b') == std::string::npos && text.find('\x07') == std::string::npos &&
               text.find("\xc2\x9b") == std::string::npos && text.find("\xe2\x80\xae") == std::string::npos;
    };
    const ToolRun table = runTool({"info", "--layers", file}, dir.path().string());
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(clean(table.out)) << table.out;
    // Each of the four becomes a single question mark. What followed the escape, "[31m", stays as
    // plain text, since without the ESC a terminal does not act on it.
    EXPECT_NE(table.out.find("fa?[31mb?2Jc?d?.psd"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("a?[31mb?2Jc?d?"), std::string::npos) << table.out;

    const ToolRun json = runTool({"info", "--json", "--layers", file}, dir.path().string());
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(clean(json.out)) << json.out;
    EXPECT_NE(json.out.find("\"a\\u001b[31mb\\u009b2Jc\\u202ed\\u0007\""), std::string::npos) << json.out;

    const ToolRun failed = runTool({"decode", "bad" + hostile + ".psd", "out" + hostile + ".png"},
                                   dir.path().string());
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(clean(failed.err)) << failed.err;
    // The failure line goes to a terminal too, and it holds a name that came from the command
    // line.
    EXPECT_NE(failed.err.find("bada?[31mb?2Jc?d?.psd: "), std::string::npos) << failed.err;
    // Here the characters are in an unknown option, which the usage message quotes.
    const ToolRun usage = runTool({"decode", "--frob" + hostile}, dir.path().string());
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(clean(usage.err)) << usage.err;

    // The progress line, on a terminal.
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/script to give the tool a terminal";
    // script runs its command on a pseudo-terminal, where the tool draws its progress line. The
    // outer shell puts the paths of the tool and the file into the command string, and the inner
    // double quotes hold the file name together.
    const ToolRun onTerminal = runToolInShell(
        "exec 2>&1; exec /usr/bin/script -qec \"$0 extract \\\"$1\\\" layers\" /dev/null", {file},
        dir.path().string());
    EXPECT_EQ(onTerminal.status, 0) << onTerminal.out;
    std::string shown = onTerminal.out;
    // The tool's own sequence for redrawing the line, a carriage return and ESC [ K, is 4
    // characters long. It is taken out first, as the check below accepts no ESC at all.
    for (size_t at; (at = shown.find("\r\x1b[K")) != std::string::npos;)
        shown.erase(at, 4);
    EXPECT_NE(shown.find("fa?[31mb?2Jc?d?.psd"), std::string::npos) << shown;
    EXPECT_TRUE(clean(shown)) << shown;
}

TEST(CliExtract, IntoDotDotDotAndALinkedFolder)
{
    WorkDir dir;
    fixture::writeFile(dir / "layers.psd", layeredRgb());
    fs::create_directories(dir / "here/sub");
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    const std::vector<std::string> made = {"merged.png", "layer-000.png", "layer-001.png", "manifest.json",
                                           "index.html"};
    // filled is the folder in which the files must appear for the given target and working folder.
    struct Case {
        const char* target;
        std::string cwd;
        std::string filled;
    };
    const std::vector<Case> cases = {
        {".", dir / "here", dir / "here"},
        {"..", dir / "here/sub", dir / "here"},
        {"linked", dir.path().string(), dir / "real"},
        {"linked/", dir.path().string(), dir / "real"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The input is given by its full path, because the working folder changes from case to
        // case.
        const ToolRun run = runTool({"extract", dir / "layers.psd", c.target}, c.cwd);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const std::string& name : made)
            EXPECT_TRUE(fs::is_regular_file(fs::path(c.filled) / name)) << name;
        // A tool that built a new folder and renamed it over the target would have replaced the
        // link by a real folder.
        EXPECT_TRUE(fs::is_symlink(dir / "linked"));
        for (const std::string& name : dir.listing())
            EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    }
    // What was in the folder before is kept: here/sub survives extracts into "here" under both of
    // its names.
    EXPECT_TRUE(fs::is_directory(dir / "here/sub"));
}

// ------------------------------------------------------------ outputs, inputs

// The shell's command line `pipeline` run in `cwd` with "$T" the tool.
ToolRun runPipeline(const std::string& pipeline, const std::string& cwd)
{
    // runToolInShell hands the tool over as $0. The status of a pipeline is that of its last
    // command, so where the tool is not the last one its failure shows only in the data that came
    // through.
    return runToolInShell("T=\"$0\"; " + pipeline + "; exit $?", {}, cwd);
}

TEST(CliOutputs, PipesDevicesSocketsAndLinksAreWrittenThrough)
{
    WorkDir dir;
    fixture::writeFile(dir / "in.psd", layeredRgb());
    ASSERT_EQ(runTool({"decode", "in.psd", "expected.png"}, dir.path().string()).status, 0);
    // What the tool writes to an ordinary file is the measure for each other kind of output below.
    const std::string expected = slurp(dir / "expected.png");

    {
        SCOPED_TRACE("a named pipe");
        // Removed and renamed over, a pipe would turn into a plain file; the check at the end of
        // this block looks for that.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        std::string received;
        // The reader has to run beside the tool: opening a pipe for writing waits until somebody
        // opens it for reading.
        std::thread reader([&] {
            std::ifstream in(dir / "fifo", std::ios::binary);
            received.assign(std::istreambuf_iterator<char>(in), {});
        });
        const ToolRun run = runTool({"decode", "in.psd", "fifo"}, dir.path().string());
        // Only after the join may received be read, as the thread fills it until the tool closes
        // its end.
        reader.join();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(received == expected);
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    }
    {
        SCOPED_TRACE("a Unix socket");
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir / "socket";
        // A socket address has a small, fixed field for the path, so a long temporary folder has
        // to stop the test here and not run past the field.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        // One byte more than the path, for its terminator.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Listening before the tool starts means that its connection is accepted by the system
        // even if the thread has not yet come to accept.
        ASSERT_EQ(::listen(server, 1), 0);
        std::string received;
        std::thread reader([&] {
            const int client = ::accept(server, nullptr, nullptr);
            char buffer[4096];
            // read returns 0 when the tool closes the connection, which marks the end of the
            // picture.
            for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;)
                received.append(buffer, static_cast<size_t>(n));
            ::close(client);
        });
        const ToolRun run = runTool({"decode", "in.psd", "socket"}, dir.path().string());
        reader.join();
        ::close(server);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(received == expected);
        EXPECT_TRUE(fs::is_socket(dir / "socket"));
    }
    {
        SCOPED_TRACE("a link to a file, and a link to a name not made yet");
        fs::create_directory(dir / "real");
        fixture::writeFile(dir / "real/old.png", {'o', 'l', 'd'});
        // A relative target counts from the folder that holds the link, not from the working
        // folder of the process.
        fs::create_symlink("real/old.png", dir / "link.png");
        // Points to a file that does not exist. The tool has to create real/new.png through the
        // link and leave the link as it is.
        fs::create_symlink(dir / "real/new.png", dir / "dangling.png");
        for (const char* link : {"link.png", "dangling.png"}) {
            const ToolRun run = runTool({"decode", "in.psd", link}, dir.path().string());
            EXPECT_EQ(run.status, 0) << run.err;
            // Both names are still links after the run, so the pictures were written where they
            // point.
            EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
        }
        EXPECT_TRUE(slurp(dir / "real/old.png") == expected);
        EXPECT_TRUE(slurp(dir / "real/new.png") == expected);
        for (const std::string& name : dir.listing())
            EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    }
    {
        SCOPED_TRACE("standard input and output through pipes");
        // "-" stands for standard input in one place and for standard output in the other. The
        // status here is that of the last cat, so the comparison on the next lines is what proves
        // the decode.
        const ToolRun run = runPipeline("cat in.psd | \"$T\" decode - - | cat > piped.png", dir.path().string());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(slurp(dir / "piped.png") == expected);
        const ToolRun info = runPipeline("cat in.psd | \"$T\" info --json --layers -", dir.path().string());
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("\"file\": \"-\""), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\"name\": \"Star\""), std::string::npos) << info.out;
        const ToolRun extract = runPipeline("\"$T\" extract - from-stdin < in.psd", dir.path().string());
        EXPECT_EQ(extract.status, 0) << extract.err;
        EXPECT_TRUE(fs::exists(dir / "from-stdin/layer-001.png"));
        // Standard input can be read only once, so naming it twice is refused as a usage error
        // before anything is read.
        const ToolRun twice = runPipeline("\"$T\" info - - < in.psd", dir.path().string());
        EXPECT_EQ(twice.status, 2);
    }
    {
        SCOPED_TRACE("names that are not PNG files");
        fs::remove_all(dir / "from-stdin");
        const std::set<std::string> before = dir.listing();
        // The ending of the whole name counts: "out.png.tmp" contains .png but does not end with
        // it.
        for (const char* name : {"out.jpg", "out", "out.png.tmp"}) {
            const ToolRun run = runTool({"decode", "in.psd", name}, dir.path().string());
            expectOneLineFailure(run, name, "FLT_ERR_CREATE");
            EXPECT_NE(run.err.find(".png"), std::string::npos) << run.err;
        }
        // Capital letters in the extension are accepted.
        EXPECT_EQ(runTool({"decode", "in.psd", "UPPER.PNG"}, dir.path().string()).status, 0);
        fs::remove(dir / "UPPER.PNG");
        EXPECT_EQ(dir.listing(), before);
    }
}

TEST(CliDecode, SeveralFilesIntoAFolder)
{
    WorkDir dir;
    fixture::writeFile(dir / "a.psd", layeredRgb());
    fixture::Psd gray = fixture::Psd::gray(3, 2);
    gray.flatPlanes(77);
    fixture::writeFile(dir / "b.psd", gray.build());
    // The bare signature, enough to be taken for a Photoshop file and too little to be read.
    fixture::writeFile(dir / "bad.psd", {'8', 'B', 'P', 'S'});
    const ToolRun run = runTool({"decode", "-j", "3", "a.psd", "b.psd", "bad.psd", "-o", "out"}, dir.path().string());
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    // The single line names the failed input. The pictures of the other two are still written and
    // checked below.
    EXPECT_EQ(run.errLines()[0].rfind("bad.psd: ", 0), 0u) << run.err;
    EXPECT_EQ(readPicture(dir / "out/a.png").width, 6);
    const Picture b = readPicture(dir / "out/b.png");
    // Each file keeps its own form within one run: gray stays at one channel beside the RGB of
    // a.psd.
    EXPECT_EQ(b.channels, 1);
    EXPECT_EQ(b.at(2, 1, 0), 77);
    EXPECT_EQ(dir.listing(), (std::set<std::string>{"a.psd", "b.psd", "bad.psd", "out", "out/a.png", "out/b.png"}));
    const ToolRun layers = runTool({"decode", "a.psd", "-o", "layer1", "--layer", "1"}, dir.path().string());
    EXPECT_EQ(layers.status, 0) << layers.err;
    // A layer comes with its transparency, hence four channels where the merged image of the same
    // file has three.
    EXPECT_EQ(readPicture(dir / "layer1/a.png").channels, 4);
    // Inputs that would share an output are named apart (tests/cli/cli_batch_test.cpp has the rules).
    fs::create_directories(dir / "sub");
    fixture::writeFile(dir / "sub/a.psd", gray.build());
    const ToolRun shared = runTool({"decode", "a.psd", "sub/a.psd", "-o", "x"}, dir.path().string());
    EXPECT_EQ(shared.status, 0) << shared.err;
    // Both would be a.png. The first keeps its extension in the name, and the second, which
    // clashes again, gets a number; width and channels show which picture is which.
    EXPECT_EQ(readPicture(dir / "x/a.psd.png").width, 6);
    EXPECT_EQ(readPicture(dir / "x/a.psd-2.png").channels, 1);
}

// A merged image whose first extra channel is its transparency (a negative
// layer count says so): RGBA or gray + alpha, the colours recovered from
// the white they were stored over; --depth still chooses.
TEST(CliDecode, MergedTransparencyBecomesAlpha)
{
    WorkDir dir;
    // Mode 3 is RGB. With four channels, the one beyond the three colours can be transparency.
    fixture::Psd rgba = fixture::Psd::withMode(3, 4, 3, 1);
    // Red at full, half and no coverage, stored over white.
    rgba.planes = {fixture::Bytes{255, 255, 255}, fixture::Bytes{0, 128, 255}, fixture::Bytes{0, 128, 255},
                   fixture::Bytes{255, 127, 0}};
    rgba.layers.push_back(fixture::Layer::at(0, 0, 1, 3)
                              .channel(-1, {255, 127, 0})
                              .flatChannel(0, 255)
                              .flatChannel(1, 0)
                              .flatChannel(2, 0)
                              .named("Red"));
    // The one layer is counted as -1 in the file: the sign carries the message that the first
    // extra channel is the merged image's transparency.
    rgba.layerCountOverride = -1;
    fixture::writeFile(dir / "rgba.psd", rgba.build());
    fixture::Psd graya = fixture::Psd::withMode(1, 2, 2, 1);
    // A black pixel that is opaque, and a fully transparent one stored as the white beneath it.
    graya.planes = {fixture::Bytes{0, 255}, fixture::Bytes{255, 0}};
    graya.layers.push_back(fixture::Layer::at(0, 0, 1, 2).channel(-1, {255, 0}).flatChannel(0, 0).named("Black"));
    graya.layerCountOverride = -1;
    fixture::writeFile(dir / "graya.psd", graya.build());

    ASSERT_EQ(runTool({"decode", dir / "rgba.psd", dir / "rgba.png"}).status, 0);
    const Picture colour = readPicture(dir / "rgba.png");
    ASSERT_EQ(colour.channels, 4);
    EXPECT_EQ(colour.at(0, 0, 3), 255);
    // Only alpha is checked where nothing covers the pixel: with no coverage, the stored white
    // says nothing about the colour.
    EXPECT_EQ(colour.at(1, 0, 3), 127);
    EXPECT_EQ(colour.at(2, 0, 3), 0);
    EXPECT_EQ(colour.at(0, 0, 0), 255);
    EXPECT_EQ(colour.at(0, 0, 1), 0);
    // Stored is colour * a + white * (1 - a), with a = 127 / 255. Red 255 was stored as 255, and
    // green 0 as 128; solving for the colour gives 255 and 0 again, give or take the rounding of
    // the stored bytes.
    EXPECT_NEAR(colour.at(1, 0, 0), 255, 1);
    EXPECT_NEAR(colour.at(1, 0, 1), 0, 2);
    ASSERT_EQ(runTool({"decode", dir / "graya.psd", dir / "graya.png"}).status, 0);
    const Picture gray = readPicture(dir / "graya.png");
    ASSERT_EQ(gray.channels, 2);
    EXPECT_EQ(gray.at(0, 0, 0), 0);
    EXPECT_EQ(gray.at(0, 0, 1), 255);
    EXPECT_EQ(gray.at(1, 0, 1), 0);
    // As stored, over white.
    ASSERT_EQ(runTool({"decode", dir / "rgba.psd", dir / "rgb.png", "--depth", "24"}).status, 0);
    const Picture flat = readPicture(dir / "rgb.png");
    ASSERT_EQ(flat.channels, 3);
    EXPECT_EQ(flat.at(1, 0, 1), 128);
    // info reports the same finding, so a script can tell in advance that a decode will give
    // alpha.
    const ToolRun info = runTool({"info", "--json", dir / "rgba.psd"});
    EXPECT_NE(info.out.find("\"mergedTransparency\": true"), std::string::npos) << info.out;
}

// A small ICC profile made by Little CMS: sRGB, or a gray one.
fixture::Bytes iccProfile(bool gray)
{
    cmsHPROFILE profile = nullptr;
    if (gray) {
        cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
        profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
        // The profile keeps its own copy of the curve, so it can be freed at once; the same goes
        // for the description below.
        cmsFreeToneCurve(curve);
    } else {
        profile = cmsCreate_sRGBProfile();
    }
    // A known text in place of the default one, which info must show and which becomes the name of
    // the profile in the PNG.
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", gray ? "Test gray 2.2" : "Test sRGB");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
    cmsMLUfree(description);
    cmsUInt32Number size = 0;
    // Called without a buffer, the function only reports the size; the second call then fills a
    // buffer of exactly that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    fixture::Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

TEST(CliDecode, IccProfileIsDescribedAndGoesIntoThePng)
{
    WorkDir dir;
    // Kept for the end of the test, where the profile taken out of the PNG is compared with it.
    const fixture::Bytes srgb = iccProfile(false);
    fixture::Psd rgb = fixture::Psd::rgb(2, 2);
    rgb.flatPlanes(9);
    rgb.resources.push_back(fixture::iccProfileResource(srgb));
    fixture::writeFile(dir / "rgb.psd", rgb.build());
    fixture::Psd gray = fixture::Psd::gray(2, 2);
    gray.flatPlanes(9);
    gray.resources.push_back(fixture::iccProfileResource(iccProfile(true)));
    fixture::writeFile(dir / "gray.psd", gray.build());

    const ToolRun table = runTool({"info", dir / "rgb.psd"});
    EXPECT_NE(table.out.find("ICC profile   Test sRGB (" + std::to_string(srgb.size()) + " bytes)"), std::string::npos)
        << table.out;
    const ToolRun json = runTool({"info", "--json", dir / "gray.psd"});
    EXPECT_NE(json.out.find("\"description\": \"Test gray 2.2\""), std::string::npos) << json.out;

    struct Case {
        const char* file;
        std::vector<std::string> options;
        bool profile;  // an iCCP chunk
    };
    // In the file's own form the profile goes along. Turning RGB into gray, or gray into RGB,
    // leaves a profile that describes another kind of colour, and then there must be none.
    for (const Case& c : {Case{"rgb.psd", {}, true}, Case{"gray.psd", {}, true},
                          Case{"rgb.psd", {"--depth", "8"}, false}, Case{"gray.psd", {"--depth", "24"}, false}}) {
        SCOPED_TRACE(std::string(c.file) + (c.options.empty() ? "" : " --depth " + c.options[1]));
        std::vector<std::string> args = {"decode", dir / c.file, dir / "out.png"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(runTool(args).status, 0);
        const fixture::PngStructure png = fixture::parsePng(fixture::readFile(dir / "out.png"));
        ASSERT_TRUE(png.error.empty()) << png.error;
        const fixture::PngChunk* iccp = nullptr;
        // Points into png.chunks, so it is valid only as long as png is. Without such a chunk it
        // stays null.
        for (const fixture::PngChunk& chunk : png.chunks)
            iccp = chunk.type == "iCCP" ? &chunk : iccp;
        ASSERT_EQ(iccp != nullptr, c.profile);
        if (!iccp)
            continue;
        // The name, its terminator, the compression method, the profile deflated.
        const auto end = std::find(iccp->data.begin(), iccp->data.end(), 0);
        ASSERT_NE(end, iccp->data.end());
        const std::string name(iccp->data.begin(), end);
        EXPECT_EQ(name, c.file == std::string("rgb.psd") ? "Test sRGB" : "Test gray 2.2");
        // uncompress needs to know the room it has. A megabyte is plenty for these small profiles,
        // and length comes back as the size actually used.
        uLongf length = 1 << 20;
        std::vector<uint8_t> profile(length);
        // Past the name come its terminator and one byte for the compression method. "Test sRGB"
        // has 9 characters, so the deflated data starts at 11.
        const size_t at = name.size() + 2;
        ASSERT_EQ(uncompress(profile.data(), &length, iccp->data.data() + at, iccp->data.size() - at), Z_OK);
        profile.resize(length);
        // Only the RGB profile was kept above; for the gray one the name and a clean inflation
        // have to do.
        if (c.file == std::string("rgb.psd")) {
            EXPECT_TRUE(profile == srgb);
        }
    }
}

// A file saved without a composite says so (resource 1057); its merged
// image is a placeholder, and decode renders the layers instead, with a
// notice. render always composites; extract writes render.png beside.
TEST(CliRender, PlaceholderMergedImagesAreRendered)
{
    WorkDir dir;
    fixture::Psd psd = fixture::Psd::rgb(4, 2);
    psd.flatPlanes(255);  // white: the placeholder
    // The resource with its flag set to false, which declares that the file has no real merged
    // image.
    psd.resources.push_back(fixture::versionInfoResource(false));
    psd.layers.push_back(fixture::Layer::at(0, 0, 2, 4)
                             .flatChannel(-1, 255)
                             .flatChannel(0, 10)
                             .flatChannel(1, 20)
                             .flatChannel(2, 30)
                             .named("Paint"));
    fixture::writeFile(dir / "placeholder.psd", psd.build());
    fixture::writeFile(dir / "layers.psd", layeredRgb());

    const ToolRun decode = runTool({"decode", "placeholder.psd", "out.png"}, dir.path().string());
    ASSERT_EQ(decode.status, 0) << decode.err;
    // The notice is the only line, and the status is still 0: rendering in place of the
    // placeholder is not a failure.
    ASSERT_EQ(decode.errLines().size(), 1u) << decode.err;
    EXPECT_NE(decode.err.find("placeholder.psd: note: the file's merged image is only a placeholder; rendering it"),
              std::string::npos)
        << decode.err;
    Picture picture = readPicture(dir / "out.png");
    // A render has alpha, unlike the stored RGB image, so the channels alone already tell the two
    // apart.
    ASSERT_EQ(picture.channels, 4);
    // The last pixel of the 4 x 2 picture has the layer's 10 and 30, where the placeholder would
    // have given 255.
    EXPECT_EQ(picture.at(3, 1, 0), 10);
    EXPECT_EQ(picture.at(3, 1, 2), 30);
    EXPECT_EQ(picture.at(3, 1, 3), 255);

    const ToolRun render = runTool({"render", "layers.psd", "render.png"}, dir.path().string());
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_TRUE(render.err.empty()) << render.err;
    picture = readPicture(dir / "render.png");
    ASSERT_EQ(picture.channels, 4);
    EXPECT_EQ(picture.width, 6);
    // Paper covers everything: opaque, its colour where Star does not reach.
    EXPECT_EQ(picture.at(0, 0, 0), 10);
    // Only the corner is looked at, since Star begins at column 2 and row 1.
    EXPECT_EQ(picture.at(0, 0, 3), 255);
    // The rule that the name must end in .png holds for render as it does for decode.
    EXPECT_EQ(runTool({"render", "layers.psd", "render.jpg"}, dir.path().string()).status, 1);

    const ToolRun extract = runTool({"extract", "placeholder.psd", "x"}, dir.path().string());
    EXPECT_EQ(extract.status, 0) << extract.err;
    // Both are written: the render for use, and the merged image because the file does store one.
    EXPECT_TRUE(fs::exists(dir / "x/render.png"));
    EXPECT_TRUE(fs::exists(dir / "x/merged.png"));
    EXPECT_NE(slurp(dir / "x/manifest.json").find("\"render\": \"render.png\""), std::string::npos);
    EXPECT_NE(slurp(dir / "x/index.html").find("src=\"render.png\""), std::string::npos);
    ASSERT_EQ(runTool({"extract", "layers.psd", "y"}, dir.path().string()).status, 0);
    // A file with a real merged image gets no render beside it.
    EXPECT_FALSE(fs::exists(dir / "y/render.png"));

    // A file that ends after its layers stores no merged image at all.
    psd.omitImageData = true;
    // The same layers, and nothing after them: here there is no merged image to write, not even a
    // placeholder.
    fixture::writeFile(dir / "no-merged.psd", psd.build());
    const ToolRun none = runTool({"extract", "no-merged.psd", "z"}, dir.path().string());
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(fs::exists(dir / "z/render.png"));
    EXPECT_FALSE(fs::exists(dir / "z/merged.png"));
    // The manifest keeps the key and says null, so a reader need not guess whether a file was
    // forgotten.
    EXPECT_NE(slurp(dir / "z/manifest.json").find("\"merged\": null"), std::string::npos);
    const ToolRun decodeNone = runTool({"decode", "no-merged.psd", "none.png"}, dir.path().string());
    EXPECT_EQ(decodeNone.status, 0) << decodeNone.err;
    // Other words than for the placeholder, as the reason is another one.
    EXPECT_NE(decodeNone.err.find("the file holds no merged image; rendering it from its layers"), std::string::npos)
        << decodeNone.err;
}

// One layer whose data cannot be read (an unknown compression word, then
// damaged PackBits counts): the others are written, the layer is reported
// with its index, name and reason, listed with its error, shown as a
// placeholder, and the exit status is 1.
TEST(CliExtract, AnUnreadableLayerLeavesTheOthers)
{
    WorkDir dir;
    fixture::Bytes bytes = layeredRgb();
    fixture::Psd psd = fixture::Psd::rgb(6, 4);
    psd.compression = 1;
    psd.flatPlanes(50);
    psd.layers.push_back(fixture::Layer::at(0, 0, 4, 6).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3).named("Below"));
    fixture::Layer broken = fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 4).flatChannel(1, 5).flatChannel(2, 6).named("Broken");
    broken.channels[1].compression = 9;  // written raw, with a word no reader knows
    psd.layers.push_back(broken);
    // Its red channel is run-length coded, and below it gets two row counts of 0x0040, 64 bytes
    // each, with only two bytes of data behind them.
    fixture::Layer damaged = fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 7, 1).flatChannel(1, 8).flatChannel(2, 9).named("Damaged");
    // Byte counts that add up to more than the stored data.
    damaged.channels[0].encodedOverride = fixture::Bytes{0x00, 0x40, 0x00, 0x40, 0x01, 0x07};
    psd.layers.push_back(damaged);
    // A sound layer after the two bad ones: it can only be read if the tool finds its data by the
    // recorded lengths and goes on.
    psd.layers.push_back(fixture::Layer::at(1, 1, 3, 3).flatChannel(0, 10).flatChannel(1, 11).flatChannel(2, 12).named("Above"));
    fixture::writeFile(dir / "broken.psd", psd.build());

    const ToolRun run = runTool({"extract", "-j", "2", "broken.psd", "out"}, dir.path().string());
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = run.errLines();
    // Two lines in the order of the layers, although two workers read them at once.
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0].rfind("broken.psd: error: layer 1 \"Broken\": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("(FLT_ERR_COMPRESSION)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("broken.psd: error: layer 2 \"Damaged\": ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("(FLT_ERR_READ)"), std::string::npos) << lines[1];
    // The files keep the index of their layer. 001 and 002 are missing, and the last layer is not
    // moved down to fill the gap.
    EXPECT_EQ(dir.listing(), (std::set<std::string>{"broken.psd", "out", "out/merged.png", "out/layer-000.png",
                                                     "out/layer-003.png", "out/manifest.json", "out/index.html"}));
    // Its red value of 10 shows that file 003 really holds "Above" and not a neighbour's data.
    EXPECT_EQ(readPicture(dir / "out/layer-003.png").at(0, 0, 0), 10);
    const std::string manifest = slurp(dir / "out/manifest.json");
    EXPECT_NE(manifest.find("{\"index\": 1, \"file\": null, \"name\": \"Broken\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"code\": \"FLT_ERR_COMPRESSION\"}"), std::string::npos) << manifest;
    const std::string page = slurp(dir / "out/index.html");
    EXPECT_NE(page.find("could not be read"), std::string::npos);
    // The page also counts the layers it could not show, besides marking each one.
    EXPECT_NE(page.find("2 of them could not be read"), std::string::npos);
}

TEST(CliInfo, LayerTableDrawsTheTreeAlignedByDisplayWidth)
{
    WorkDir dir;
    fixture::Psd psd = fixture::Psd::rgb(8, 8);
    psd.flatPlanes(0);
    // A 2 x 2 layer with pixels, made with nothing but a name that the tests can look for.
    auto pixel = [](const std::string& name) {
        return fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3).named(name);
    };
    // Records are stored from the bottom up, so the marker that closes a group comes first, then
    // its layers, and the record with the group's name last.
    fixture::Layer end = fixture::Layer::at(0, 0, 0, 0).named("</Layer group>");
    end.additional = fixture::sectionDividerBlock(3);
    psd.layers.push_back(end);
    fixture::Layer wide = pixel("wide");
    wide.additional = fixture::unicodeNameBlock(u"\u56fe\u5c42\u4e00");  // three wide characters
    // This flag hides the layer; the table must say "no" for it and the JSON "visible": false.
    wide.flags = 0x02;
    psd.layers.push_back(wide);
    fixture::Layer accented = pixel("accented");
    accented.additional = fixture::unicodeNameBlock(u"e\u0301te\u0301");  // combining accents
    psd.layers.push_back(accented);
    fixture::Layer group = fixture::Layer::at(0, 0, 0, 0).named("Folder");
    group.additional = fixture::sectionDividerBlock(1, "pass");
    psd.layers.push_back(group);
    psd.layers.push_back(pixel("plain"));
    fixture::writeFile(dir / "tree.psd", psd.build());

    const ToolRun run = runTool({"info", "--layers", "tree.psd"}, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> rows;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // Picks the heading and the rows that begin with a space and have a digit in the seventh
        // column, where the index ends. The check of the length keeps line[6] within the line.
        if (line.rfind("  index", 0) == 0 || (line.size() > 7 && line[0] == ' ' && std::isdigit(static_cast<unsigned char>(line[6]))))
            rows.push_back(line);
    }
    // Heading, then top first: plain, Folder, its two layers indented; no
    // row for the marker that closes the group.
    ASSERT_EQ(rows.size(), 5u) << run.out;
    EXPECT_NE(rows[1].find("plain"), std::string::npos);
    EXPECT_NE(rows[2].find("Folder "), std::string::npos);
    EXPECT_NE(rows[2].find("group"), std::string::npos);
    // Takes the name either with composed letters or with the combining accents it was stored
    // with. When the first form is found the value is 0, which also differs from npos.
    EXPECT_NE(rows[3].find("  \u00e9t\u00e9") == std::string::npos ? rows[3].find("  e\u0301te\u0301") : 0,
              std::string::npos)
        << rows[3];
    // Two spaces before the name show it as a child of Folder.
    EXPECT_NE(rows[4].find("  \u56fe\u5c42\u4e00"), std::string::npos) << rows[4];
    EXPECT_NE(rows[4].find(" no "), std::string::npos) << "hidden: " << rows[4];
    // The column after the names starts at one display column in every row.
    auto kindColumn = [](const std::string& row) {
        // The heading has " kind " and the rows have " pixel " or " group " in that column. What
        // is not found gives npos, the largest value, so the minimum is the one that is there.
        size_t at = row.find(" kind ");
        for (const char* kind : {" pixel ", " group "})
            at = std::min(at, row.find(kind));
        size_t columns = 0;
        for (size_t i = 0; i < at;) {
            const auto c = static_cast<unsigned char>(row[i]);
            // The first byte of a UTF-8 character tells its length: below 0x80 one byte, below
            // 0xE0 two, below 0xF0 three, otherwise four.
            const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            const std::string character = row.substr(i, length);
            // Each of the three Chinese characters takes two columns and a combining accent takes
            // none. The Chinese name is thus 9 bytes long but 6 columns wide, so padding by bytes
            // or by characters would shift its row.
            columns += character == "\u56fe" || character == "\u5c42" || character == "\u4e00" ? 2
                       : character == "\u0301"                                                ? 0
                                                                                              : 1;
            i += length;
        }
        return columns;
    };
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(kindColumn(rows[i]), kindColumn(rows[0])) << rows[i] << "\n" << rows[0];

    const ToolRun json = runTool({"info", "--json", "--layers", "tree.psd"}, dir.path().string());
    // The records are numbered from the bottom: marker 0, the wide layer 1, the accented one 2 and
    // Folder 3. That is why the layers inside have "parent": 3. Unlike the table, the JSON also
    // lists the marker, as "group-end".
    for (const char* text : {"\"name\": \"\u56fe\u5c42\u4e00\", \"kind\": \"pixel\", \"visible\": false",
                             "\"kind\": \"group-end\"", "\"name\": \"Folder\", \"kind\": \"group\"", "\"parent\": 3",
                             "\"blend\": \"pass\""})
        EXPECT_NE(json.out.find(text), std::string::npos) << text << "\n" << json.out;
}

// Listing every record costs time in proportion to the records and reads
// no pixel: 32,767 empty records list within a small memory, and a file
// whose every layer's data is damaged lists as well as a sound one.
TEST(CliInfo, EveryLayerIsListedFromTheStructureAlone)
{
    WorkDir dir;
    fixture::writeFile(dir / "records.psd", fixture::hostile::emptyLayerRecords(32767));
    const ToolRun run = runTool({"info", "--json", "--layers", "records.psd"}, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.err;
    size_t listed = 0;
    // Counts the entries by the text each one starts with, moving on by one character so that the
    // same entry is not found again.
    for (size_t at = run.out.find("{\"index\": "); at != std::string::npos; at = run.out.find("{\"index\": ", at + 1))
        ++listed;
    EXPECT_EQ(listed, 32767u);
    EXPECT_NE(run.out.find("{\"index\": 32766, "), std::string::npos);
    // The memory is bounded for the JSON and, below, for the table, since the two are laid out
    // differently.
    EXPECT_LT(run.peakKilobytes, peakBoundKilobytes(64)) << "peak memory";
    const ToolRun table = runTool({"info", "--layers", "records.psd"}, dir.path().string());
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_LT(table.peakKilobytes, peakBoundKilobytes(64)) << "peak memory";

    fixture::Psd psd = fixture::Psd::rgb(4, 4);
    psd.flatPlanes(3);
    for (int i = 0; i < 50; ++i) {
        fixture::Layer layer = fixture::Layer::at(0, 0, 4, 4).flatChannel(0, 1, 1).flatChannel(1, 2, 1).flatChannel(2, 3, 1);
        // For each of the four rows a count of 0xFFFF, 65535 bytes, with only eight bytes of data
        // after them.
        for (fixture::Channel& channel : layer.channels)
            channel.encodedOverride = fixture::Bytes(8 + 2 * 4, 0xFF);  // counts far past the data
        psd.layers.push_back(layer.named("L" + std::to_string(i)));
    }
    fixture::writeFile(dir / "damaged.psd", psd.build());
    const ToolRun damaged = runTool({"info", "--layers", "damaged.psd"}, dir.path().string());
    EXPECT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_NE(damaged.out.find("L49"), std::string::npos);
    // Proves that the damage is real: reading the pixels of one of these layers fails, while
    // listing them did not touch them.
    EXPECT_EQ(runTool({"decode", "damaged.psd", "l.png", "--layer", "7"}, dir.path().string()).status, 1);
}

// ------------------------------------------------------------ edit

// Files in a folder, for what a failed run leaves behind.
std::vector<std::string> folderNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A folder is read in no particular order, so the names are sorted to be compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CliEdit, AFileSavedOntoItselfChangesOnlyWhatWasAsked)
{
    WorkDir dir;
    const fs::path file = dir / "poster.psd";
    fs::copy_file(std::string(PSDFILTER_SOURCE_DIR) + "/samples/poster.psd", file);
    // The bytes from before any run, the measure for the edit that changes nothing.
    const std::string before = slurp(file);
    // No operation: the same bytes.
    ASSERT_EQ(runTool({"edit", file.string(), file.string()}).status, 0);
    // Input and output are the same path, so the tool must have read what it needs before it
    // replaces the file.
    EXPECT_EQ(slurp(file), before);
    ASSERT_EQ(runTool({"edit", file.string(), file.string(), "--rename", "Sun", "Soleil \xE2\x9C\x93", "--hide", "2"})
                  .status,
              0);
    const ToolRun info = runTool({"info", "--json", "--layers", file.string()});
    ASSERT_EQ(info.status, 0);
    // The new name goes beyond ASCII: the three bytes at its end are one character in UTF-8, and
    // they must come back unchanged.
    EXPECT_NE(info.out.find("\"name\": \"Soleil \xE2\x9C\x93\""), std::string::npos) << info.out;
    // Nothing but the file itself, so the copy that the edit was written to is gone.
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"poster.psd"});
}

TEST(CliEdit, AFailedEditLeavesTheOldFileAsItWas)
{
    WorkDir dir;
    const fs::path file = dir / "poster.psd";
    fs::copy_file(std::string(PSDFILTER_SOURCE_DIR) + "/samples/poster.psd", file);
    const std::string before = slurp(file);
    struct Case {
        const char* what;
        std::vector<std::string> operation;
        // A command for the shell that starts the tool, or empty to run it directly.
        std::string shellPrefix;
        const char* words;
    };
    // The failures come at different stages: a value that is not valid, a layer that is not there,
    // and a write that breaks off. The byte 0xC3 announces a second byte that does not follow, so
    // it is no complete UTF-8 character.
    const Case cases[] = {
        {"unknown blend mode", {"--blend", "Sun", "abcd"}, "", "PSDFILTER_ERR_VALUE"},
        {"name with invalid UTF-8", {"--rename", "Sun", "\xC3"}, "", "PSDFILTER_ERR_VALUE"},
        {"no such layer", {"--hide", "Moon"}, "", "no layer named 'Moon'"},
        // The file-size limit stands in for a full disk.
        {"full disk", {"--rename", "Sun", "S"}, "ulimit -f 8", "PSDFILTER_ERR_WRITE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"edit", file.string(), file.string()};
        args.insert(args.end(), c.operation.begin(), c.operation.end());
        // The prefix needs a shell, because a limit on file size is set in a process and inherited
        // by what it starts.
        const ToolRun run = c.shellPrefix.empty() ? runTool(args) : runToolInShell(c.shellPrefix, args, dir.path().string());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
        // The whole file is compared. A write straight into it would have left it cut short in the
        // last case.
        EXPECT_EQ(slurp(file), before);
        EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"poster.psd"});
    }
}

// ------------------------------------------------------------ the README

// Every command of the README's section on the tool, run as written from a
// copy of the repository's root (the samples, and the tool where the build
// puts it): each succeeds.
TEST(CliReadme, EveryExampleRunsAsWritten)
{
    const std::string readme = slurp(std::string(PSDFILTER_SOURCE_DIR) + "/README.md");
    const size_t start = readme.find("## The `psdfilter` tool");
    // The search starts one character on, so as not to find the same heading again. Deeper
    // headings, with three signs, do not match "\n## ".
    const size_t end = readme.find("\n## ", start + 1);
    ASSERT_NE(start, std::string::npos);
    // If this is the last section, end is npos; the difference is then still larger than the rest
    // of the text, and substr takes all of it.
    const std::string section = readme.substr(start, end - start);
    std::vector<std::string> commands;
    for (size_t at = section.find("```sh\n"); at != std::string::npos; at = section.find("```sh\n", at)) {
        // Past the 6 characters of the opening fence, to the first command of the block.
        at += 6;
        const size_t close = section.find("```", at);
        std::istringstream block(section.substr(at, close - at));
        std::string command;
        for (std::string line; std::getline(block, line);) {
            // A line that ends with a backslash goes on in the next one. The backslash is dropped
            // and the pieces are joined, so a command spread over lines is run and counted as one.
            if (!line.empty() && line.back() == '\\') {
                command += line.substr(0, line.size() - 1);
                continue;
            }
            command += line;
            if (command.find_first_not_of(' ') != std::string::npos)
                commands.push_back(command);
            command.clear();
        }
        at = close + 3;
    }
    // A changed heading or fence would leave the list short or empty, and the loop below would
    // pass without having run anything.
    ASSERT_GE(commands.size(), 15u);
    WorkDir root;
    // A copy, so that examples which write beside the samples do not change the source tree.
    fs::copy(std::string(PSDFILTER_SOURCE_DIR) + "/samples", root / "samples", fs::copy_options::recursive);
    fs::create_directories(root / "build/cli");
    // The examples call the tool as build/cli/psdfilter; the link puts the binary under test at
    // that path.
    fs::create_symlink(PSDFILTER_CLI, root / "build/cli/psdfilter");
    // GNU parallel comes with the full set of dependencies only.
    const bool parallelThere = runToolInShell("command -v parallel >/dev/null; exit $?", {}, root.path().string()).status == 0;
    // All run in the same folder, in the order of the README, so a command can use what an earlier
    // one has made.
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        EXPECT_NE(command.find("build/cli/psdfilter"), std::string::npos);
        // Only the examples that pipe into parallel are left out, and each is named in the log so
        // that the gap can be seen.
        if (!parallelThere && command.find("| parallel ") != std::string::npos) {
            std::printf("not run, GNU parallel is not installed: %s\n", command.c_str());
            continue;
        }
        // The status is that of the example's last command. Its standard output is dropped, while
        // errors stay in run.err for the message.
        const ToolRun run = runToolInShell("cd '" + root.path().string() + "' && " + command + " >/dev/null; exit $?",
                                           {}, root.path().string());
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

// ------------------------------------------------------------ peers

// cli_peers.py's `check`; `corpus` may be empty ("" is passed when
// `fixtures` follow), the fixtures are further files it checks.
void runPeers(const std::string& check, const std::string& corpus = "", const std::vector<std::string>& fixtures = {})
{
    WorkDir dir;
    std::string command = "/usr/bin/python3 '" + std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/cli_peers.py' '" +
                          PSDFILTER_CLI + "' '" + dir.path().string() + "' " + check;
    if (!corpus.empty() || !fixtures.empty())
        command += " '" + corpus + "'";
    for (const std::string& fixture : fixtures)
        command += " '" + fixture + "'";
    // The script's errors go into the same pipe, so a failure shows its traceback in the test's
    // message.
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Read to the end before pclose: a script that fills the pipe while nobody reads would wait
    // for ever, and so would the test.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    // -1 stands for a script ended by a signal; it can equal neither 0 nor 77, so it is reported
    // as a failure.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The status by which the script says that it could not check here. The skip returns from this
    // helper only, so callers have it as their last step.
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(code, 0) << output;
}

// PNGs of several bands, read by independent decoders.
TEST(CliPeers, BandedPngsReadTheSameInImageMagickAndPillow)
{
    if (!fixture::executable(fixture::kPeerConvert) || !fixture::executable(fixture::kPeerPython))
        GTEST_SKIP() << "ImageMagick or /usr/bin/python3 is not installed";
    WorkDir dir;
    // Only the RGB case: its samples fit a byte each and are interleaved like the raw output of
    // both programs, so the comparison is one of plain strings.
    const BandedCase c = bandedCases().front();
    fixture::writeFile(dir / "in.psd", c.psd.build());
    std::string expected;
    for (int v : c.expected)
        expected.push_back(static_cast<char>(v));
    for (const char* compression : {"fast", "default", "small"}) {
        SCOPED_TRACE(compression);
        const std::string out = dir / (std::string(compression) + ".png");
        ASSERT_EQ(runTool({"-j", "4", "decode", "--compression", compression, dir / "in.psd", out}).status, 0);
        int status = -1;
        // "rgb:-" makes ImageMagick write bare interleaved bytes to standard output, without any
        // header.
        EXPECT_TRUE(fixture::runProgram({fixture::kPeerConvert, out, "-depth", "8", "rgb:-"}, &status) == expected);
        EXPECT_EQ(status, 0);
        const std::string pillow = fixture::runProgram(
            {fixture::kPeerPython, "-c",
             "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
             "sys.stdout.buffer.write(im.convert('RGB').tobytes())",
             out},
            &status);
        EXPECT_EQ(status, 0);
        // Both programs are held to the computed values, not to each other.
        EXPECT_TRUE(pillow == expected);
    }
}

TEST(CliPeers, DecodeEqualsPsdToolsAndImageMagickOnCorpus)
{
    PSD_REQUIRE_CORPUS(corpus);
    runPeers("decode-corpus", corpus);
}

TEST(CliPeers, EncodedFileOpensInPeersWithSamePixelsAndLayers)
{
    runPeers("encode");
}

// Files whose layers have the names and fields the tool shows in ways that
// differ: a Unicode name (Chinese, beyond 31 characters, an emoji outside
// the Basic Multilingual Plane) beside a legacy name, groups, hidden and
// clipped layers, fill opacity.
std::vector<std::string> layerFieldFixtures(const WorkDir& dir)
{
    fixture::Psd psd = fixture::Psd::rgb(8, 8);
    psd.flatPlanes(10);
    fixture::Layer end = fixture::Layer::at(0, 0, 0, 0).named("</Layer group>");
    end.additional = fixture::sectionDividerBlock(3);
    psd.layers.push_back(end);
    // The legacy name has question marks where the characters could not be kept. A tool that shows
    // it in place of the Unicode name is found out at once.
    fixture::Layer chinese = fixture::Layer::at(1, 1, 3, 4).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3).named("??????psd ??????");
    chinese.additional = fixture::unicodeNameBlock(u"中文图层 psd 名称测试");
    chinese.flags = 0x02;
    psd.layers.push_back(chinese);
    fixture::Layer longName = fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 5).flatChannel(1, 6).flatChannel(2, 7).named("A name longer than thirty-one ch");
    longName.additional = fixture::unicodeNameBlock(u"A name longer than thirty-one characters, 🎨 included");
    // Extra blocks are simply put one after another, so this layer carries both its Unicode name
    // and a fill opacity, which is separate from the opacity of 200 set below.
    const fixture::Bytes fill = fixture::fillOpacityBlock(128);
    longName.additional.insert(longName.additional.end(), fill.begin(), fill.end());
    longName.clipping = 1;
    longName.opacity = 200;
    psd.layers.push_back(longName);
    // The legacy name has a byte that is no valid UTF-8 by itself, beside a Unicode name with the
    // proper letter. The group also has a blend mode other than "pass".
    fixture::Layer group = fixture::Layer::at(0, 0, 0, 0).named("Gruppe \x8a");
    group.additional = fixture::sectionDividerBlock(1, "mul ");
    const fixture::Bytes groupName = fixture::unicodeNameBlock(u"Gruppe \u00e4");
    group.additional.insert(group.additional.end(), groupName.begin(), groupName.end());
    psd.layers.push_back(group);
    const std::string path = dir / "names.psd";
    fixture::writeFile(path, psd.build());
    // The file lives in the caller's folder, so the path is good only as long as that WorkDir is.
    return {path};
}

TEST(CliPeers, LayerNamesAndFieldsEqualPsdTools)
{
    WorkDir dir;
    // The corpus is optional. Without it an empty string keeps its place among the script's
    // arguments, and the files made here are still checked.
    auto found = fixture::corpusDirectory();
    runPeers("names", found ? *found : std::string(), layerFieldFixtures(dir));
}

TEST(CliPeers, JsonHoldsToTheDocumentedSchema)
{
    WorkDir dir;
    std::vector<std::string> fixtures = layerFieldFixtures(dir);
    fixture::writeFile(dir / "layers.psd", layeredRgb());
    // A file that fails is included, so the entries the tool writes for errors are held to the
    // schema as well.
    fixture::writeFile(dir / "broken.psd", {'8', 'B', 'P', 'S', 0, 1});
    fixtures.push_back(dir / "layers.psd");
    fixtures.push_back(dir / "broken.psd");
    auto found = fixture::corpusDirectory();
    runPeers("json-schema", found ? *found : std::string(), fixtures);
}

TEST(CliPeers, ExtractedLayersEqualPsdToolsLayers)
{
    auto found = fixture::corpusDirectory();
    // No fixtures follow here, so without a corpus the script is called with the name of the check
    // alone.
    runPeers("extract", found ? *found : std::string());
}

// A 40 x 30 RGB file whose merged image is what its visible layers draw:
// a gray background (layer 0), a hidden magenta layer over everything
// (layer 1), and a group (its closing marker 2, its record 4) holding a
// green layer (3) at 10,5 - 30,20.
fixture::Bytes pageFixture()
{
    fixture::Psd psd = fixture::Psd::rgb(40, 30);
    psd.compression = 1;
    psd.planes.assign(3, fixture::Bytes(40 * 30, 128));
    // Rows 5 to 19 and columns 10 to 29, the same rectangle as Layer::at(5, 10, 20, 30) further
    // down. The two must be changed together, or the merged image is no longer what the layers
    // draw.
    for (int y = 5; y < 20; ++y)
        for (int x = 10; x < 30; ++x) {
            psd.planes[0][static_cast<size_t>(y * 40 + x)] = 0;
            psd.planes[1][static_cast<size_t>(y * 40 + x)] = 200;
            psd.planes[2][static_cast<size_t>(y * 40 + x)] = 0;
        }
    psd.layers.push_back(fixture::Layer::at(0, 0, 30, 40)
                             .flatChannel(-1, 255, 1)
                             .flatChannel(0, 128, 1)
                             .flatChannel(1, 128, 1)
                             .flatChannel(2, 128, 1)
                             .named("Background"));
    // Covers the whole canvas in a colour that occurs nowhere else, so a page that shows it by
    // mistake differs from the merged image in each pixel.
    fixture::Layer hidden = fixture::Layer::at(0, 0, 30, 40)
                                .flatChannel(-1, 255, 1)
                                .flatChannel(0, 255, 1)
                                .flatChannel(1, 0, 1)
                                .flatChannel(2, 255, 1)
                                .named("Hidden magenta");
    hidden.flags = 0x02;
    psd.layers.push_back(hidden);
    fixture::Layer end = fixture::Layer::at(0, 0, 0, 0).named("</Layer group>");
    // Closes the group from below; the record named "Group", pushed last, opens it. Green, pushed
    // between the two, is therefore inside.
    end.additional = fixture::sectionDividerBlock(3);
    psd.layers.push_back(end);
    psd.layers.push_back(fixture::Layer::at(5, 10, 20, 30)
                             .flatChannel(-1, 255, 1)
                             .flatChannel(0, 0, 1)
                             .flatChannel(1, 200, 1)
                             .flatChannel(2, 0, 1)
                             .named("Green"));
    fixture::Layer group = fixture::Layer::at(0, 0, 0, 0).named("Group");
    // "pass" is pass-through: the group's layers blend with what lies below as if there were no
    // group.
    group.additional = fixture::sectionDividerBlock(1, "pass");
    psd.layers.push_back(group);
    return psd.build();
}

TEST(CliPeers, IndexPageShowsTheLayersInChromium)
{
    WorkDir dir;
    fixture::writeFile(dir / "page.psd", pageFixture());
    // The page's file takes the place in which the other checks pass the corpus, as the script's
    // one further argument.
    runPeers("html", dir / "page.psd");
}

}  // namespace

#endif  // PSDFILTER_CLI
