// Every merged image and every layer channel of the sample files, found by
// the document parser, decoded by the channel codecs and compared, byte for byte as stored, with what
// psd-tools decodes of them (tests/peers/psd_tools_channels.py): raw,
// PackBits with 2- and 4-byte counts, ZIP with prediction at 8, 16 and 32
// bits; 32-bit samples also as 8- and 16-bit values, within 1 of
// psd-tools' conversion. Files psd-tools cannot read must be refused or
// read without harm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/layer_channel.h"
#include "psd/merged_reader.h"
#include "psd/sample_convert.h"
#include "testing/psd_builder.h"
#include "tests/support/corpus.h"
#include "tests/support/peer_process.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

#ifndef PSDFILTER_SOURCE_DIR
#define PSDFILTER_SOURCE_DIR "."
#endif

namespace {

using fixture::Bytes;

struct PeerChannel {
    int record = 0, index = 0, id = 0;
    uint64_t length = 0;
    int compression = 0;
    uint32_t width = 0, height = 0;
    bool decoded = false;
};

struct PeerFile {
    bool read = false;
    bool merged = false;
    int mergedCompression = 0, mergedChannels = 0;
    std::vector<PeerChannel> channels;
};

// A folder in the temporary directory, removed with what it holds.
class ScratchFolder {
public:
    ScratchFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/psdcodec-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::vector<PeerFile> runPeer(const std::string& folder, const std::vector<std::string>& paths)
{
    std::vector<std::string> argv = {fixture::kPeerPython,
                                     std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_channels.py", folder};
    argv.insert(argv.end(), paths.begin(), paths.end());
    int status = -1;
    const std::string output = fixture::runProgram(argv, &status);
    std::vector<PeerFile> files(paths.size());
    if (status != 0)
        return {};
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, last;
        size_t i = 0;
        fields >> kind >> i;
        if (i >= files.size())
            continue;
        PeerFile& f = files[i];
        if (kind == "file") {
            fields >> last;
            f.read = last == "ok";
        } else if (kind == "merged") {
            std::string compression;
            fields >> compression;
            if (compression != "error") {
                f.merged = true;
                f.mergedCompression = std::stoi(compression);
                fields >> f.mergedChannels;
            }
        } else if (kind == "layer") {
            PeerChannel c;
            fields >> c.record >> c.index >> c.id >> c.length >> c.compression >> c.width >> c.height;
            c.decoded = !(fields >> last);  // nothing after the size: decoded
            f.channels.push_back(c);
        }
    }
    return files;
}

// The rectangle a layer's channel covers: the user mask's for id -2, the
// real user mask's for -3, the layer's for the others.
psd::Rect channelRect(const psd::LayerRecord& layer, int16_t id)
{
    if (id == -2 && layer.mask.present)
        return layer.mask.rect;
    if (id == -3 && layer.mask.hasRealMask)
        return layer.mask.realRect;
    return layer.rect;
}

// The most two byte strings differ by, sample by sample (`sampleBytes` each,
// big-endian); -1 when their lengths differ.
int64_t largestDifference(const Bytes& a, const Bytes& b, int sampleBytes)
{
    if (a.size() != b.size())
        return -1;
    int64_t most = 0;
    for (size_t i = 0; i + size_t(sampleBytes) <= a.size(); i += size_t(sampleBytes)) {
        int64_t x = 0, y = 0;
        for (int k = 0; k < sampleBytes; ++k) {
            x = (x << 8) | a[i + size_t(k)];
            y = (y << 8) | b[i + size_t(k)];
        }
        most = std::max(most, std::abs(x - y));
    }
    return most;
}

// 32-bit samples against psd-tools' 8- and 16-bit values of them.
void expectConversionsAgree(const Bytes& samples, const std::string& peerName, const std::string& what)
{
    const size_t count = samples.size() / 4;
    Bytes eight(count), sixteen(2 * count);
    psd::samples32To8(samples.data(), count, eight.data(), 1);
    psd::samples32To16(samples.data(), count, sixteen.data(), 2);
    const int64_t eightOff = largestDifference(eight, fixture::readFile(peerName + "-8.bin"), 1);
    const int64_t sixteenOff = largestDifference(sixteen, fixture::readFile(peerName + "-16.bin"), 2);
    EXPECT_TRUE(eightOff >= 0 && eightOff <= 1) << what << " as 8 bits: off by " << eightOff;
    EXPECT_TRUE(sixteenOff >= 0 && sixteenOff <= 1) << what << " as 16 bits: off by " << sixteenOff;
}

TEST(CorpusCodec, MergedImagesAndLayerChannelsEqualPsdTools)
{
    PSD_REQUIRE_CORPUS(dir);
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools (python3-psd-tools for /usr/bin/python3) not found";
    std::vector<std::string> paths;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir))
        paths.push_back(dir + "/" + row.at("path"));
    ASSERT_FALSE(paths.empty());
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::vector<PeerFile> peer = runPeer(scratch.path(), paths);
    ASSERT_EQ(peer.size(), paths.size()) << "psd-tools' script failed";

    std::map<int, int> peerDecoded, oursDecoded;  // channels by compression
    int mergedCompared = 0;
    const int32_t blocks = krnLiveMemoryBlocks();
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const Bytes bytes = fixture::readFile(paths[i]);
        psd::MemorySource source(bytes.data(), bytes.size());
        psd::Document document;
        const bool parsed = psd::parseDocument(source, psd::ParseOptions{}, &document) == psd::Result::Ok;
        const psd::Header& header = document.header;
        const std::string base = scratch.path() + "/" + std::to_string(i);

        // The merged image.
        psd::MergedReader merged;
        const psd::Result opened = parsed ? merged.open(source, header, document.merged) : psd::Result::Format;
        if (peer[i].merged) {
            ASSERT_TRUE(parsed);
            ASSERT_EQ(opened, psd::Result::Ok);
            ASSERT_EQ(merged.channels(), peer[i].mergedChannels);
            const size_t rowBytes = merged.rowBytes();
            const uint32_t height = merged.shape().height;
            for (int c = 0; c < merged.channels(); ++c) {
                Bytes plane(rowBytes * height);
                ASSERT_EQ(merged.read(c, height, plane.data(), rowBytes), psd::Result::Ok) << "channel " << c;
                const std::string name = base + "-merged-" + std::to_string(c);
                const Bytes theirs = fixture::readFile(name + ".bin");
                // psd-tools sizes 1-bit planes as if they had a byte a
                // sample (raw) or width / 8 bytes a row, rounded down
                // (PackBits); where it does, its bytes are not the plane.
                if (header.depth == 1 && theirs.size() != plane.size())
                    continue;
                EXPECT_EQ(plane, theirs) << "merged channel " << c;
                if (header.depth == 32)
                    expectConversionsAgree(plane, name, "merged channel " + std::to_string(c));
            }
            ++mergedCompared;
        } else if (opened == psd::Result::Ok) {
            // A merged image psd-tools cannot decode: ours decodes or fails, cleanly.
            Bytes row(merged.rowBytes());
            for (uint32_t r = 0; r < merged.shape().height; ++r)
                if (merged.readRows(1, row.data(), row.size(), 0) != psd::Result::Ok)
                    break;
        }

        // Every layer channel psd-tools decodes.
        for (const PeerChannel& pc : peer[i].channels) {
            ASSERT_TRUE(parsed);
            ASSERT_LT(size_t(pc.record), document.layers.size());
            const psd::LayerRecord& layer = document.layers[size_t(pc.record)];
            const std::span<const psd::ChannelEntry> entries = document.channelsOf(layer);
            ASSERT_LT(size_t(pc.index), entries.size());
            const psd::ChannelEntry& entry = entries[size_t(pc.index)];
            const std::string what = "layer " + std::to_string(pc.record) + " channel " + std::to_string(pc.id);
            EXPECT_EQ(entry.id, pc.id) << what;
            EXPECT_EQ(entry.data.length, pc.length) << what;
            if (!pc.decoded)
                continue;
            const psd::Rect rect = channelRect(layer, entry.id);
            EXPECT_EQ(rect.width(), int64_t{pc.width}) << what;
            EXPECT_EQ(rect.height(), int64_t{pc.height}) << what;
            ++peerDecoded[pc.compression];
            const psd::PlaneShape shape{pc.width, pc.height, header.depth, header.version};
            Bytes plane(static_cast<size_t>(shape.bytes()));
            ASSERT_EQ(psd::decodeChannel(source, entry, shape, plane.data(), static_cast<size_t>(shape.rowBytes())),
                      psd::Result::Ok)
                << what;
            const std::string name = base + "-" + std::to_string(pc.record) + "-" + std::to_string(pc.index);
            EXPECT_EQ(plane, fixture::readFile(name + ".bin")) << what;
            if (header.depth == 32)
                expectConversionsAgree(plane, name, what);
            ++oursDecoded[pc.compression];
        }
    }
    EXPECT_EQ(krnLiveMemoryBlocks(), blocks);
    EXPECT_EQ(oursDecoded, peerDecoded);
    EXPECT_GT(peerDecoded[3], 0) << "the corpus's ZIP-with-prediction channels were not reached";
    std::printf("merged images compared: %d; layer channels compared by compression:", mergedCompared);
    for (const auto& [compression, count] : oursDecoded)
        std::printf(" %d: %d", compression, count);
    std::printf("\n");
}

}  // namespace
