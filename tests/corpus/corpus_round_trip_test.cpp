// Every sample file opened for editing and saved: without a change it gives
// its own bytes back, and so it does with every layer record rebuilt from its
// fields (the record writing an edit of each record uses). Files the reader
// does not read whole are listed with the reason; psd-tools, run on the same
// files, is counted beside.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/editable_document.h"
#include "tests/support/corpus.h"
#include "tests/support/peer_process.h"

namespace {

// Saves each sample file twice from memory, once as opened and once with every layer record
// rebuilt, and compares both results with the input byte by byte. openAndSave does the work for
// both passes, and the test turns its codes and bytes into failures and counts. Files that do not
// open are collected with their reason and do not fail the test. The peer script runs once after
// the loop, on all the paths gathered there, and only adds to the printed figures.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first offset where two byte strings differ, or the shorter's size.
size_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    size_t i = 0;
    // The bounds are tested before the bytes are read. For {1, 2, 3} and {1, 2} the loop stops at
    // 2, the shorter size.
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

// Both codes start at 0 and `save` keeps that value when the open failed, so `open` has to be
// looked at first.
struct Saved {
    int32_t open = 0, save = 0;
    std::vector<uint8_t> bytes;
};

Saved openAndSave(const std::vector<uint8_t>& input, const psd::SaveOptions& options)
{
    Saved saved;
    psd::ReadBytes source(input.data(), input.size());
    // Declared after the source, so it is destroyed before it.
    psd::EditableDocument document;
    saved.open = psd::EditableDocument::open(source, &document);
    if (saved.open != FLT_SUCCESS)
        return saved;
    psd::MemorySink sink;
    saved.save = document.save(sink, options);
    saved.bytes = sink.take();
    return saved;
}

}  // namespace

TEST(CorpusRoundTrip, EveryFileTheReaderReadsSavesToItsOwnBytes)
{
    PSD_REQUIRE_CORPUS(dir);
    size_t files = 0, identical = 0, rebuiltIdentical = 0;
    std::map<std::string, std::string> notRead;
    std::vector<std::string> peerCommand = {fixture::kPeerPython,
                                            std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_round_trip.py"};
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir)) {
        const std::string name = row.at("path");
        peerCommand.push_back(dir + "/" + name);
        SCOPED_TRACE(name);
        const std::vector<uint8_t> input = fileBytes(dir + "/" + name);
        ASSERT_FALSE(input.empty());
        ++files;
        const Saved unchanged = openAndSave(input, psd::SaveOptions{});
        if (unchanged.open != FLT_SUCCESS) {
            notRead[name] = fltResultName(unchanged.open);
            continue;
        }
        ASSERT_EQ(unchanged.save, FLT_SUCCESS);
        // The size needs its own check: 103 bytes written for an input of 100, alike in the first
        // 100, would give a first difference of 100 and pass the next line.
        EXPECT_EQ(unchanged.bytes.size(), input.size());
        EXPECT_EQ(firstDifference(unchanged.bytes, input), input.size());
        identical += unchanged.bytes == input;

        psd::SaveOptions rebuild;
        rebuild.rebuildEveryRecord = true;
        const Saved rebuilt = openAndSave(input, rebuild);
        ASSERT_EQ(rebuilt.save, FLT_SUCCESS);
        if (rebuilt.bytes == input)
            ++rebuiltIdentical;
        else
            ADD_FAILURE() << "rebuilt records differ at byte " << firstDifference(rebuilt.bytes, input) << " of "
                          << input.size() << " (" << rebuilt.bytes.size() << " written)";
    }
    std::string peerFigure = "psd-tools not installed";
    if (fixture::havePsdTools()) {
        int status = -1;
        // The status starts at -1, so it also fails the check if the run never sets it.
        const std::string lines = fixture::runProgram(peerCommand, &status);
        EXPECT_EQ(status, 0);
        size_t same = 0, at = 0;
        while ((at = lines.find("same ", at)) != std::string::npos) {
            // Counts only a "same " that begins a line, so one inside a file name adds nothing.
            // Testing for offset 0 first keeps the index from going below the start, and the step
            // of 5 is the length of the word with its space.
            same += at == 0 || lines[at - 1] == '\n';
            at += 5;
        }
        peerFigure = "psd-tools saves " + std::to_string(same) + " unchanged to their own bytes";
    }
    std::string unread;
    for (const auto& [name, reason] : notRead)
        unread += "\n  " + name + ": " + reason;
    // The files read whole are the total less the unread ones: 10 files with 2 unread print 8.
    std::printf("[ figures  ] %zu files; %zu read whole, %zu of them saved unchanged to their own bytes, %zu with "
                "every record rebuilt (%s); not read whole:%s\n",
                files, files - notRead.size(), identical, rebuiltIdentical, peerFigure.c_str(), unread.c_str());
}
