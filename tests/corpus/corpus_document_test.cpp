// Every sample file parsed by parseDocument: the structure equals what
// psd-tools reads of it (layer count, rectangles, names with Unicode names,
// blend keys, opacity, clipping, visibility, kinds, parent groups, channel
// ids and lengths); the deliberately broken files fail cleanly; nothing
// stays live after any parse.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

// One layer line of the peer's output. Numbers are int32_t so that stream extraction reads them as
// numbers and not as single characters; blend and name hold the bytes after hex decoding.
struct PeerRecord {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    int32_t opacity = 0, clipping = 0, visible = 0;
    std::string blend, kind, name, channels;
    int32_t parent = -1;
};

// Expects "layers N" and then one line a layer. A failed run, another first line, an unreadable
// layer line or a wrong number of lines all give false; records may then be partly filled and must
// not be used.
bool peerStructure(const std::string& path, std::vector<PeerRecord>* records)
{
    const std::string script = std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_structure.py";
    int status = -1;
    const std::string output = fixture::runProgram({fixture::kPeerPython, script, path}, &status);
    if (status != 0)
        return false;
    std::istringstream lines(output);
    std::string word;
    size_t count = 0;
    if (!(lines >> word >> count) || word != "layers")
        return false;
    std::string line;
    // Takes the rest of the "layers" line. Otherwise the loop would first get an empty line, fail
    // to read its fields and return false.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // Fields are split at white space, which is why blend key and name travel as hex: a key
        // such as "mul " ends in a space. The index is read only to step over it.
        std::istringstream fields(line);
        PeerRecord r;
        int index = 0;
        std::string blend, name;
        if (!(fields >> index >> r.top >> r.left >> r.bottom >> r.right >> r.opacity >> r.clipping >> r.visible >>
              blend >> r.kind >> r.parent >> name >> r.channels))
            return false;
        const std::vector<uint8_t> blendBytes = fixture::fromHex(blend);
        r.blend.assign(blendBytes.begin(), blendBytes.end());
        const std::vector<uint8_t> nameBytes = fixture::fromHex(name);
        r.name.assign(nameBytes.begin(), nameBytes.end());
        records->push_back(std::move(r));
    }
    // The announced count catches output that was cut off between two lines.
    return records->size() == count;
}

// Several peer kinds fold into one of ours: an artboard is a group start, and the three fill kinds
// are one Fill. Every name not listed, including one unknown here, becomes Adjustment.
psd::LayerKind kindFromPeer(const std::string& kind)
{
    if (kind == "group" || kind == "artboard")
        return psd::LayerKind::GroupStart;
    if (kind == "divider")
        return psd::LayerKind::GroupEnd;
    if (kind == "pixel")
        return psd::LayerKind::Pixel;
    if (kind == "type")
        return psd::LayerKind::Text;
    if (kind == "smartobject")
        return psd::LayerKind::SmartObject;
    if (kind == "shape")
        return psd::LayerKind::Shape;
    if (kind == "solidcolorfill" || kind == "patternfill" || kind == "gradientfill")
        return psd::LayerKind::Fill;
    return psd::LayerKind::Adjustment;
}

// Gives "id:length" pairs in stored order, such as "0:120,1:118", so order and number of channels
// are compared too. "-" stands for no channels, because the peer's line needs a word in that place
// to be read.
std::string channelText(const psd::Document& document, const psd::LayerRecord& record)
{
    std::string text;
    for (const psd::ChannelEntry& channel : document.channelsOf(record)) {
        if (!text.empty())
            text += ',';
        text += std::to_string(channel.id) + ":" + std::to_string(channel.data.length);
    }
    return text.empty() ? "-" : text;
}

// Goes by the path alone, so a damaged sample must carry "crash-" in its path to be held to the
// looser check.
bool isBroken(const std::string& path)
{
    return path.find("crash-") != std::string::npos;
}

TEST(CorpusDocument, EveryFileParsesLikePsdTools)
{
    PSD_REQUIRE_CORPUS(dir);
    const bool peer = fixture::havePsdTools();
    int compared = 0;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir)) {
        const std::string path = dir + "/" + row.at("path");
        SCOPED_TRACE(row.at("path"));
        int fd = -1;
        uint64_t size = 0;
        ASSERT_EQ(psd::DescriptorSource::openPath(path.c_str(), &fd, &size), psd::Result::Ok);
        psd::DescriptorSource source(fd, size, true);
        // Taken after the source is made and compared after the document's scope has closed, so
        // both counts include the source and neither includes the document.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        psd::Result result = psd::Result::Ok;
        {
            psd::Document document;
            result = psd::parseDocument(source, psd::ParseOptions{}, &document);
            if (isBroken(path)) {
                // Broken on purpose: an error, or (where the damage lies in
                // pixel data the structure does not read) a structure
                // inside the file.
                if (result == psd::Result::Ok)
                    EXPECT_LE(document.merged.data.end(), size);
                else
                    EXPECT_NE(result, psd::Result::Ok);
                continue;
            }
            EXPECT_EQ(result, psd::Result::Ok);
            // The failure is already recorded above; the fields of a document that did not parse
            // are not looked at.
            if (result != psd::Result::Ok)
                continue;
            // The catalog holds text, so its numbers are converted before they are compared.
            EXPECT_EQ(document.header.version, std::stoi(row.at("version")));
            EXPECT_EQ(document.header.width, std::stoul(row.at("width")));
            EXPECT_EQ(document.header.height, std::stoul(row.at("height")));
            // Either name in the catalog means that the layers came from a tagged block; any other
            // value must leave the flag false.
            EXPECT_EQ(document.layersFromTaggedBlock, row.at("layer_source") == "Lr16" || row.at("layer_source") == "Lr32");
            if (!peer)
                continue;
            std::vector<PeerRecord> expected;
            // psd-tools refuses a few files (signatures inside blocks it
            // checks and we do not read): nothing to compare with there.
            if (!peerStructure(path, &expected))
                continue;
            EXPECT_EQ(document.layers.size(), expected.size());
            // Both lists are indexed by the same i below, so unequal counts must stop here.
            // Continuing, where an ASSERT would leave the test, lets the remaining files still be
            // checked.
            if (document.layers.size() != expected.size())
                continue;
            for (size_t i = 0; i < expected.size(); ++i) {
                SCOPED_TRACE("record " + std::to_string(i));
                const psd::LayerRecord& record = document.layers[i];
                const PeerRecord& e = expected[i];
                EXPECT_EQ(record.rect.top, e.top);
                EXPECT_EQ(record.rect.left, e.left);
                EXPECT_EQ(record.rect.bottom, e.bottom);
                EXPECT_EQ(record.rect.right, e.right);
                EXPECT_EQ(record.opacity, e.opacity);
                EXPECT_EQ(record.clipping, e.clipping);
                EXPECT_EQ(record.visible() ? 1 : 0, e.visible);
                // The length is given because the key is four characters, not a terminated string.
                EXPECT_EQ(std::string(record.blendKey, 4), e.blend);
                const std::span<const char> name = document.displayName(record);
                EXPECT_EQ(std::string(name.begin(), name.end()), e.name);
                // Compared as integers so that a mismatch prints numbers; the peer's own word is
                // added because several words share one kind.
                EXPECT_EQ(static_cast<int>(record.kind), static_cast<int>(kindFromPeer(e.kind))) << e.kind;
                // psd-tools builds no layer on a divider; ours belongs to the
                // group that closes it.
                if (e.kind == "divider") {
                    // A divider without a parent is accepted; one with a parent must point at a
                    // record that starts a group.
                    if (record.parent >= 0) {
                        EXPECT_EQ(document.layers[size_t(record.parent)].kind, psd::LayerKind::GroupStart);
                    }
                } else {
                    EXPECT_EQ(record.parent, e.parent);
                }
                EXPECT_EQ(channelText(document, record), e.channels);
            }
            // Reached only when the peer read the file and the layer counts agree, so files
            // skipped above do not count.
            ++compared;
        }
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
    // With psd-tools at hand at least one file must have been compared, or the test would pass on
    // skips alone.
    if (peer) {
        EXPECT_GT(compared, 0);
    }
}

}  // namespace
