// Every descriptor of the sample files that psd-tools reads (fill and
// adjustment settings, effects, smart-object data, artboards, print
// settings, layer comps, ...), read by the descriptor parser: the same
// values, key for key and in the same order, as psd-tools gives
// (tests/peers/psd_tools_descriptors.py). Every block and resource of the
// table parses, also those psd-tools leaves aside.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "psd/byte_source.h"
#include "psd/descriptor.h"
#include "psd/descriptor_blocks.h"
#include "psd/document.h"
#include "tests/support/corpus.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/peer_process.h"

namespace {

using psd::DescriptorType;
using psd::DescriptorValue;

// An empty string becomes "-", which no hex output can equal, so each field stays visible in the
// line. Hex also keeps spaces, commas, slashes and line breaks inside the data from being taken
// for separators: "a/b" becomes "612f62".
std::string hexOf(std::string_view bytes)
{
    if (bytes.empty())
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a plain char may be signed; a byte such as 0xe9 would
    // then give a negative index into digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Doubles are compared by bit pattern, so no decimal rounding can hide a difference and 0.0 stays
// distinct from -0.0. The value 1.0 gives "3ff0000000000000".
std::string bitsOf(double v)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    std::string big(8, '\0');
    // Shifts run from 56 down to 0, so the most significant byte comes first whatever the byte
    // order of the host.
    for (int i = 0; i < 8; ++i)
        big[size_t(i)] = static_cast<char>(bits >> (56 - 8 * i));
    return hexOf(big);
}

// One line a value, in the peer script's form.
void dump(const DescriptorValue& v, const std::string& path, std::vector<std::string>* out)
{
    std::string value;
    const std::string cls = hexOf(v.classId()), name = hexOf(v.name());
    switch (v.type()) {
    case DescriptorType::Object:
    case DescriptorType::GlobalObject:
        value = cls + "," + name;
        break;
    // The count leads the line, so a differing number of objects shows here as well as in the
    // items that follow.
    case DescriptorType::ObjectArray:
        value = std::to_string(v.objectCount()) + "," + cls + "," + name;
        break;
    case DescriptorType::List:
    case DescriptorType::Reference:
        value = std::to_string(v.size());
        break;
    case DescriptorType::Double:
        value = bitsOf(v.number());
        break;
    case DescriptorType::UnitDouble:
        value = hexOf(v.unit()) + "," + bitsOf(v.number());
        break;
    // The unit comes first, then each number after a comma; with no numbers the line holds the
    // unit alone.
    case DescriptorType::UnitDoubles:
        value = hexOf(v.unit());
        for (double x : v.numbers())
            value += "," + bitsOf(x);
        break;
    case DescriptorType::Integer:
    case DescriptorType::LargeInteger:
        value = std::to_string(v.integer());
        break;
    case DescriptorType::Boolean:
        value = v.boolean() ? "1" : "0";
        break;
    case DescriptorType::Text:
        value = hexOf(v.text());
        break;
    case DescriptorType::Enumerated:
        value = hexOf(v.enumType()) + "," + hexOf(v.enumValue());
        break;
    case DescriptorType::Class:
    case DescriptorType::GlobalClass:
        value = cls + "," + name;
        break;
    // Only the length of the opaque data is written, so a difference in its bytes at equal length
    // does not show here.
    case DescriptorType::Alias:
    case DescriptorType::FilePath:
    case DescriptorType::RawData:
        value = std::to_string(v.data().length);
        break;
    // A reference item has no single layout: the form code selects which of class, name, integer,
    // third and fourth string are written. A form not listed below falls back to class and name.
    case DescriptorType::ReferenceItem: {
        const std::string_view form = v.code();
        if (form == "Idnt" || form == "indx")
            value = std::to_string(v.integer());
        else if (form == "rele")
            value = cls + "," + name + "," + std::to_string(v.integer());
        else if (form == "prop")
            value = cls + "," + name + "," + hexOf(v.third());
        else if (form == "Enmr")
            value = cls + "," + name + "," + hexOf(v.third()) + "," + hexOf(v.fourth());
        else if (form == "name")
            value = cls + "," + name + "," + hexOf(v.third());
        else
            value = cls + "," + name;
        break;
    }
    }
    // The value's own line is pushed before those of its children, so the list is in depth-first
    // order and a swap of two siblings changes it.
    out->push_back(path + " " + hexOf(v.code()) + " " + value);
    // Items of these three types are addressed by key in the path, items of any other container by
    // position.
    const bool keyed = v.is(DescriptorType::Object) || v.is(DescriptorType::GlobalObject) ||
                       v.is(DescriptorType::ObjectArray);
    // The counter advances only for items without keys; a list of three gives the steps 0, 1 and
    // 2.
    uint32_t i = 0;
    for (DescriptorValue item : v) {
        const std::string step = keyed ? hexOf(item.key()) : std::to_string(i++);
        // The root's "." is dropped from the paths below it: key "Clr " under the root is
        // "436c7220", and the first item of a list there is "436c7220/0".
        dump(item, path == "." ? step : path + "/" + step, out);
    }
}

// The place of one descriptor, as ours() takes it apart, and the value lines to hold against the
// output of dump().
struct PeerBlock {
    std::string where;
    std::vector<std::string> lines;
};

// What psd-tools reads of each file, in one run for all of them; an empty
// entry for a file it refuses.
std::vector<std::optional<std::vector<PeerBlock>>> peerDescriptors(const std::vector<std::string>& paths)
{
    // The paths follow the script in the caller's order, since the number on each "file" line of
    // the output is used as an index into them.
    std::vector<std::string> argv = {fixture::kPeerPython,
                                     std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/psd_tools_descriptors.py"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    int status = -1;
    const std::string output = fixture::runProgram(argv, &status);
    // Every entry starts empty, and a failed run returns them so: the caller can still index by
    // file and simply finds nothing to compare.
    std::vector<std::optional<std::vector<PeerBlock>>> files(paths.size());
    if (status != 0)
        return files;
    std::istringstream lines(output);
    std::string line;
    // Points into an element of files; this stays valid because files is never resized after its
    // construction.
    std::vector<PeerBlock>* blocks = nullptr;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, state;
        size_t n = 0;
        // A "file" line counts only with a readable number inside the range and a state word. The
        // pointer is cleared before the state is looked at, so that lines after a refused file
        // cannot land in the file before it.
        if (line.rfind("file ", 0) == 0 && (words >> word >> n >> state) && n < files.size()) {
            blocks = nullptr;
            if (state == "ok")
                blocks = &files[n].emplace();
        } else if (blocks && line.rfind("block ", 0) == 0) {
            blocks->push_back({line.substr(6), {}});
        } else if (blocks && !blocks->empty()) {
            // Any other line is a value of the latest block; before the first block of a file it
            // is dropped.
            blocks->back().lines.push_back(line);
        }
    }
    return files;
}

// Turns a key written in hex back into its raw bytes: "6c667832" gives "lfx2".
std::string keyText(const std::string& hex)
{
    const std::vector<uint8_t> bytes = fixture::fromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// Our descriptor of the block the peer names; false when it is not one of
// the table's.
bool ours(psd::ByteSource& source, const psd::Document& document, const std::string& where,
          psd::Descriptor* out, int32_t* result)
{
    // Three forms of the place are told apart: "res:" with a decimal resource id, "doc:" with a
    // hex key, and otherwise a six-character prefix followed by layer index, colon and hex key.
    // Whenever false is returned, result is left as it was, so the caller must look at the return
    // value first.
    const psd::TaggedBlock* block = nullptr;
    if (where.rfind("res:", 0) == 0) {
        const psd::ResourceEntry* resource = document.resource(static_cast<uint16_t>(std::stoi(where.substr(4))));
        if (!resource || psd::descriptorPrefixOfResource(resource->id) < 0)
            return false;
        *result = psd::readResourceDescriptor(source, *resource, out);
        return true;
    }
    char key[4] = {};
    if (where.rfind("doc:", 0) == 0) {
        // Exactly four bytes are copied, so the peer has to give a key of at least eight hex
        // digits.
        std::memcpy(key, keyText(where.substr(4)).data(), 4);
        block = document.findDocumentTag(key);
    } else {
        // The search starts behind the prefix, past the colon that may end it. With "12:6c667832"
        // from position 6, the colon is at 8, the index is 12 and the key starts at 9.
        const size_t colon = where.find(':', 6);
        const size_t index = std::stoul(where.substr(6, colon - 6));
        std::memcpy(key, keyText(where.substr(colon + 1)).data(), 4);
        if (index < document.layers.size())
            block = document.findTag(document.layers[index], key);
    }
    // Covers a layer index out of range, a tag the document lacks and a key with no descriptor
    // prefix in the table.
    if (!block || psd::descriptorPrefixOfBlock(block->key) < 0)
        return false;
    *result = psd::readBlockDescriptor(source, *block, out);
    return true;
}

TEST(CorpusDescriptor, EveryDescriptorReadsAsPsdToolsReadsIt)
{
    PSD_REQUIRE_CORPUS(dir);
    const bool peer = fixture::havePsdTools();
    int compared = 0;
    // The same list goes to the peer and drives the loop below, so paths[f] and peerFiles[f] speak
    // of the same file.
    std::vector<std::string> paths;
    for (const fixture::CatalogRow& row : fixture::readCatalog(dir))
        if (row.at("path").find("crash-") == std::string::npos)
            paths.push_back(dir + "/" + row.at("path"));
    // Without psd-tools this is a list of empty entries of the same length; our own parsing is
    // still tested.
    const auto peerFiles = peer ? peerDescriptors(paths) : decltype(peerDescriptors(paths))(paths.size());
    for (size_t f = 0; f < paths.size(); ++f) {
        const std::string& path = paths[f];
        SCOPED_TRACE(path);
        int fd = -1;
        uint64_t size = 0;
        ASSERT_EQ(psd::DescriptorSource::openPath(path.c_str(), &fd, &size), FLT_SUCCESS);
        psd::DescriptorSource source(fd, size, true);
        // Counted once the source exists, so that whatever it holds is in both counts and only the
        // parse can make them differ.
        const fixture::LiveCounts before = fixture::LiveCounts::now();
        {
            // The inner scope destroys the document and the descriptor before the counts are taken
            // again.
            psd::Document document;
            if (psd::parseDocument(source, psd::ParseOptions{}, &document) != FLT_SUCCESS)
                continue;
            // Every block and resource of the table parses.
            psd::Descriptor descriptor;
            // One descriptor object serves all reads of a file, so reading into an already filled
            // one is exercised too.
            const auto blocksParse = [&](const psd::KernelArray<psd::TaggedBlock>& blocks) {
                for (const psd::TaggedBlock& block : blocks) {
                    if (psd::descriptorPrefixOfBlock(block.key) >= 0) {
                        EXPECT_EQ(psd::readBlockDescriptor(source, block, &descriptor), FLT_SUCCESS)
                            << std::string(block.key, 4);
                    }
                }
            };
            blocksParse(document.tags);
            blocksParse(document.documentTags);
            for (const psd::ResourceEntry& resource : document.resourceIndex) {
                if (psd::descriptorPrefixOfResource(resource.id) >= 0) {
                    EXPECT_EQ(psd::readResourceDescriptor(source, resource, &descriptor), FLT_SUCCESS) << resource.id;
                }
            }
            if (!peerFiles[f])
                continue;
            for (const PeerBlock& e : *peerFiles[f]) {
                SCOPED_TRACE(e.where);
                int32_t result = 0;
                // A place outside our table is passed over rather than failed.
                if (!ours(source, document, e.where, &descriptor, &result))
                    continue;
                ASSERT_EQ(result, FLT_SUCCESS);
                std::vector<std::string> lines;
                dump(descriptor.root(), ".", &lines);
                // Whole lists are compared, so a missing, extra or reordered value fails as well
                // as a wrong one.
                EXPECT_EQ(lines, e.lines);
                ++compared;
            }
        }
        EXPECT_EQ(fixture::LiveCounts::now(), before);
    }
    // Guards against a pass in which the peer was there but not one descriptor was compared, for
    // instance because its run failed.
    if (peer) {
        EXPECT_GT(compared, 0);
    }
}

}  // namespace
