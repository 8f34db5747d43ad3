// Every placed layer and linked file of the sample files: the entries of the
// linked-file blocks (unique id, kind, file name, file type, and the
// embedded bytes by length and CRC-32) and each smart-object layer's unique
// id equal what psd-tools reads (tests/peers/psd_tools_smart_objects.py);
// every placed layer's placement parses and names a linked file there is.
#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/linked_files.h"
#include "psd/placed_layer.h"
#include "tests/support/result_print.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"

namespace {

// One file as the peer script reports it, each entry a whole line with its leading keyword cut
// off. The test builds strings of the same form from the psd library's results, so the vectors
// compare entry by entry, order included.
struct PeerFile {
    std::vector<std::string> linked;  // the lines after "linked "
    std::vector<std::string> layers;  // the lines after "layer "
};

// Runs the script once for the whole list and splits its output by file. A slot stays empty when
// no "ok" line names its file, and every slot is empty when the script exits with a non-zero
// status; the test then leaves out the comparison but still makes its own checks.
std::vector<std::optional<PeerFile>> peerSmartObjects(const std::vector<std::string>& paths)
{
    std::vector<std::string> argv = {fixture::kPeerPython,
                                     std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_smart_objects.py"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    int status = -1;
    const std::string output = fixture::runProgram(argv, &status);
    std::vector<std::optional<PeerFile>> files(paths.size());
    if (status != 0)
        return files;
    std::istringstream lines(output);
    std::string line;
    // The vector above already has its full size and does not grow, so this pointer into it stays
    // good.
    PeerFile* file = nullptr;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, state;
        size_t n = 0;
        // The number indexes the paths in the order they were passed and is checked against their
        // count before use. A state other than "ok" gives null, which drops the lines up to the
        // next file line.
        if (line.rfind("file ", 0) == 0 && (words >> word >> n >> state) && n < files.size())
            file = state == "ok" ? &files[n].emplace() : nullptr;
        else if (file && line.rfind("linked ", 0) == 0)
            file->linked.push_back(line.substr(7));
        else if (file && line.rfind("layer ", 0) == 0)
            file->layers.push_back(line.substr(6));
    }
    return files;
}

// Two lower-case digits for each byte, high half first: "A" is 0x41 and gives "41". Empty text
// gives "-", so its field does not vanish from a line split at spaces.
std::string hexOf(std::string_view bytes)
{
    if (bytes.empty())
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The type must be unsigned: a negative char would make the shifted value a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const char* kindOf(psd::LinkKind kind)
{
    switch (kind) {
    case psd::LinkKind::Embedded:
        return "liFD";
    case psd::LinkKind::External:
        return "liFE";
    case psd::LinkKind::Alias:
        return "liFA";
    }
    return "?";
}

TEST(CorpusSmartObjects, LinkedFilesAndPlacedLayersReadAsPsdToolsReadsThem)
{
    PSD_REQUIRE_CORPUS(dir);
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for " << fixture::kPeerPython;
    std::vector<std::string> paths;
    // Both readers get this filtered list, and slot f of the peer's answer belongs to paths[f].
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir))
        if (row.at("path").find("crash-") == std::string::npos)
            paths.push_back(dir + "/" + row.at("path"));
    const auto peer = peerSmartObjects(paths);
    int placed = 0, embedded = 0;
    for (size_t f = 0; f < paths.size(); ++f) {
        SCOPED_TRACE(paths[f]);
        int fd = -1;
        uint64_t size = 0;
        ASSERT_EQ(psd::DescriptorSource::openPath(paths[f].c_str(), &fd, &size), psd::Result::Ok);
        psd::DescriptorSource source(fd, size, true);
        // Taken with the source already open and compared after the inner block, when the document
        // and the linked files have been destroyed.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        {
            psd::Document document;
            // A refused file is passed over, not failed; the totals at the end keep the test from
            // passing with nothing read.
            if (psd::parseDocument(source, psd::ParseOptions{}, &document) != psd::Result::Ok)
                continue;
            psd::LinkedFiles files;
            ASSERT_EQ(psd::readLinkedFiles(source, document, &files), psd::Result::Ok);
            std::vector<std::string> linked, layers;
            for (const psd::LinkedFile& file : files.files) {
                std::vector<uint8_t> bytes(file.data.length);
                ASSERT_EQ(source.read(file.data.offset, bytes), psd::Result::Ok);
                // An entry without data may pass a null pointer here; zlib then returns 0, which
                // is also the CRC-32 of no bytes.
                const uLong crc = crc32(0, bytes.data(), static_cast<uInt>(bytes.size()));
                linked.push_back(hexOf(files.uniqueId(file)) + " " + kindOf(file.kind) + " " +
                                 hexOf(files.fileName(file)) + " " + hexOf({file.fileType, 4}) + " " +
                                 std::to_string(bytes.size()) + " " + std::to_string(crc));
                embedded += file.kind == psd::LinkKind::Embedded;
            }
            for (size_t i = 0; i < document.layers.size(); ++i) {
                const psd::LayerRecord& record = document.layers[i];
                if (!psd::isPlacedLayer(document, record))
                    continue;
                psd::PlacedLayer layer;
                ASSERT_EQ(psd::readPlacedLayer(source, document, record, &layer), psd::Result::Ok) << "record " << i;
                EXPECT_NE(files.find(layer.uniqueIdText()), nullptr) << "record " << i;
                // Each placed layer must parse and find its file, but only records of this kind
                // enter the list compared with the peer.
                if (record.kind == psd::LayerKind::SmartObject)
                    layers.push_back(std::to_string(i) + " " + hexOf(layer.uniqueIdText()));
                ++placed;
            }
            if (peer[f]) {
                EXPECT_EQ(linked, peer[f]->linked);
                EXPECT_EQ(layers, peer[f]->layers);
            }
        }
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
    EXPECT_GT(placed, 0);
    EXPECT_GT(embedded, 0);
}

}  // namespace
