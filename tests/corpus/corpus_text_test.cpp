// Every text layer of the sample files: the content, each style run's font
// and the whole text engine data tree equal what psd-tools reads of the
// same layer (tests/peers/psd_tools_text.py: layer.text, the engine data).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/engine_data.h"
#include "psd/text_layer.h"
#include "tests/support/result_print.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"

namespace {

// One text layer as the script reports it: the decoded content, one font name for each style run
// in run order, and the engine tree as lines in the form dump() writes.
struct PeerText {
    std::string text;
    std::vector<std::string> fonts;
    std::vector<std::string> engine;
};
using PeerFile = std::map<size_t, PeerText>;  // by record index

// Content and font names arrive as hex, so a space or line break inside them cannot split the
// script's lines.
std::string unhex(const std::string& hex)
{
    const std::vector<uint8_t> bytes = fixture::fromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// Writes text as the script does, high half of each byte first; "-" stands for empty text, so that
// a value is present on the line.
std::string hexOf(std::string_view bytes)
{
    if (bytes.empty())
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Collects the layers of each file from one run of the script. The state lies in two pointers: a
// file line chooses the file, a layer line the layer within it, and the lines after that fill it.
// Files the script could not read keep an empty slot, as do all files when it fails as a whole.
std::vector<std::optional<PeerFile>> peerText(const std::vector<std::string>& paths)
{
    std::vector<std::string> argv = {fixture::kPeerPython,
                                     std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_text.py"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    int status = -1;
    const std::string output = fixture::runProgram(argv, &status);
    std::vector<std::optional<PeerFile>> files(paths.size());
    if (status != 0)
        return files;
    std::istringstream lines(output);
    std::string line;
    PeerFile* file = nullptr;
    // Points into a std::map, whose entries stay in place when others are added.
    PeerText* layer = nullptr;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, value;
        words >> word;
        if (word == "file") {
            size_t n = 0;
            words >> n >> value;
            file = n < files.size() && value == "ok" ? &files[n].emplace() : nullptr;
            // Without this, lines that follow a failed file would be added to the last layer of
            // the file before it.
            layer = nullptr;
        } else if (file && word == "layer") {
            size_t index = 0;
            words >> index;
            // The entry is made even if no further line follows, so the record still counts as a
            // text layer for the peer.
            layer = &(*file)[index];
        } else if (layer && word == "text") {
            words >> value;
            layer->text = unhex(value);
        } else if (layer && word == "font") {
            words >> value;
            layer->fonts.push_back(unhex(value));
        } else if (layer && word == "engine") {
            // An engine line has spaces of its own, so the rest of it is kept whole, not read as
            // one word.
            layer->engine.push_back(line.substr(7));
        }
    }
    return files;
}

// The tree in the peer script's form.
void dump(const psd::EngineValue& v, const std::string& path, std::vector<std::string>* out)
{
    std::string line = path + " ";
    switch (v.type()) {
    case psd::EngineType::Dictionary:
        line += "dict " + std::to_string(v.size());
        break;
    case psd::EngineType::Array:
        line += "list " + std::to_string(v.size());
        break;
    case psd::EngineType::String:
        line += "string " + hexOf(v.text());
        break;
    case psd::EngineType::Name:
        line += "name " + hexOf(v.text());
        break;
    case psd::EngineType::Boolean:
        line += std::string("bool ") + (v.boolean() ? "1" : "0");
        break;
    case psd::EngineType::Number: {
        const double x = v.number();
        // The written form matters: 1 and 1.0 are equal as numbers but must give different lines.
        if (v.written() == psd::EngineNumber::Integer) {
            line += "int " + std::to_string(v.integer());
        } else {
            // Other numbers are compared bit by bit, not through decimal text. The bytes go out
            // highest first whatever the machine's order: 1.0 has the bits 0x3FF0000000000000 and
            // gives "3ff0000000000000".
            uint64_t bits = 0;
            std::memcpy(&bits, &x, 8);
            std::string big(8, '\0');
            for (int i = 0; i < 8; ++i)
                big[size_t(i)] = static_cast<char>(bits >> (56 - 8 * i));
            line += "float " + hexOf(big);
        }
        break;
    }
    }
    // A container's line comes before those of its items, so the lines run depth first in stored
    // order.
    out->push_back(line);
    uint32_t i = 0;
    for (psd::EngineValue item : v) {
        // Dictionary items are named by key, array items by position from 0; the counter moves
        // only for arrays.
        const std::string step = v.is(psd::EngineType::Dictionary) ? std::string(item.key()) : std::to_string(i++);
        // The root's own "." is left out of the paths below it: item 0 of the root's array "A" is
        // "A/0", not "./A/0".
        dump(item, path == "." ? step : path + "/" + step, out);
    }
}

// Paragraph ends and line breaks as the content gives them.
std::string asContent(std::string text)
{
    // The loop changes the by-value parameter, so the peer's stored text stays as it was.
    for (char& c : text)
        if (c == '\r' || c == '\x03')
            c = '\n';
    return text;
}

TEST(CorpusText, EveryTextLayerReadsAsPsdToolsReadsIt)
{
    PSD_REQUIRE_CORPUS(dir);
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for " << fixture::kPeerPython;
    std::vector<std::string> paths;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir))
        if (row.at("path").find("crash-") == std::string::npos)
            paths.push_back(dir + "/" + row.at("path"));
    const std::vector<std::optional<PeerFile>> peer = peerText(paths);
    int compared = 0;
    for (size_t f = 0; f < paths.size(); ++f) {
        SCOPED_TRACE(paths[f]);
        int fd = -1;
        uint64_t size = 0;
        ASSERT_EQ(psd::DescriptorSource::openPath(paths[f].c_str(), &fd, &size), psd::Result::Ok);
        psd::DescriptorSource source(fd, size, true);
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        {
            psd::Document document;
            // The comparison needs both readers, so a file that either of them refuses is passed
            // over.
            if (psd::parseDocument(source, psd::ParseOptions{}, &document) != psd::Result::Ok || !peer[f])
                continue;
            for (size_t i = 0; i < document.layers.size(); ++i) {
                const psd::TaggedBlock* block = document.findTag(document.layers[i], {'T', 'y', 'S', 'h'});
                const auto expected = peer[f]->find(i);
                // The readers must agree on which records are text layers. A record that only one
                // of them reports fails here and is then left, as there is nothing to compare it
                // with.
                EXPECT_EQ(block != nullptr, expected != peer[f]->end()) << "record " << i;
                if (!block || expected == peer[f]->end())
                    continue;
                SCOPED_TRACE("record " + std::to_string(i));
                psd::TextLayer text;
                ASSERT_EQ(psd::readTextLayer(source, *block, &text), psd::Result::Ok);
                // Only the peer's text is converted; the library's content must already have plain
                // line feeds.
                EXPECT_EQ(text.view(text.content), asContent(expected->second.text));
                std::vector<std::string> fonts;
                for (const psd::TextStyleRun& run : text.runs)
                    fonts.emplace_back(text.view(run.font));
                EXPECT_EQ(fonts, expected->second.fonts);

                // The engine data are located and parsed here on their own, so the whole tree is
                // compared and not just the parts that end up in the text layer.
                psd::Region region;
                ASSERT_EQ(psd::locateEngineData(source, *block, &region), psd::Result::Ok);
                std::vector<uint8_t> bytes(region.length);
                ASSERT_EQ(source.read(region.offset, bytes), psd::Result::Ok);
                psd::EngineData engine;
                ASSERT_EQ(psd::parseEngineData(bytes, &engine), psd::Result::Ok);
                std::vector<std::string> lines;
                dump(engine.root(), ".", &lines);
                EXPECT_EQ(lines, expected->second.engine);
                ++compared;
            }
        }
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
    // Guards against a run in which every file or layer was passed over and nothing was compared.
    EXPECT_GT(compared, 0);
}

}  // namespace
